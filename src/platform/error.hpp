// The platform layer's error value: what failed (the caller's context) and the
// operating system's reason. Every errno the layer meets becomes one of these
// through `sys_error`, so the code above never reads errno itself.
#pragma once

#include <cerrno>
#include <string>

namespace kiv::platform {

struct Error {
  std::string context;  // what was being done, e.g. "open /x/y"
  int err = 0;          // the errno value, 0 when the failure was not an OS error
  std::string reason;   // the OS text for err, or the layer's own reason

  // "<context>: <reason>", the text shown to people.
  std::string text() const;
  // True when the failure was `code` (e.g. ENOENT).
  bool is(int code) const { return err == code; }
};

// The error for the errno value `err` (default: the current errno).
Error sys_error(std::string context, int err = errno);
// An error that is not an OS error.
Error plain_error(std::string context, std::string reason);

}  // namespace kiv::platform
