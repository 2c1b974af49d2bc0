#include "base/out.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace kiv::out {

namespace {

std::mutex& lock_for(FILE* f) {
  static std::mutex out_mu, err_mu;
  return f == stdout ? out_mu : err_mu;
}

[[noreturn]] void fail(FILE* f, int err) {
  const char* name = f == stdout ? "stdout" : "stderr";
  throw std::runtime_error(std::string("failed printing to ") + name + ": " + std::strerror(err) +
                           " (os error " + std::to_string(err) + ")");
}

void write_to(FILE* f, std::string_view text, bool newline) {
  int err = 0;
  {
    std::lock_guard lk(lock_for(f));
    if ((!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size()) ||
        (newline && std::fputc('\n', f) == EOF) || (f == stderr && std::fflush(f) != 0)) {
      err = errno ? errno : EIO;
      std::clearerr(f);
    }
  }
  if (err != 0) fail(f, err);
}

}  // namespace

void print(std::string_view text) { write_to(stdout, text, false); }
void println(std::string_view text) { write_to(stdout, text, true); }
void eprint(std::string_view text) { write_to(stderr, text, false); }
void eprintln(std::string_view text) { write_to(stderr, text, true); }

void flush() {
  int err = 0;
  {
    std::lock_guard lk(lock_for(stdout));
    if (std::fflush(stdout) != 0) {
      err = errno ? errno : EIO;
      std::clearerr(stdout);
    }
  }
  if (err != 0) fail(stdout, err);
}

}  // namespace kiv::out
