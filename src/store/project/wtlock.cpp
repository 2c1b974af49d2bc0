#include "store/project/wtlock.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cstdlib>
#include <iterator>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/utf8.hpp"
#include "platform/homedir.hpp"
#include "store/mechanics/docfile.hpp"

namespace kiv::wtlock {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNameDigestBytes = 8;

bool is_cased(UChar32 c) {
  auto t = u_charType(c);
  return t == U_LOWERCASE_LETTER || t == U_UPPERCASE_LETTER || t == U_TITLECASE_LETTER;
}

bool is_case_ignorable(UChar32 c) {
  switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_FORMAT_CHAR:
    case U_MODIFIER_LETTER:
    case U_MODIFIER_SYMBOL: return true;
    default: break;
  }
  // Word_Break MidLetter, MidNumLet and Single_Quote.
  for (UChar32 m : {0x27, 0x2E, 0x3A, 0xB7, 0x387, 0x55F, 0x5F4, 0x2018, 0x2019, 0x2024, 0x2027, 0xFE13, 0xFE52,
                    0xFE55, 0xFF07, 0xFF0E, 0xFF1A}) {
    if (c == m) return true;
  }
  return false;
}

// Whether the capital sigma at `pos` ends a word: a cased letter before it
// and none after it, case-ignorable characters skipped on both sides.
bool final_sigma(const std::vector<UChar32>& cps, size_t pos) {
  auto cased_on = [&](auto begin, auto end) {
    for (auto it = begin; it != end; ++it) {
      if (!is_case_ignorable(*it)) return is_cased(*it);
    }
    return false;
  };
  return cased_on(std::make_reverse_iterator(cps.begin() + static_cast<long>(pos)), cps.rend()) &&
         !cased_on(cps.begin() + static_cast<long>(pos) + 1, cps.end());
}

// The full Unicode lower-case mapping without a language: the simple
// mapping, plus the one unconditional special case (U+0130 becomes "i" and a
// combining dot) and the final form of sigma at the end of a word. (ICU's
// string case mapping would need its 30 MB data archive linked in.) `text`
// is valid UTF-8.
std::string lower_full(std::string_view text) {
  std::vector<UChar32> cps;
  for (size_t pos = 0; pos < text.size();) {
    auto d = utf8::decode_at(text, pos);
    cps.push_back(static_cast<UChar32>(d.ch));
    pos += d.len;
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    UChar32 c = cps[i];
    if (c == 0x130) {
      utf8::append(out, 'i');
      utf8::append(out, 0x307);
    } else if (c == 0x3A3 && final_sigma(cps, i)) {
      utf8::append(out, 0x3C2);
    } else {
      utf8::append(out, static_cast<char32_t>(u_tolower(c)));
    }
  }
  return out;
}

}  // namespace

fs::path lock_path(const fs::path& base, const fs::path& worktree) {
  std::error_code ec;
  fs::path canon = fs::canonical(worktree, ec);
  if (ec) canon = worktree;
  auto digest = crypto::sha256(crypto::bytes_of(lower_full(docfile::lossy_utf8(canon.native()))));
  std::string name = enc::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), kNameDigestBytes));
  return base / "kiv-wt-locks" / (name + ".lock");
}

std::chrono::milliseconds lock_wait_from(std::optional<std::string_view> value) {
  if (!value) return kDefaultWait;
  std::string_view t = utf8::trim(*value);
  std::uint64_t ms = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), ms);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return kDefaultWait;
  constexpr std::uint64_t kMaxMs = std::chrono::milliseconds::max().count();
  return std::chrono::milliseconds(ms > kMaxMs ? kMaxMs : ms);
}

std::chrono::milliseconds lock_wait() {
  const char* v = std::getenv("KIV_TEST_WT_LOCK_WAIT_MS");
  if (v == nullptr || !docfile::valid_utf8(v)) return kDefaultWait;
  return lock_wait_from(std::string_view(v));
}

bool lock_is_held(const Error& e) { return flock::held_elsewhere(e); }

std::expected<WorktreeLock, Error> acquire_lock_until(const fs::path& base, const fs::path& worktree,
                                                      std::chrono::milliseconds bound) {
  fs::path path = lock_path(base, worktree);
  if (auto r = homedir::create_dirs(path.parent_path()); !r) return std::unexpected(r.error());
  auto file = flock::LockFile::open(path);
  if (!file) return std::unexpected(file.error());
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    auto r = file->try_lock();
    if (r) return WorktreeLock{path, std::move(*file)};
    if (!lock_is_held(r.error())) return std::unexpected(r.error());
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (elapsed >= bound) {
      return std::unexpected(Error{"", ETIMEDOUT,
                                   "WORKTREE_LOCK_TIMEOUT: " + path.string() + " not acquired after " +
                                       std::to_string(elapsed.count()) + "ms (bound " + std::to_string(bound.count()) +
                                       "ms) for worktree " + worktree.string()});
    }
    // Polling is the protocol here: the holder may be any process.
    std::this_thread::sleep_for(std::min(kPollInterval, bound - elapsed));
  }
}

std::expected<WorktreeLock, Error> acquire_worktree_lock(const fs::path& base, const fs::path& worktree) {
  return acquire_lock_until(base, worktree, lock_wait());
}

}  // namespace kiv::wtlock
