// Panic policy shared by every thread of the process.
//
// A "panic" is a programming fault or an unrecoverable failure that escapes a
// thread body as an exception. Every thread body of kiv runs under
// `run_guarded`, so a panic on any thread ends the whole process the same way:
// a failed write to a closed pipe ends it silently with exit code 0, anything
// else prints one report on standard error and ends it with exit code 101.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace kiv::panic {

inline constexpr int kPanicExitCode = 101;

// True when `message` is the text of a failed print to a closed or closing
// pipe. The test ignores ASCII case.
bool is_broken_pipe_panic(std::string_view message);

// The message carried by an exception: what() of a std::exception, otherwise
// the empty text.
std::string message_of(const std::exception_ptr& ep);

// Ends the process for a panic carrying `message` raised on `thread_name`:
// exit 0 and no output for a broken pipe, otherwise the report and 101.
[[noreturn]] void die(std::string_view thread_name, std::string_view message);

// Installs the process-wide terminate handler that applies the same policy to
// exceptions that escape any thread (std::terminate).
void install_hook();

// Runs `body` and applies the policy to anything it throws. Returns what the
// body returns.
int run_guarded(std::string_view thread_name, const std::function<int()>& body);

}  // namespace kiv::panic
