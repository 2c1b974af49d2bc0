#include "base/timefmt.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <regex>
#include <string>
#include <vector>

namespace kiv::timefmt {
namespace {

struct TimeCase {
  std::uint64_t secs;
  std::string text;
};

TEST(UtcText, FromSeconds) {
  const std::vector<TimeCase> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {86400, "1970-01-02T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {951868800, "2000-03-01T00:00:00Z"},
      {1709164800, "2024-02-29T00:00:00Z"},
      {4107542400, "2100-03-01T00:00:00Z"},  // 2100 is not a leap year
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {std::numeric_limits<std::uint64_t>::max(), "584554051223-11-09T07:00:15Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_text_from_secs(c.secs), c.text) << c.secs;
}

TEST(UtcText, NowHasTheShape) {
  const std::regex shape(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
  EXPECT_TRUE(std::regex_match(now_utc_text(), shape)) << now_utc_text();
  EXPECT_GE(now_utc_text(), "2024-01-01T00:00:00Z");
}

class MachineName : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("COMPUTERNAME")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      setenv("COMPUTERNAME", saved_->c_str(), 1);
    } else {
      unsetenv("COMPUTERNAME");
    }
  }
  static std::optional<std::string> host_name() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
    return std::string(buf);
  }
  std::optional<std::string> saved_;
};

TEST_F(MachineName, ComesFromTheVariableTrimmed) {
  setenv("COMPUTERNAME", "  box \t", 1);
  EXPECT_EQ(machine_name(), "box");
  setenv("COMPUTERNAME", "ボックス", 1);
  EXPECT_EQ(machine_name(), "ボックス");
  // White space is Unicode's, not only ASCII's.
  setenv("COMPUTERNAME", "\u3000box\u00a0", 1);
  EXPECT_EQ(machine_name(), "box");
}

TEST_F(MachineName, FallsBackToTheHostName) {
  for (const char* v : {"   ", "", "bad\xff", "\u2003\u3000"}) {
    setenv("COMPUTERNAME", v, 1);
    EXPECT_EQ(machine_name(), host_name()) << v;
  }
  unsetenv("COMPUTERNAME");
  EXPECT_EQ(machine_name(), host_name());
}

struct NameCase {
  std::string path;
  std::optional<std::string> name;
};

TEST(FileNameString, FinalComponent) {
  const std::vector<NameCase> cases = {
      {"/a/b.txt", "b.txt"},
      {"b", "b"},
      {"a/b/", "b"},
      {"a/.", "a"},
      {"/", std::nullopt},
      {"a/..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"a/\xff", std::nullopt},
      {"/家/ファイル", "ファイル"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_string(c.path), c.name) << c.path;
}

TEST(ReservedRoutes, ExactWords) {
  for (const auto w : {"docs", "f", "a", "m", "bin", "install"}) EXPECT_TRUE(is_reserved_route_name(w)) << w;
  for (const auto w : {"Install", "doc", "", "docs/", "B"}) EXPECT_FALSE(is_reserved_route_name(w)) << w;
}

}  // namespace
}  // namespace kiv::timefmt
