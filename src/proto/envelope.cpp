#include "proto/envelope.hpp"

#include "base/utf8.hpp"

namespace kiv::envelope {

std::optional<std::string> extract_tagged(std::string_view text, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const auto start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto content = start + open.size();
  const auto end = text.find(close, content);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(utf8::trim(text.substr(content, end - content)));
}

ContextEnvelope split_context(std::string_view text) {
  ContextEnvelope env{extract_tagged(text, "live-context"), extract_tagged(text, "project-context")};
  if (!env.live && !env.project) env.live = std::string(utf8::trim(text));
  return env;
}

}  // namespace kiv::envelope
