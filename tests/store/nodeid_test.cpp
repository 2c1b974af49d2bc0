// The node key: minted once, private, reloaded byte for byte, and a damaged
// file refused and left as it is.
#include "store/node/nodeid.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "store/node/perch.hpp"
#include "store/scoped_home.hpp"
#include "support/support.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

const std::string kCorrupt =
    "node.key exists but is corrupt; restore it (or delete it to deliberately mint a NEW node identity \xE2\x80\x94 "
    "old trust/registry rows will not recognize this node)";

TEST(NodeKey, MintedOncePrivateAndReloadedByteForByte) {
  ScopedHome home;
  EXPECT_EQ(nodeid::read_node_key(), std::nullopt);
  EXPECT_FALSE(fs::exists(perch::identity_dir()));  // reading creates nothing

  auto key = nodeid::load_node_key();
  ASSERT_TRUE(key) << key.error().text();
  const fs::path file = perch::node_key_path();
  auto bytes = read_file(file);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 64u);
  EXPECT_EQ(*bytes, nodeid::key_text(*key));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(perch::identity_dir()), 0700u);
  EXPECT_EQ(mode_of(home.path()), 0700u);

  auto again = nodeid::load_node_key();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->seed(), key->seed());
  EXPECT_EQ(again->public_key(), key->public_key());
  EXPECT_EQ(read_file(file), bytes);
  EXPECT_EQ(nodeid::read_node_key()->public_key(), key->public_key());
}

TEST(NodeKey, AcceptsLineBreakAndUpperCase) {
  TempDir d;
  const fs::path file = d.path() / "node.key";
  auto key = identity::generate_signing_key();
  std::string hex = nodeid::key_text(key);
  for (std::string text : {hex + "\n", "  " + hex + "\r\n"}) {
    write_file(file, text);
    auto got = nodeid::load_or_mint_at(file);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->public_key(), key.public_key());
  }
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_file(file, upper);
  EXPECT_EQ(nodeid::load_or_mint_at(file)->public_key(), key.public_key());
}

TEST(NodeKey, DamagedKeyIsRefusedAndKept) {
  TempDir d;
  const fs::path file = d.path() / "identity" / "node.key";
  fs::create_directories(file.parent_path());
  std::string hex = nodeid::key_text(identity::generate_signing_key());
  const std::string damaged[] = {
      hex.substr(0, 63), hex + "a", hex.substr(0, 63) + "g", "", hex.substr(0, 32), hex.substr(0, 62) + "\xC3\xA9"};
  for (const auto& text : damaged) {
    write_file(file, text);
    auto got = nodeid::load_or_mint_at(file);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().kind, nodeid::NodeKeyError::Kind::Corrupt);
    EXPECT_EQ(got.error().text(), kCorrupt);
    EXPECT_EQ(nodeid::read_node_key_at(file), std::nullopt);
    EXPECT_EQ(read_file(file), text);  // never replaced
  }
}

TEST(NodeKey, UnreadableFileIsAnIoError) {
  TempDir d;
  write_file(d.path() / "node.key", std::string(64, 'a').replace(10, 1, "\xff"));
  auto got = nodeid::load_or_mint_at(d.path() / "node.key");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "node.key io: stream did not contain valid UTF-8");
  fs::create_directories(d.path() / "dir.key");
  auto dir = nodeid::load_or_mint_at(d.path() / "dir.key");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind, nodeid::NodeKeyError::Kind::Io);
  EXPECT_TRUE(dir.error().text().starts_with("node.key io: ")) << dir.error().text();
}

TEST(NodeKey, ConcurrentFirstMintsAgreeOnOneKey) {
  TempDir d;
  const fs::path file = d.path() / "identity" / "node.key";
  constexpr int kThreads = 8;
  std::vector<crypto::Ed25519PublicKey> keys(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { keys[i] = nodeid::load_or_mint_at(file).value().public_key(); });
    }
  }
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_EQ(nodeid::read_node_key_at(file)->public_key(), keys[0]);
}

}  // namespace
}  // namespace kiv::test
