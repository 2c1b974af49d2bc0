#include "base/siphash.hpp"

#include <bit>

namespace kiv::siphash {

namespace {

constexpr size_t kBlockBytes = 8;

struct State {
  uint64_t& v0;
  uint64_t& v1;
  uint64_t& v2;
  uint64_t& v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }
};

}  // namespace

template <int C, int D>
Hasher<C, D>::Hasher(Key key)
    : v0_(key.k0 ^ 0x736f6d6570736575ULL),
      v1_(key.k1 ^ 0x646f72616e646f6dULL),
      v2_(key.k0 ^ 0x6c7967656e657261ULL),
      v3_(key.k1 ^ 0x7465646279746573ULL) {}

template <int C, int D>
void Hasher<C, D>::write(std::string_view bytes) {
  State s{v0_, v1_, v2_, v3_};
  for (unsigned char b : bytes) {
    tail_ |= uint64_t{b} << (8 * ntail_);
    ++length_;
    if (++ntail_ == kBlockBytes) {
      s.v3 ^= tail_;
      s.rounds(C);
      s.v0 ^= tail_;
      tail_ = 0;
      ntail_ = 0;
    }
  }
}

template <int C, int D>
uint64_t Hasher<C, D>::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  State s{v0, v1, v2, v3};
  const uint64_t b = (length_ << 56) | tail_;
  s.v3 ^= b;
  s.rounds(C);
  s.v0 ^= b;
  s.v2 ^= 0xff;
  s.rounds(D);
  return v0 ^ v1 ^ v2 ^ v3;
}

template class Hasher<1, 3>;
template class Hasher<2, 4>;

uint64_t hash13(std::string_view bytes, Key key) {
  Hasher13 h(key);
  h.write(bytes);
  return h.finish();
}

std::string hex16(uint64_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) out[static_cast<size_t>(i)] = kHex[value & 0xF];
  return out;
}

}  // namespace kiv::siphash
