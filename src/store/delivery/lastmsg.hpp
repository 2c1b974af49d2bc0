// The last message an endpoint received and the last one it sent, each kept
// as a short excerpt in a document of its own in the perch:
// `last-msg-in.json` and `last-msg-out.json`, compact JSON replaced
// atomically (not flushed to the disk), so a reader sees the old record or
// the new one whole and the later of two racing writers wins. Reading never
// fails: every problem reads as none. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/record.hpp"
#include "store/mechanics/ioerr.hpp"

namespace kiv::lastmsg {

inline constexpr std::size_t kExcerptWords = 10;

struct LastMsg {
  std::uint64_t at_ms = 0;
  std::optional<std::string> peer;
  std::string excerpt;
  bool truncated = false;  // the body had more than kExcerptWords words
  bool operator==(const LastMsg&) const = default;
};

struct Excerpt {
  std::string text;
  bool truncated = false;
};
// The first kExcerptWords words of `body` (split at runs of Unicode white
// space) joined by single spaces.
Excerpt excerpt(std::string_view body);

std::string_view file_name(bool incoming);
std::filesystem::path last_msg_path(const std::filesystem::path& dir, bool incoming);
// "received" or "sent".
std::string_view direction_word(bool incoming);

// Creates `dir` when missing and replaces the record of that direction.
std::expected<void, ioerr::Error> write_last_msg(const std::filesystem::path& dir, bool incoming,
                                                 std::optional<std::string> peer, std::string_view body,
                                                 std::uint64_t at_ms);
std::optional<LastMsg> read_last_msg(const std::filesystem::path& dir, bool incoming);

}  // namespace kiv::lastmsg

template <>
struct kiv::rec::Record<kiv::lastmsg::LastMsg> {
  using T = kiv::lastmsg::LastMsg;
  static constexpr std::string_view name = "LastMsg";
  static constexpr auto fields = std::tuple{rec::field("at_ms", &T::at_ms), rec::field("peer", &T::peer),
                                            rec::field("excerpt", &T::excerpt),
                                            rec::field("truncated", &T::truncated).or_default()};
};
