// Recorded sessions of real programs (tests/fixtures/term/record.sh) replayed
// into a screen: the final screen matches what tmux showed at the end of the
// recording, whatever the chunking of the bytes, and its repaint is pinned.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/support.hpp"
#include "term/screen.hpp"
#include "term_support.hpp"

namespace kiv::screen {
namespace {

std::string fixture(const std::string& name) {
  auto bytes = test::read_file(std::filesystem::path(KIV_FIXTURE_DIR) / "term" / name);
  EXPECT_TRUE(bytes.has_value()) << name;
  return bytes.value_or("");
}

class Replay : public ::testing::TestWithParam<const char*> {};

TEST_P(Replay, FinalScreenIsWhatTmuxShowed) {
  const std::string name = GetParam();
  Screen s(24, 80);
  s.feed(fixture(name + ".raw"));
  EXPECT_EQ(test::screen_text(s), fixture(name + ".screen"));
}

TEST_P(Replay, ChunkingDoesNotMatter) {
  const std::string name = GetParam();
  const std::string raw = fixture(name + ".raw");
  Screen whole(24, 80);
  whole.feed(raw);
  // Every chunk size from 1 to 17 cuts sequences and characters at every place.
  for (size_t chunk = 1; chunk <= 17; ++chunk) {
    Screen s(24, 80);
    for (size_t i = 0; i < raw.size(); i += chunk) s.feed(std::string_view(raw).substr(i, chunk));
    ASSERT_EQ(s.repaint(), whole.repaint()) << "chunk " << chunk;
  }
}

TEST_P(Replay, RepaintIsPinned) {
  const std::string name = GetParam();
  Screen s(24, 80);
  s.feed(fixture(name + ".raw"));
  EXPECT_EQ(s.repaint(), test::golden("term/" + name + ".repaint"));
}

TEST_P(Replay, RepaintRedrawsTheSameScreen) {
  const std::string name = GetParam();
  Screen s(24, 80);
  s.feed(fixture(name + ".raw"));
  Screen viewer(24, 80);
  viewer.feed(s.repaint());
  EXPECT_EQ(test::screen_text(viewer), test::screen_text(s));
  EXPECT_EQ(viewer.repaint(), s.repaint());
}

INSTANTIATE_TEST_SUITE_P(Sessions, Replay, ::testing::Values("bash", "less", "vim", "top"));

}  // namespace
}  // namespace kiv::screen
