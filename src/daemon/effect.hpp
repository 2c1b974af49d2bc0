// Op identities and the effects ledger: what keeps an effect from running
// twice when a client repeats a request.
//
// A request whose effect must not happen twice (typing into a session,
// dialling, opening or writing a stream) carries an op number together with
// the `Minter` that made it; the same number under two minters is two
// identities. The minter words are part of the broker wire and of
// daemon-effects.log and never change. `next_clock_op_number` hands out
// numbers taken from the wall clock for the minters that number by time;
// within one process every number it returns is larger than the one before,
// so two ops minted in one millisecond never share an identity.
//
// The ledger is the broker's record of which identified effects have run. A
// key is (scope, op number, minter); the kind is not part of it. The broker
// calls `EffectLedger::apply` with the effect as an action: a key already done
// is answered "not applied now" without running anything; otherwise the
// action runs and, when it succeeds, the key becomes done. Network effects are
// also written to `daemon-effects.log` in the home, one line before the effect
// runs ("PENDING <scope> <minter> <op_id> <kind>") and one after it succeeded
// ("DONE <scope> <minter> <op_id>"), each forced to storage before the broker
// goes on, so done network ops stay done across broker restarts. Input (pty)
// effects are never written and are forgotten by a restart.
//
// Loading is forgiving: a line that is not UTF-8 text is reported with an
// "EFFECTS_LOG_SKIP:" notice and skipped, like a line whose key does not
// parse, so a damaged line never keeps the broker from coming up. A last line
// left without its line feed by a crash is closed before anything is appended.
//
// Thread-safe: one lock guards the ledger's key sets and file; it is never
// held while an effect runs. A repeat of a key still pending (running) is not
// held back: a client sends one request per op identity at a time.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/record.hpp"

namespace kiv::effect {

// Values 0 to 5 in this order; never renumbered.
enum class Minter : std::uint8_t { Legacy, Cli, Pump, Rc, Shell, Wake };

struct OpId {
  std::uint64_t op_id = 0;
  Minter minter = Minter::Legacy;
  friend bool operator==(const OpId&, const OpId&) = default;
};

// The lower-case name of a minter ("legacy", "cli", ...).
std::string_view as_str(Minter minter);
// The minter of an exact name; none for anything else (case and blanks count).
std::optional<Minter> parse_minter(std::string_view name);

OpId minted_op_id(Minter minter, std::uint64_t number);

// Milliseconds since the Unix epoch, or a number above the last one this
// process handed out when the clock has not moved on (or went back).
std::uint64_t next_clock_op_number();

inline constexpr std::string_view kEffectsLogName = "daemon-effects.log";

// The answers of the broker's net-dial and net-stream-open handlers to a
// repeat of a done op whose connection or stream it no longer holds.
inline constexpr std::string_view dial_replay_refusal =
    "net-dial op already applied but its connection is no longer held (broker restarted); retry with a fresh op_id";
inline constexpr std::string_view stream_open_replay_refusal =
    "stream-open op already applied but its stream is no longer held (broker restarted); retry with a fresh op_id";
// The failure of `retry_with_fresh_op` when the fresh identity is refused too.
inline constexpr std::string_view kResetDuringRequest =
    "the connection to the target was reset during the request; try again";

struct Error {
  std::string message;
  const std::string& text() const { return message; }
};

// In this order; the words are written into the log and never change.
enum class EffectKind : std::uint8_t { Pty, Spool, Registry, NetDial, NetSend };
std::string_view as_str(EffectKind kind);

struct EffectKey {
  std::uint64_t scope = 0;
  std::uint64_t op_id = 0;
  Minter minter = Minter::Legacy;
  friend auto operator<=>(const EffectKey&, const EffectKey&) = default;
};

struct LedgerSets {
  std::set<EffectKey> done;
  std::set<EffectKey> pending;  // started, no DONE line yet: not done
};

// Writes `text` and a line feed to `fd` and forces the file to storage.
std::expected<void, Error> append_line(int fd, const std::filesystem::path& path, std::string_view text);

class EffectLedger {
 public:
  // Creates the missing parent directories, loads the file and opens it for
  // appending (created 0600 when absent). Any failure is returned.
  static std::expected<std::unique_ptr<EffectLedger>, Error> open(const std::filesystem::path& path);
  // The sets a file holds; a missing file gives two empty sets.
  static std::expected<LedgerSets, Error> load(const std::filesystem::path& path);

  ~EffectLedger();
  EffectLedger(const EffectLedger&) = delete;
  EffectLedger& operator=(const EffectLedger&) = delete;

  using Effect = std::function<std::expected<void, Error>()>;
  // Runs `effect` once per key. True when it ran now; false when the key was
  // done before (nothing runs, nothing is written). A failed effect, or a log
  // line that cannot be written, is returned with the key left not done, so
  // a repeat runs the effect again.
  std::expected<bool, Error> apply(const EffectKey& key, EffectKind kind, const Effect& effect);

  bool is_done(const EffectKey& key) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  EffectLedger(std::filesystem::path path, LedgerSets sets, int fd);

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  LedgerSets sets_;  // guarded by mu_
  int fd_ = -1;      // guarded by mu_ for writing; open for appending
};

// True when a failure's text says the op's connection or stream is gone.
bool is_no_longer_held(std::string_view error_text);

// Runs `run` with a freshly minted op identity and, when the broker refuses it
// as a replay of an op whose connection or stream it no longer holds, once
// more with a second fresh identity. `mint` gives std::expected<OpId, Error>,
// `run(OpId)` gives std::expected<T, Error>.
template <class Mint, class Run>
auto retry_with_fresh_op(Mint&& mint, Run&& run) -> std::invoke_result_t<Run&, OpId> {
  auto first_id = mint();
  if (!first_id) return std::unexpected(std::move(first_id.error()));
  auto first = run(*first_id);
  if (first || !is_no_longer_held(first.error().text())) return first;
  auto second_id = mint();
  if (!second_id) return std::unexpected(std::move(second_id.error()));
  auto second = run(*second_id);
  if (!second && is_no_longer_held(second.error().text())) {
    return std::unexpected(Error{std::string(kResetDuringRequest)});
  }
  return second;
}

}  // namespace kiv::effect

template <>
struct kiv::rec::Enum<kiv::effect::Minter> {
  using M = kiv::effect::Minter;
  static constexpr std::array words = {
      std::pair{M::Legacy, std::string_view{"legacy"}}, std::pair{M::Cli, std::string_view{"cli"}},
      std::pair{M::Pump, std::string_view{"pump"}},     std::pair{M::Rc, std::string_view{"rc"}},
      std::pair{M::Shell, std::string_view{"shell"}},   std::pair{M::Wake, std::string_view{"wake"}}};
};