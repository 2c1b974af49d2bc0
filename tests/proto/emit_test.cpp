#include "proto/emit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kiv::emit {
namespace {

struct Case {
  std::string text;
  std::string line;
};

TEST(EmitLine, FoldsLineBreaksIntoOneLine) {
  const std::vector<Case> cases = {
      {"abc", "abc\n"},
      {"abc\n", "abc\n"},
      {"abc\r\n", "abc\n"},
      {"a\nb", "a\\nb\n"},
      {"abc\n\n", "abc\\n\n"},
      {"abc\r", "abc\\r\n"},
      {"", "\n"},
      {"\r\n", "\n"},
      {"a\r\nb\r\n", "a\\r\\nb\n"},
      {"x\r\r\n", "x\\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_bytes(c.text), c.line) << "text: " << c.text;
}

// A regression: a NUL, an escape or another control byte from outside text
// went out raw, so one notice could drive the terminal or split a log line.
TEST(EmitLine, EscapesEveryControlByte) {
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {"id=a\0b"s, "id=a\\x00b\n"},
      {"ep=../../etc\nFAKE: notice", "ep=../../etc\\nFAKE: notice\n"},
      {"a\tb", "a\\tb\n"},
      {"\x1b[2Jclear", "\\x1b[2Jclear\n"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f\n"},
      {"bell\a\r\n", "bell\\x07\n"},
      {"caf\xc3\xa9 \xe2\x80\x94 ~ \\x41", "caf\xc3\xa9 \xe2\x80\x94 ~ \\x41\n"},  // text and backslashes stay
  };
  for (const auto& c : cases) {
    const std::string line = line_bytes(c.text);
    EXPECT_EQ(line, c.line) << "text: " << c.text;
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

TEST(EmitBlock, EndsInExactlyOneAddedLineFeed) {
  EXPECT_EQ(block_bytes("x\ny"), "x\ny\n");
  EXPECT_EQ(block_bytes("x\ny\n"), "x\ny\n");
  EXPECT_EQ(block_bytes(""), "\n");
}

TEST(EmitCapture, ReceivesLinesFromEveryThread) {
  Capture cap;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kPerThread; ++i) emit_line("NOTE: thread " + std::to_string(t) + "\nrest");
      });
    }
  }
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& l : lines) {
    EXPECT_TRUE(l.starts_with("NOTE: thread ")) << l;
    EXPECT_TRUE(l.ends_with("\\nrest")) << l;
  }
}

TEST(EmitCapture, NestedCaptureRestoresTheOuterOne) {
  Capture outer;
  emit_line("one");
  {
    Capture inner;
    emit_block("two\nthree");
    EXPECT_EQ(inner.text(), "two\nthree\n");
  }
  emit_line("four");
  EXPECT_EQ(outer.lines(), (std::vector<std::string>{"one", "four"}));
}

TEST(EmitLine, WritesToStandardError) {
  testing::internal::CaptureStderr();
  emit_line("EMIT_TEST: a\nb");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "EMIT_TEST: a\\nb\n");
}

}  // namespace
}  // namespace kiv::emit
