// The error value of the endpoint records, logs and indexes.
//
// An error is a kind and a message. Operating-system failures pass through
// with their own text (kind Os, the errno kept for callers that tell "not
// found" apart); the store's own failures carry the exact message the user
// sees. `text()` is that message. Plain value; any thread.
#pragma once

#include <cerrno>
#include <string>

#include "platform/error.hpp"

namespace kiv::ioerr {

enum class Kind { NotFound, InvalidInput, InvalidData, AlreadyExists, Other, Os };

struct Error {
  Kind kind = Kind::Other;
  std::string message;
  int os_code = 0;  // the errno of an Os error, else 0

  std::string text() const { return message; }
  bool not_found() const { return kind == Kind::NotFound || (kind == Kind::Os && os_code == ENOENT); }
  bool operator==(const Error&) const = default;
};

inline Error make(Kind kind, std::string message) { return Error{kind, std::move(message), 0}; }
inline Error from_os(const platform::Error& e) { return Error{Kind::Os, e.text(), e.err}; }

}  // namespace kiv::ioerr
