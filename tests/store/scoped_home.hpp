// A temporary home for one test: KIV_HOME points at a fresh directory while
// the object lives, and is restored afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "support/support.hpp"

namespace kiv::test {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class ScopedHome {
 public:
  ScopedHome() : env_("KIV_HOME", (dir_.path() / "home").string()) {}
  std::filesystem::path path() const { return dir_.path() / "home"; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace kiv::test
