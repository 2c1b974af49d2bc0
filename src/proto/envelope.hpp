// Reading the context a live agent's companion hands back.
//
// The companion's text may hold a <live-context> and a <project-context>
// element; `split_context` takes the first of each (content trimmed, nothing
// unescaped, tags recognised only written exactly, without attributes or
// spaces). A text with neither element is all live context. Pure functions,
// safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::envelope {

struct ContextEnvelope {
  std::optional<std::string> live;
  std::optional<std::string> project;
  bool operator==(const ContextEnvelope&) const = default;
};

// The trimmed content between the first "<tag>" and the first "</tag>" after
// it; nullopt when either is missing.
std::optional<std::string> extract_tagged(std::string_view text, std::string_view tag);

ContextEnvelope split_context(std::string_view text);

}  // namespace kiv::envelope
