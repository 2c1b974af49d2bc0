#include "base/panic.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kiv::panic {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string current_thread_name() {
  char buf[32] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return "<unnamed>";
  return buf;
}

[[noreturn]] void on_terminate() {
  std::string message;
  if (auto ep = std::current_exception()) message = message_of(ep);
  die(current_thread_name(), message);
}

}  // namespace

bool is_broken_pipe_panic(std::string_view message) {
  const std::string m = ascii_lower(message);
  if (m.find("failed printing to std") == std::string::npos) return false;
  for (const char* needle : {"broken pipe", "pipe is being closed", "os error 232", "os error 32"}) {
    if (m.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string message_of(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

void die(std::string_view thread_name, std::string_view message) {
  if (is_broken_pipe_panic(message)) _exit(0);
  std::fflush(stdout);
  std::string report = "thread '" + std::string(thread_name) + "' panicked:\n" +
                       (message.empty() ? std::string("Box<dyn Any>") : std::string(message)) + "\n";
  // Written with write(2): stdio may be the thing that failed.
  const char* p = report.data();
  size_t left = report.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  _exit(kPanicExitCode);
}

void install_hook() { std::set_terminate(on_terminate); }

int run_guarded(std::string_view thread_name, const std::function<int()>& body) {
  try {
    return body();
  } catch (...) {
    die(thread_name, message_of(std::current_exception()));
  }
}

}  // namespace kiv::panic
