// Permission bits in tests: a umask set for a scope, the mode of one entry,
// and every entry of a tree that the group or others may use.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <system_error>

#include "support/support.hpp"

namespace kiv::test {

// Sets the umask of this test process for the life of the object. Tests run
// one at a time, so no other thread creates files meanwhile.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The permission bits of `p` itself (a link is not followed); -1 when absent.
inline int mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// One line "  <path> <octal mode>" for `root` and every entry under it that
// has a group or other bit; empty when there is none.
inline std::string loose_entries(const std::filesystem::path& root) {
  std::string out;
  auto check = [&](const std::filesystem::path& p) {
    const int mode = mode_of(p);
    if (mode < 0 || (mode & 077) == 0) return;
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    out += "  " + p.string() + " " + text + "\n";
  };
  check(root);
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    check(it->path());
  if (ec) out += "  (walk of " + root.string() + " stopped: " + ec.message() + ")\n";
  return out;
}

// One way of making an entry and the mode it must come with.
struct MakeCase {
  const char* what;
  std::function<bool(const std::filesystem::path& at)> make;  // makes `at`
  int mode;
};

// Makes each case's entry in a fresh folder under an open umask and checks
// its mode, so that only the maker itself can keep others out.
inline void expect_made_modes(std::span<const MakeCase> cases) {
  ScopedUmask open_umask(0);
  for (const auto& c : cases) {
    TempDir d;
    const std::filesystem::path at = d.path() / "entry";
    ASSERT_TRUE(c.make(at)) << c.what;
    EXPECT_EQ(mode_of(at), c.mode) << c.what;
  }
}

}  // namespace kiv::test
