// The scene of the adapter registry tests: a temporary KIV_HOME whose
// registry root is perch::adapters_dir(), and adapter source trees beside it
// (copied from tests/runtime/fixtures/adapters or written by the test).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "proto/emit.hpp"
#include "runtime/adapter/registry.hpp"
#include "store/node/perch.hpp"
#include "support/support.hpp"

namespace kiv::registry::testing {

namespace fs = std::filesystem;

inline const fs::path kFixtures = fs::path(KIV_SOURCE_DIR) / "tests/runtime/fixtures/adapters";
inline constexpr std::string_view kRunning = "0.67.1";

// The text of a harness adapter's manifest: its [adapter] table, then `extra`
// (more [adapter] keys first, then other tables).
inline std::string harness(const std::string& name, const std::string& extra = "") {
  return "[adapter]\nname = \"" + name + "\"\nversion = \"1\"\nmin_kiv_core_version = \"0.1\"\n" + extra;
}

// A shell adapter's manifest with the given [shell] keys.
inline std::string shell_adapter(const std::string& name, const std::string& adapter_extra,
                                 const std::string& shell_keys) {
  return harness(name, "kind = \"shell\"\n" + adapter_extra) + "[shell]\nspawn = \"s\"\n" + shell_keys;
}

class AdapterHome : public ::testing::Test {
 protected:
  AdapterHome() {
    if (const char* old = std::getenv("KIV_HOME")) saved_ = old;
    ::setenv("KIV_HOME", (tmp_.path() / "home").c_str(), 1);
    root_ = perch::adapters_dir();
  }
  ~AdapterHome() override {
    if (saved_) {
      ::setenv("KIV_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("KIV_HOME");
    }
  }

  // A copy of the fixture tree `name`, so a test may change or remove it.
  fs::path fixture(std::string_view name) {
    const fs::path to = tmp_.path() / "src" / name;
    fs::create_directories(to.parent_path());
    fs::copy(kFixtures / name, to, fs::copy_options::recursive);
    return to;
  }
  // A source directory `dir` holding a manifest with `text`.
  fs::path source(std::string_view dir, const std::string& text) {
    const fs::path to = tmp_.path() / "src" / dir;
    fs::create_directories(to);
    test::write_file(to / "manifest.toml", text);
    return to;
  }
  RegisteredAdapter add(const fs::path& src, uint64_t at_ms = 1000) {
    auto r = register_adapter(root_, src, at_ms, kRunning);
    EXPECT_TRUE(r.has_value()) << src << ": " << (r ? "" : r.error().text());
    return r ? std::move(*r) : RegisteredAdapter{};
  }
  void write_local_profile(std::string_view adapter, std::string_view profile, const std::string& text) {
    fs::create_directories(profiles_dir(root_, adapter));
    test::write_file(local_profile_path(root_, adapter, profile), text);
  }

  test::TempDir tmp_;
  fs::path root_;

 private:
  std::optional<std::string> saved_;
};

}  // namespace kiv::registry::testing
