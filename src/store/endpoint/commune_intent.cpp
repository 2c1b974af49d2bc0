#include "store/endpoint/commune_intent.hpp"

#include <limits>

#include "platform/fileio.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/mechanics/docfile.hpp"

namespace kiv::commune_intent {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMsPerSec = 1000;

}  // namespace

fs::path commune_intent_path(const fs::path& dir) { return dir / kIntentFile; }

void write_commune_intent(const fs::path& dir, const CommuneIntent& intent) {
  (void)docfile::ensure_dir(dir);
  (void)atomic::write_atomic(commune_intent_path(dir), rec::write_pretty(intent));
}

std::optional<CommuneIntent> read_commune_intent(const fs::path& dir) {
  auto text = docfile::read_text(commune_intent_path(dir));
  if (!text) return std::nullopt;
  auto intent = rec::read<CommuneIntent>(*text);
  if (!intent) return std::nullopt;
  return *intent;
}

void clear_commune_intent(const fs::path& dir) { (void)fileio::remove_file(commune_intent_path(dir)); }

bool intent_expired(const CommuneIntent& intent, std::uint64_t now_ms) {
  const std::uint64_t elapsed = now_ms > intent.started_ms ? now_ms - intent.started_ms : 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t budget = intent.budget_secs > kMax / kMsPerSec ? kMax : intent.budget_secs * kMsPerSec;
  return elapsed > budget;
}

bool intent_unfulfilled(const CommuneIntent& intent, std::uint64_t now_ms, bool taken_in) {
  return !taken_in && intent_expired(intent, now_ms);
}

}  // namespace kiv::commune_intent
