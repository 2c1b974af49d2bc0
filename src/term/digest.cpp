#include "term/digest.hpp"

#include <algorithm>

namespace kiv::digest {

DigestEntry agent_entry(std::string text) { return {.agent = AgentEntry{std::move(text), {}, {}}}; }

DigestEntry tool_sprint_entry(std::vector<ToolUse> tools) {
  return {.tool_sprint = ToolSprintEntry{std::move(tools), {}, {}}};
}

DigestEntry boundary_entry(std::string kind, std::optional<std::string> ts) {
  return {.boundary = BoundaryEntry{std::move(kind), std::move(ts)}};
}

DigestEntry context_entry(std::string kind, std::string body, std::optional<std::string> ts) {
  return {.context = ContextEntry{std::move(kind), std::move(body), std::move(ts)}};
}

bool valid(const Digest& digest) {
  auto one_kind = [](const DigestEntry& e) {
    return e.agent.has_value() + e.tool_sprint.has_value() + e.boundary.has_value() + e.context.has_value() == 1;
  };
  return std::ranges::all_of(digest.turns, [&](const Turn& t) { return std::ranges::all_of(t.entries, one_kind); });
}

std::expected<Digest, rec::Error> read_digest(std::string_view json_text) {
  auto d = rec::read<Digest>(json_text);
  if (d && !valid(*d)) {
    return std::unexpected(
        rec::Error{"a digest entry holds exactly one of `Agent`, `ToolSprint`, `Boundary` or `Context`", {}});
  }
  return d;
}

}  // namespace kiv::digest
