#include "term/projection.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace kiv::projection {

using digest::DigestEntry;
using digest::Turn;

std::string ProjectionError::text() const {
  switch (kind) {
    case Kind::Invalid: return "not a valid contract record: " + message;
    case Kind::MissingTool: return "role \"tool\" without a `tool` object";
  }
  return {};
}

std::expected<DigestRecord, ProjectionError> parse_digest_record(std::string_view line) {
  auto r = rec::read<DigestRecord>(line);
  if (!r) return std::unexpected(ProjectionError{ProjectionError::Kind::Invalid, r.error().text()});
  if (r->role == DigestRole::Tool && !r->tool) return std::unexpected(ProjectionError{ProjectionError::Kind::MissingTool, {}});
  return std::move(*r);
}

std::optional<DigestRecord> try_parse_digest_record(std::string_view line) {
  auto r = parse_digest_record(line);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<ContextRecord> parse_context_record(std::string_view line) {
  auto value = json::parse(line);
  if (!value || !value->is<json::Object>() || value->find("context_kind") == nullptr) return std::nullopt;
  auto r = rec::read<ContextRecord>(line);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string truncate_arg(std::string_view text, uint64_t width) {
  uint64_t chars = 0;
  for (size_t i = 0; i < text.size(); i += utf8::decode_at(text, i).len) {
    if (chars == width) return std::string(text.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(text);
}

namespace {

// Builds turns from rows in transcript order. With `keyed`, entries and
// turns carry the rows' seq and ts; without, neither.
class TurnBuilder {
 public:
  TurnBuilder(const DigestConfig& config, bool keyed) : config_(config), keyed_(keyed) {}

  void record(const DigestRecord& r, uint64_t seq) {
    const std::optional<uint64_t> key = keyed_ ? std::optional(seq) : std::nullopt;
    const std::optional<std::string> ts = keyed_ ? r.ts : std::nullopt;
    switch (r.role) {
      case DigestRole::Input:
        close_current();
        current_ = Turn{r.text, {}, key, false};
        break;
      case DigestRole::Agent:
        if (r.text.empty()) return;
        current_.entries.push_back({.agent = digest::AgentEntry{r.text, key, ts}});
        break;
      case DigestRole::Tool: {
        if (!r.tool) return;
        digest::ToolUse use{r.tool->name, truncate_arg(utf8::trim(r.tool->arg), config_.arg_truncation)};
        auto& entries = current_.entries;
        if (config_.sprint_collapse && !entries.empty() && entries.back().tool_sprint) {
          auto& sprint = *entries.back().tool_sprint;
          sprint.tools.push_back(std::move(use));
          sprint.seq = key;
          sprint.ts = ts;
        } else {
          entries.push_back({.tool_sprint = digest::ToolSprintEntry{{std::move(use)}, key, ts}});
        }
        break;
      }
    }
    has_content_ = true;
  }

  void context(const ContextRecord& c) {
    current_.entries.push_back(digest::context_entry(c.context_kind, c.body, c.ts));
    has_content_ = true;
  }

  void boundary(const TranscriptRow::Boundary& b) {
    close_current();
    current_ = Turn{};
    has_content_ = false;
    turns_.push_back(Turn{{}, {digest::boundary_entry(b.kind, b.ts)}, {}, false});
  }

  std::vector<Turn> finish() {
    close_current();
    return std::move(turns_);
  }

 private:
  void close_current() {
    if (has_content_) turns_.push_back(std::move(current_));
    current_ = Turn{};
    has_content_ = false;
  }

  const DigestConfig& config_;
  const bool keyed_;
  std::vector<Turn> turns_;
  Turn current_;
  bool has_content_ = false;
};

bool boundary_only(const Turn& t) {
  return !t.input && !t.entries.empty() &&
         std::ranges::all_of(t.entries, [](const DigestEntry& e) { return e.boundary.has_value(); });
}

}  // namespace

digest::Digest project_transcript(std::span<const TranscriptRow> rows, const DigestConfig& config) {
  TurnBuilder builder(config, true);
  for (const TranscriptRow& row : rows) {
    if (const auto* r = std::get_if<TranscriptRow::Record>(&row.row)) {
      builder.record(r->record, r->seq);
    } else if (const auto* c = std::get_if<TranscriptRow::Context>(&row.row)) {
      builder.context(*c);
    } else {
      builder.boundary(std::get<TranscriptRow::Boundary>(row.row));
    }
  }
  std::vector<Turn> turns = builder.finish();

  // The window counts turns with an input, newest first; the (n+1)-th such
  // turn goes, and everything older with it.
  if (config.window_turns != kAllTurns) {
    uint64_t inputs = 0;
    for (size_t i = turns.size(); i-- > 0;) {
      if (turns[i].input && ++inputs > config.window_turns) {
        turns.erase(turns.begin(), turns.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        break;
      }
    }
  }
  auto keep = std::ranges::find_if_not(turns, boundary_only);
  turns.erase(turns.begin(), keep);

  if (!turns.empty()) {
    Turn& newest = turns.back();
    newest.partial = true;
    newest.input_seq.reset();
    for (DigestEntry& e : newest.entries) {
      if (e.agent) e.agent->seq.reset();
      if (e.tool_sprint) e.tool_sprint->seq.reset();
    }
  }
  return {std::move(turns)};
}

digest::Digest project_records(std::span<const DigestRecord> records, const DigestConfig& config) {
  TurnBuilder builder(config, false);
  for (const DigestRecord& r : records) builder.record(r, 0);
  std::vector<Turn> turns = builder.finish();
  if (config.window_turns != kAllTurns && turns.size() > config.window_turns) {
    turns.erase(turns.begin(), turns.end() - static_cast<std::ptrdiff_t>(config.window_turns));
  }
  return {std::move(turns)};
}

ExtractorProjection project_extractor_output(std::span<const std::string> lines, const DigestConfig& config) {
  ExtractorProjection out;
  std::vector<DigestRecord> records;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (utf8::is_blank(lines[i])) continue;
    auto r = parse_digest_record(lines[i]);
    if (r) {
      records.push_back(std::move(*r));
      ++out.parsed;
    } else {
      out.dropped.push_back({i + 1, lines[i], std::move(r.error())});
    }
  }
  out.digest = project_records(records, config);
  return out;
}

}  // namespace kiv::projection
