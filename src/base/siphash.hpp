// SipHash (Aumasson and Bernstein), the keyed 64-bit hash: SipHash-1-3 (one
// compression round per 8-byte block, three finalisation rounds) as the
// system uses it, under a 128-bit key given as two 64-bit halves (all zero by
// default). Feeding bytes in several `write` calls hashes their concatenation.
// A hasher is a plain value; use one per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::siphash {

struct Key {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// The construction with `C` compression and `D` finalisation rounds.
template <int C, int D>
class Hasher {
 public:
  explicit Hasher(Key key = {});
  void write(std::string_view bytes);
  // The hash of everything written so far; the hasher stays usable.
  uint64_t finish() const;

 private:
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;     // bytes not yet making a full block, little-endian
  size_t ntail_ = 0;      // how many bytes tail_ holds
  uint64_t length_ = 0;   // total bytes written
};

using Hasher13 = Hasher<1, 3>;
using Hasher24 = Hasher<2, 4>;

// SipHash-1-3 of `bytes` under `key`.
uint64_t hash13(std::string_view bytes, Key key = {});

// `value` as exactly 16 lower-case hexadecimal digits, zero-padded.
std::string hex16(uint64_t value);

extern template class Hasher<1, 3>;
extern template class Hasher<2, 4>;

}  // namespace kiv::siphash
