#include "proto/emit.hpp"

#include <fmt/format.h>

#include <exception>

#include "base/out.hpp"

namespace kiv::emit {

namespace {

std::mutex capture_mu;
Capture* active_capture = nullptr;  // guarded by capture_mu

}  // namespace

void deliver(std::string_view bytes) {
  {
    std::lock_guard lk(capture_mu);
    if (active_capture != nullptr) {
      std::lock_guard cl(active_capture->mu_);
      active_capture->text_.append(bytes);
      return;
    }
  }
  try {
    out::eprint(bytes);
  } catch (const std::exception&) {
    // A notice that cannot be written is lost; the caller goes on.
  }
}

std::string line_bytes(std::string_view text) {
  std::string_view body = text;
  if (body.ends_with('\n')) {
    body.remove_suffix(1);
    if (body.ends_with('\r')) body.remove_suffix(1);
  }
  std::string out;
  out.reserve(body.size() + 1);
  for (const char c : body) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

std::string block_bytes(std::string_view text) {
  std::string out(text);
  if (!out.ends_with('\n')) out += '\n';
  return out;
}

void emit_line(std::string_view text) { deliver(line_bytes(text)); }
void emit_block(std::string_view text) { deliver(block_bytes(text)); }

Capture::Capture() {
  std::lock_guard lk(capture_mu);
  prev_ = active_capture;
  active_capture = this;
}

Capture::~Capture() {
  std::lock_guard lk(capture_mu);
  active_capture = prev_;
}

std::string Capture::text() const {
  std::lock_guard lk(mu_);
  return text_;
}

std::vector<std::string> Capture::lines() const {
  const std::string all = text();
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t nl = all.find('\n', start);
    const std::size_t end = nl == std::string::npos ? all.size() : nl;
    out.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return out;
}

}  // namespace kiv::emit
