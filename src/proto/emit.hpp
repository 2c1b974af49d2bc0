// The notice emitter: the one way an operator notice reaches standard error.
//
// `emit_line` writes a notice as exactly one physical line: one trailing line
// ending ("\n" or "\r\n") is dropped, every other line feed, carriage return
// or tab is written as the two characters \n, \r or \t, every other control
// byte (the rest of 0x00-0x1F, and 0x7F) as \x and two lower-case hex digits,
// and one "\n" ends the line. So a notice that carries outside text (an id,
// a path, a peer's message) can neither split into two lines nor drive the
// terminal it lands on.
// `emit_block` serves output that is multi-line by nature and writes it
// unchanged, ending in exactly one line feed.
//
// Each emission is one locked write through base/out, so notices from several
// threads never interleave. A notice that cannot be written is lost silently:
// the caller goes on, nothing is retried or reported.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::emit {

// The exact bytes `emit_line` writes for `text`, line feed included.
std::string line_bytes(std::string_view text);
// The exact bytes `emit_block` writes for `text`.
std::string block_bytes(std::string_view text);

void emit_line(std::string_view text);
void emit_block(std::string_view text);

// Test seam: while a Capture lives, emissions from every thread are appended
// to it instead of being written to standard error. Captures nest; the most
// recent one receives. Create and destroy it on one thread.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Everything emitted so far, byte for byte.
  std::string text() const;
  // The captured bytes split into lines (without their line feeds).
  std::vector<std::string> lines() const;

 private:
  friend void deliver(std::string_view bytes);
  Capture* prev_;
  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
};

}  // namespace kiv::emit
