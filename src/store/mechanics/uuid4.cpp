#include "store/mechanics/uuid4.hpp"

#include <array>
#include <cstdint>

#include "base/crypto.hpp"

namespace kiv::uuid4 {

namespace {

constexpr std::size_t kTextLen = 36;
constexpr std::array<std::size_t, 4> kHyphens = {8, 13, 18, 23};
constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

std::string make() {
  std::array<std::uint8_t, 16> b{};
  crypto::random_bytes(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(kTextLen);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 0x0F];
  }
  return out;
}

bool is_uuid4(std::string_view text) {
  if (text.size() != kTextLen) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == kHyphens[0] || i == kHyphens[1] || i == kHyphens[2] || i == kHyphens[3];
    const char c = text[i];
    if (hyphen != (c == '-')) return false;
    if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

}  // namespace kiv::uuid4
