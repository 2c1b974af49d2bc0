// Writing the program's own output to standard output and standard error.
//
// Every line kiv prints goes through here, so a closed pipe is handled in one
// place: a failed write raises a panic whose text names the stream and the
// OS error ("failed printing to stdout: Broken pipe (os error 32)"), and the
// panic policy (base/panic.hpp) ends the process with exit code 0 for it.
// Safe to call from any thread; each call writes its text whole.
#pragma once

#include <string_view>

namespace kiv::out {

// Writes `text` to standard output as it is.
void print(std::string_view text);
// Writes `text` and a line break to standard output.
void println(std::string_view text);
// Writes `text` to standard error as it is.
void eprint(std::string_view text);
// Writes `text` and a line break to standard error.
void eprintln(std::string_view text);
// Flushes standard output; a failure is a panic like a failed print.
void flush();

}  // namespace kiv::out
