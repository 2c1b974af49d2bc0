// Short forms an agent writes in its own output: dispatch tags and seal spans.
//
// A dispatch tag is "@<targets text@>" (targets separated by ',', the text
// after the first space); a seal span is the text between two ";;" markers,
// the last unpaired marker opening a span to the end of the output. Markers
// inside Markdown code (fenced blocks opened by three or more backticks, and
// inline spans closed by a run of the same length on the same line) are not
// markers, so agents can quote the syntax. Positions are byte offsets. Pure
// functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::shortform {

struct DispatchTag {
  std::vector<std::string> targets;  // one or more, each trimmed and non-empty
  std::string text;                  // as written after the separating space
  bool operator==(const DispatchTag&) const = default;
};

struct SealSpan {
  std::string text;          // not trimmed, never blank
  bool runs_to_end = false;  // opened by a last, unpaired ";;"
  bool operator==(const SealSpan&) const = default;
};

// Half-open byte range [start, end) of Markdown code.
struct Range {
  std::size_t start = 0;
  std::size_t end = 0;
  auto operator<=>(const Range&) const = default;
};

// Fenced and inline code ranges, sorted by start and then end.
std::vector<Range> protected_ranges(std::string_view text);

std::vector<DispatchTag> parse_dispatch_tags(std::string_view text);
std::vector<SealSpan> parse_seal_spans(std::string_view text);

}  // namespace kiv::shortform
