// Splitting an over-long event block into numbered parts.
//
// A block longer than the limit is sent as `<EVENT-PART seq="i/N" id="X"
// [attributes]>PIECE</EVENT-PART>` parts: the pieces are slices of the still
// escaped body cut on UTF-8 character boundaries, the first part repeats the
// block's attribute text, and all parts share one id made from the clock.
// Parts are not events and nothing reassembles them; an entity or a "<br>"
// may be split between two parts. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::chunk {

// Every part after the first carries this much framing when the sequence
// numbers take at most eight digits together; the first one byte more plus
// the attribute text.
inline constexpr std::size_t kPartOverheadBytes = 55;
// Below this many bytes of room for a piece, a block is not split.
inline constexpr std::size_t kMinPieceBytes = 32;

// `block` as the only part when it has at most `max_bytes` bytes, is not an
// EVENT block, or leaves less than kMinPieceBytes for a piece; otherwise its
// parts in order. With i and N together at most eight digits, every part
// has at most `max_bytes` bytes.
std::vector<std::string> chunk_event_body(std::string_view block, std::size_t max_bytes);

}  // namespace kiv::chunk
