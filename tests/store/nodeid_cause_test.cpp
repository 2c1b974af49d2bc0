// A node key that cannot be loaded names the file and what is wrong with it,
// and can be checked without minting one.
#include <gtest/gtest.h>

#include <filesystem>

#include "store/node/nodeid.hpp"
#include "store/node/perch.hpp"
#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

TEST(NodeKeyCause, NamesTheFileAndTheFault) {
  TempDir d;
  const fs::path file = d.path() / "node.key";
  const std::string hex(64, 'a');
  const struct {
    std::string text;
    std::string fault;
  } cases[] = {
      {"garbage\n", "7 bytes after trimming white space, not 64 hexadecimal digits"},
      {" \n", "empty after trimming white space, not 64 hexadecimal digits"},
      {hex.substr(0, 63) + "g", "byte 64 ('g') is not a hexadecimal digit"},
      {hex.substr(0, 62) + "\xC3\xA9", "byte 63 (0xc3) is not a hexadecimal digit"},
      {std::string(64, 'a').replace(10, 1, "\xff"), "not valid UTF-8 text"},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    auto got = nodeid::load_or_mint_at(file);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().cause, file.string() + ": " + c.fault);
    EXPECT_EQ(got.error().explained(), got.error().cause + " \xE2\x80\x94 " + got.error().text());
    EXPECT_EQ(nodeid::check_node_key_at(file).value_or(nodeid::NodeKeyError{}).cause, got.error().cause);
  }
  // An I/O error's own text names the path.
  fs::create_directories(d.path() / "dir.key");
  auto dir = nodeid::load_or_mint_at(d.path() / "dir.key");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().cause, dir.error().io);
  EXPECT_NE(dir.error().cause.find((d.path() / "dir.key").string()), std::string::npos) << dir.error().cause;
}

TEST(NodeKeyCause, CheckMakesNoKey) {
  ScopedHome home;
  EXPECT_EQ(nodeid::check_node_key(), std::nullopt);
  EXPECT_FALSE(fs::exists(perch::node_key_path()));
  ASSERT_TRUE(nodeid::load_node_key());
  EXPECT_EQ(nodeid::check_node_key(), std::nullopt);
}

}  // namespace
}  // namespace kiv::test
