#include "store/endpoint/worker_seq.hpp"

#include <charconv>
#include <limits>

#include "platform/fileio.hpp"
#include "platform/flock.hpp"
#include "platform/homedir.hpp"
#include "base/utf8.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/node/perch.hpp"

namespace kiv::worker_seq {

std::expected<std::string, Error> next_worker_seq_in(const std::filesystem::path& root, std::string_view parent) {
  if (auto ok = perch::check_id(parent); !ok) return std::unexpected(ok.error());
  auto dir = root / parent / perch::kNestedDir;
  if (auto r = homedir::create_dirs(dir); !r) return std::unexpected(r.error());
  auto lock = flock::lock_path(dir / ".wseq.lock");
  if (!lock) return std::unexpected(lock.error());

  auto seq_path = dir / ".wseq";
  std::uint64_t last = 0;
  if (auto text = fileio::read_file(seq_path)) {
    std::string_view t = utf8::trim(*text);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), last);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) last = 0;
  }
  std::uint64_t n = last == std::numeric_limits<std::uint64_t>::max() ? last : last + 1;
  if (auto r = atomic::write_atomic_synced(seq_path, std::to_string(n)); !r) return std::unexpected(r.error());
  return std::string(parent) + "-w" + std::to_string(n);
}

std::expected<std::string, Error> next_worker_seq(std::string_view parent) {
  return next_worker_seq_in(perch::perch_root_dir(), parent);
}

}  // namespace kiv::worker_seq
