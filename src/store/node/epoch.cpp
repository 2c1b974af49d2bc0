#include "store/node/epoch.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "platform/fileio.hpp"
#include "platform/homedir.hpp"
#include "proto/emit.hpp"
#include "base/utf8.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/mechanics/docfile.hpp"
#include "store/node/perch.hpp"

namespace kiv::epoch {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::expected<void, Error> persist(const std::filesystem::path& path, std::uint64_t value) {
  if (auto parent = path.parent_path(); !parent.empty()) {
    if (auto r = homedir::create_dirs(parent); !r) return r;
  }
  return atomic::write_atomic_synced(path, std::to_string(value));
}

}  // namespace

EpochCounter open_epoch_at(const std::filesystem::path& path) {
  EpochCounter c{path, 0};
  auto text = fileio::read_file(path);
  if (!text || !docfile::valid_utf8(*text)) return c;
  if (auto v = parse_u64(utf8::trim(*text))) {
    c.value = *v;
    return c;
  }
  bool nul_husk = !text->empty() && std::all_of(text->begin(), text->end(), [](char ch) { return ch == '\0'; });
  std::string reason =
      nul_husk ? "NUL husk (" + std::to_string(text->size()) +
                     " zero bytes) \xE2\x80\x94 a hard reset landed inside this file's rename-to-flush window"
               : "unparsable contents";
  emit::emit_line("EPOCH_DEGRADE:" + path.string() + ": " + reason +
                  " \xE2\x80\x94 counter reads 0 until the fleet-lease fast-forward repairs it (KNOWN-HAZARDS 7.60) "
                  "[REQ-ROSTER-SELF-LEASE-HEAL]");
  return c;
}

EpochCounter load_epoch() { return open_epoch_at(perch::epoch_path()); }

std::uint64_t current_epoch(const EpochCounter& counter) { return counter.value; }

std::expected<std::uint64_t, Error> bump_epoch(EpochCounter& counter) {
  if (counter.value == kMax)
    return std::unexpected(
        Error{"", EOVERFLOW, "epoch counter overflowed u64 \xE2\x80\x94 unreachable in any real lifetime"});
  std::uint64_t next = counter.value + 1;
  if (auto r = persist(counter.path, next); !r) return std::unexpected(r.error());
  counter.value = next;
  return next;
}

std::expected<bool, Error> witness_epoch(EpochCounter& counter, std::uint64_t seen) {
  if (seen < counter.value) return false;
  std::uint64_t next = seen == kMax ? kMax : seen + 1;
  if (auto r = persist(counter.path, next); !r) return std::unexpected(r.error());
  emit::emit_line("EPOCH_FAST_FORWARD:" + std::to_string(counter.value) + "->" + std::to_string(next) +
                  ": our fleet-replicated roster row holds lease " + std::to_string(seen) +
                  " \xE2\x80\x94 jumping past it so our own advertisements are admitted again (KNOWN-HAZARDS 7.60) "
                  "[REQ-ROSTER-SELF-LEASE-HEAL]");
  counter.value = next;
  return true;
}

}  // namespace kiv::epoch
