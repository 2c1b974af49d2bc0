// Digest records: the at-a-glance view of an agent session and its JSON form.
//
// A `Digest` is a list of turns, oldest first; each `Turn` is one user input
// (or a lead-in or boundary turn without one) with the entries that followed
// it: agent text, sprints of tool calls, session boundaries and injected
// context. The transcript projection (projection.hpp) builds them; every wire
// and view that carries a digest shares the JSON form declared here through
// the record layer, so a record of another module may hold a `Digest` or a
// `std::vector<Turn>` as a member.
//
// A `DigestEntry` is written externally tagged: one key naming its kind
// ("Agent", "ToolSprint", "Boundary", "Context") over the kind's fields. It
// is held as four optional kinds of which exactly one is set; any other key
// is refused with a message listing the four names. An entry read with no
// kind or with two (which no writer of ours produces) is refused by
// `read_digest`; a record that embeds turns can check them with `valid`.
//
// Plain values: copying copies everything, equality compares every field.
// Stateless functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"

namespace kiv::digest {

// One tool call inside a sprint.
struct ToolUse {
  std::string name;  // as the harness reported it
  std::string arg;   // already trimmed and shortened
  bool operator==(const ToolUse&) const = default;
};

// A piece of agent text.
struct AgentEntry {
  std::string text;
  std::optional<uint64_t> seq;  // key of the record that produced it
  std::optional<std::string> ts;
  bool operator==(const AgentEntry&) const = default;
};

// One or more consecutive tool calls; seq and ts are those of the latest.
struct ToolSprintEntry {
  std::vector<ToolUse> tools;
  std::optional<uint64_t> seq;
  std::optional<std::string> ts;
  bool operator==(const ToolSprintEntry&) const = default;
};

// The transcript crossed into a new harness session ("boot", "clear", "compact").
struct BoundaryEntry {
  std::string kind;
  std::optional<std::string> ts;
  bool operator==(const BoundaryEntry&) const = default;
};

// Context injected into the session; kind is the context record's context_kind.
struct ContextEntry {
  std::string kind;
  std::string body;
  std::optional<std::string> ts;
  bool operator==(const ContextEntry&) const = default;
};

// Exactly one of the four is set.
struct DigestEntry {
  std::optional<AgentEntry> agent;
  std::optional<ToolSprintEntry> tool_sprint;
  std::optional<BoundaryEntry> boundary;
  std::optional<ContextEntry> context;
  bool operator==(const DigestEntry&) const = default;
};

struct Turn {
  std::optional<std::string> input;  // none for lead-in and boundary turns
  std::vector<DigestEntry> entries;
  std::optional<uint64_t> input_seq;
  bool partial = false;  // the newest turn of a live transcript, still growing
  bool operator==(const Turn&) const = default;
};

struct Digest {
  std::vector<Turn> turns;  // oldest first
  bool operator==(const Digest&) const = default;
};

// Entries for the projection: no seq, no ts.
DigestEntry agent_entry(std::string text);
DigestEntry tool_sprint_entry(std::vector<ToolUse> tools);
DigestEntry boundary_entry(std::string kind, std::optional<std::string> ts);
DigestEntry context_entry(std::string kind, std::string body, std::optional<std::string> ts);

// True when every entry of every turn holds exactly one kind.
bool valid(const Digest& digest);

// Reads a digest from JSON text: the record layer's reading, then `valid`.
std::expected<Digest, rec::Error> read_digest(std::string_view json_text);

}  // namespace kiv::digest

template <>
struct kiv::rec::Record<kiv::digest::ToolUse> {
  using R = kiv::digest::ToolUse;
  static constexpr std::string_view name = "ToolUse";
  static constexpr auto fields = std::tuple{rec::field("name", &R::name), rec::field("arg", &R::arg)};
};

template <>
struct kiv::rec::Record<kiv::digest::AgentEntry> {
  using R = kiv::digest::AgentEntry;
  static constexpr std::string_view name = "Agent";
  static constexpr auto fields =
      std::tuple{rec::field("text", &R::text), rec::field("seq", &R::seq), rec::field("ts", &R::ts)};
};

template <>
struct kiv::rec::Record<kiv::digest::ToolSprintEntry> {
  using R = kiv::digest::ToolSprintEntry;
  static constexpr std::string_view name = "ToolSprint";
  static constexpr auto fields =
      std::tuple{rec::field("tools", &R::tools), rec::field("seq", &R::seq), rec::field("ts", &R::ts)};
};

template <>
struct kiv::rec::Record<kiv::digest::BoundaryEntry> {
  using R = kiv::digest::BoundaryEntry;
  static constexpr std::string_view name = "Boundary";
  static constexpr auto fields = std::tuple{rec::field("kind", &R::kind), rec::field("ts", &R::ts).null_when_none()};
};

template <>
struct kiv::rec::Record<kiv::digest::ContextEntry> {
  using R = kiv::digest::ContextEntry;
  static constexpr std::string_view name = "Context";
  static constexpr auto fields = std::tuple{rec::field("kind", &R::kind), rec::field("body", &R::body),
                                            rec::field("ts", &R::ts).null_when_none()};
};

// The kind names are the only keys an entry may have.
template <>
struct kiv::rec::Record<kiv::digest::DigestEntry> {
  using R = kiv::digest::DigestEntry;
  static constexpr std::string_view name = "DigestEntry";
  static constexpr auto fields =
      std::tuple{rec::field("Agent", &R::agent), rec::field("ToolSprint", &R::tool_sprint),
                 rec::field("Boundary", &R::boundary), rec::field("Context", &R::context)};
  static constexpr rec::Policy policy{.unknown = rec::Unknown::Refuse, .array_form = false};
};

template <>
struct kiv::rec::Record<kiv::digest::Turn> {
  using R = kiv::digest::Turn;
  static constexpr std::string_view name = "Turn";
  static constexpr auto fields =
      std::tuple{rec::field("input", &R::input).null_when_none(), rec::field("entries", &R::entries),
                 rec::field("input_seq", &R::input_seq), rec::field("partial", &R::partial).or_default().skip_if_default()};
};

template <>
struct kiv::rec::Record<kiv::digest::Digest> {
  using R = kiv::digest::Digest;
  static constexpr std::string_view name = "Digest";
  static constexpr auto fields = std::tuple{rec::field("turns", &R::turns)};
};
