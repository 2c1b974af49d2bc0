#include "proto/chunk.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/utf8.hpp"

namespace kiv::chunk {

namespace {

constexpr std::uint64_t kGoldenRatio64 = 0x9E3779B97F4A7C15;
constexpr std::string_view kEventClose = "</EVENT>";

// Eight hex digits from the clock, shared by the parts of one split.
std::string chunk_id() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::uint64_t n = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  return fmt::format("{:08x}", static_cast<std::uint32_t>(n * kGoldenRatio64));
}

struct Split {
  std::string_view attrs;  // trimmed attribute text
  std::string_view body;   // still escaped
};

std::optional<Split> split_block(std::string_view block) {
  if (!block.starts_with('<')) return std::nullopt;
  const auto gt = block.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  const std::string_view tag = block.substr(1, gt - 1);
  const auto sp = tag.find(' ');
  if (tag.substr(0, sp) != "EVENT") return std::nullopt;
  const std::string_view attrs =
      sp == std::string_view::npos ? std::string_view{} : utf8::trim(tag.substr(sp + 1));
  const std::string_view rest = block.substr(gt + 1);
  if (!rest.ends_with(kEventClose)) return std::nullopt;
  return Split{attrs, rest.substr(0, rest.size() - kEventClose.size())};
}

// The end of the piece that starts at `start` with room for `budget` bytes.
std::size_t piece_end(std::string_view body, std::size_t start, std::size_t budget) {
  if (body.size() - start <= budget) return body.size();
  std::size_t end = start + budget;
  while (end > start && !utf8::is_boundary(body, end)) --end;
  if (end > start) return end;
  end = start + budget;
  while (!utf8::is_boundary(body, end)) ++end;
  return end;
}

}  // namespace

std::vector<std::string> chunk_event_body(std::string_view block, std::size_t max_bytes) {
  const std::vector<std::string> whole{std::string(block)};
  if (block.size() <= max_bytes) return whole;
  const auto split = split_block(block);
  if (!split) return whole;

  const std::size_t later = max_bytes >= kPartOverheadBytes ? max_bytes - kPartOverheadBytes : 0;
  const std::size_t first_overhead = split->attrs.size() + kPartOverheadBytes + 1;
  const std::size_t first = max_bytes >= first_overhead ? max_bytes - first_overhead : 0;
  if (first < kMinPieceBytes || later < kMinPieceBytes) return whole;

  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  do {  // an empty body (a tag padded with blanks) still gives one part
    const std::size_t end = piece_end(split->body, start, pieces.empty() ? first : later);
    pieces.push_back(split->body.substr(start, end - start));
    start = end;
  } while (start < split->body.size());

  const std::string id = chunk_id();
  std::vector<std::string> parts;
  parts.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string p = fmt::format("<EVENT-PART seq=\"{}/{}\" id=\"{}\"", i + 1, pieces.size(), id);
    if (i == 0 && !split->attrs.empty()) {
      p += ' ';
      p += split->attrs;
    }
    p += '>';
    p += pieces[i];
    p += "</EVENT-PART>";
    parts.push_back(std::move(p));
  }
  return parts;
}

}  // namespace kiv::chunk
