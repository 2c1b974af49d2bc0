#include "net/ndjson.hpp"

namespace kiv::ndjson {

void LineSplitter::append(std::string_view chunk) {
  if (start_ > 0) {  // drop the lines already handed out
    buf_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  buf_.append(chunk);
}

std::optional<std::string_view> LineSplitter::next() {
  while (true) {
    const std::size_t lf = buf_.find('\n', scan_);
    if (lf == std::string::npos) {
      scan_ = buf_.size();
      if (buf_.size() - start_ > max_line_) skipping_ = true;  // too long already: forget it
      if (skipping_ || start_ == buf_.size()) {
        buf_.clear();
        start_ = scan_ = 0;
      }
      return std::nullopt;
    }
    const std::size_t begin = start_;
    start_ = scan_ = lf + 1;
    if (skipping_) {  // the rest of an overlong line
      skipping_ = false;
      continue;
    }
    if (lf - begin > max_line_) continue;
    return std::string_view(buf_).substr(begin, lf - begin);
  }
}

std::optional<std::string> tag_of(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return std::nullopt;
  const json::Value* tag = nullptr;
  if (v->is<json::Object>()) {
    tag = v->find("kind");
  } else if (const auto* a = v->get<json::Array>(); a && !a->empty()) {
    tag = &a->front();
  }
  const auto* word = tag ? tag->get<std::string>() : nullptr;
  if (!word) return std::nullopt;
  return *word;
}

}  // namespace kiv::ndjson
