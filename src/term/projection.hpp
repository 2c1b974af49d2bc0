// Transcript projection: digest-record contract lines in, a `Digest` out.
//
// Harness transcripts reach the system as lines of one contract: a JSON
// object with "role" ("input", "agent" or "tool"), "text", a "tool" object
// {"name", "arg"} on tool lines and an optional "ts" (`DigestRecord`). An
// endpoint's digest log also holds context lines ("context_kind", "body",
// "ts"; `ContextRecord`). The two line parsers read them; the projection
// turns rows of records, context and session boundaries into turns: it
// splits at every input, keeps agent text, gathers consecutive tool calls
// into sprints with shortened arguments, keeps the newest turns and marks the
// newest one as still open.
//
// Everything here is a pure function of its arguments: no state between
// calls, any number of threads at once. Nothing fails; a refused line is a
// value (`ProjectionError`), rows that cannot contribute are skipped.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/record.hpp"
#include "term/digest.hpp"

namespace kiv::projection {

enum class DigestRole : uint8_t { Input, Agent, Tool };

// The tool object of a tool line.
struct ToolRef {
  std::string name;
  std::string arg;  // as the harness gave it; empty when missing
  bool operator==(const ToolRef&) const = default;
};

// One line of the digest-record contract.
struct DigestRecord {
  DigestRole role = DigestRole::Input;
  std::string text;             // empty when missing; ignored on tool lines
  std::optional<ToolRef> tool;  // tool lines only (ignored on the others)
  std::optional<std::string> ts;
  bool operator==(const DigestRecord&) const = default;
};

// A context line of a digest log.
struct ContextRecord {
  std::string context_kind;
  std::string body;
  std::optional<std::string> ts;
  bool operator==(const ContextRecord&) const = default;
};

// Why a contract line was refused.
struct ProjectionError {
  enum class Kind : uint8_t { Invalid, MissingTool };
  Kind kind = Kind::Invalid;
  std::string message;  // the JSON reader's message, for Invalid
  // "not a valid contract record: <message>" or
  // "role \"tool\" without a `tool` object".
  std::string text() const;
  bool operator==(const ProjectionError&) const = default;
};

// One line as a contract record: the whole line must be one object (blanks
// around it allowed); a tool line needs its tool object.
std::expected<DigestRecord, ProjectionError> parse_digest_record(std::string_view line);
// The same, without the reason: none when the line is refused.
std::optional<DigestRecord> try_parse_digest_record(std::string_view line);
// One line as a context record: an object with a "context_kind" member that
// reads as a ContextRecord; none otherwise.
std::optional<ContextRecord> parse_context_record(std::string_view line);

// Keeps every turn when given as window_turns.
inline constexpr uint64_t kAllTurns = std::numeric_limits<uint64_t>::max();

struct DigestConfig {
  uint64_t window_turns = 3;    // turns kept (kAllTurns: all)
  uint64_t arg_truncation = 25;  // characters of a tool argument kept
  bool sprint_collapse = true;  // a tool call joins the sprint right before it
  bool operator==(const DigestConfig&) const = default;
};

// One row of a transcript: a contract record with its key, a context line,
// or the start of a new harness session.
struct TranscriptRow {
  struct Record {
    DigestRecord record;
    uint64_t seq = 0;
  };
  using Context = ContextRecord;
  struct Boundary {
    std::string kind;  // "boot", "clear" or "compact"
    std::optional<std::string> ts;
  };
  std::variant<Record, Context, Boundary> row;
};

struct DroppedLine {
  uint64_t line = 0;  // 1-based among all lines, blank ones included
  std::string text;   // verbatim
  ProjectionError error;
  bool operator==(const DroppedLine&) const = default;
};

struct ExtractorProjection {
  digest::Digest digest;
  std::vector<DroppedLine> dropped;  // in line order
  uint64_t parsed = 0;               // lines accepted
  size_t dropped_count() const { return dropped.size(); }
};

// The live digest: turns with keys and timestamps, context and boundaries;
// the window counts turns that have an input; the newest turn is partial.
digest::Digest project_transcript(std::span<const TranscriptRow> rows, const DigestConfig& config);
// The same turn building over bare records: no keys or timestamps, the window
// counts every turn, nothing is partial.
digest::Digest project_records(std::span<const DigestRecord> records, const DigestConfig& config);
// An extractor's output lines (line breaks removed): blank lines skipped,
// refused lines reported, the rest projected with project_records.
ExtractorProjection project_extractor_output(std::span<const std::string> lines, const DigestConfig& config);
// `text` cut to its first `width` characters followed by "…" when it is
// longer; not trimmed.
std::string truncate_arg(std::string_view text, uint64_t width);

}  // namespace kiv::projection

template <>
struct kiv::rec::Enum<kiv::projection::DigestRole> {
  using E = kiv::projection::DigestRole;
  static constexpr std::array words = {std::pair{E::Input, std::string_view{"input"}},
                                       std::pair{E::Agent, std::string_view{"agent"}},
                                       std::pair{E::Tool, std::string_view{"tool"}}};
};

template <>
struct kiv::rec::Record<kiv::projection::ToolRef> {
  using R = kiv::projection::ToolRef;
  static constexpr std::string_view name = "ToolRef";
  static constexpr auto fields = std::tuple{rec::field("name", &R::name), rec::field("arg", &R::arg).or_default()};
};

template <>
struct kiv::rec::Record<kiv::projection::DigestRecord> {
  using R = kiv::projection::DigestRecord;
  static constexpr std::string_view name = "DigestRecord";
  static constexpr auto fields = std::tuple{rec::field("role", &R::role), rec::field("text", &R::text).or_default(),
                                            rec::field("tool", &R::tool), rec::field("ts", &R::ts)};
};

template <>
struct kiv::rec::Record<kiv::projection::ContextRecord> {
  using R = kiv::projection::ContextRecord;
  static constexpr std::string_view name = "ContextRecord";
  static constexpr auto fields = std::tuple{rec::field("context_kind", &R::context_kind),
                                            rec::field("body", &R::body).or_default(), rec::field("ts", &R::ts)};
};
