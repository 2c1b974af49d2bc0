// The dispatch results log: `dispatch-results.jsonl` in an endpoint's perch
// directory, one compact JSON `DispatchResult` per line, append-only.
//
// Each line tells what became of one thing the endpoint dispatched: a message
// to a target (delivered, no perch, not delivered with a code) or a seal mint
// attempt (minted, refused with a reason). Writers append without a lock; the
// file is opened in append mode so every line lands at the current end, and a
// line damaged by interleaved writers is simply skipped by the reader. The
// file only grows.
//
// The reader never fails: a missing or unreadable file is an empty log and
// each unreadable line is left out. Stateless; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"

namespace kiv::dispatchresults {

using Error = platform::Error;

inline constexpr std::string_view kFileName = "dispatch-results.jsonl";

// The five outcomes, in this order; JSON: "delivered", "no_perch",
// {"not_delivered":{"code":N}}, "seal_minted", {"seal_refused":{"reason":"..."}}.
struct Delivered {
  bool operator==(const Delivered&) const = default;
};
struct NoPerch {
  bool operator==(const NoPerch&) const = default;
};
struct NotDelivered {
  std::int32_t code = 0;  // as the delivery path reports it
  bool operator==(const NotDelivered&) const = default;
};
struct SealMinted {
  bool operator==(const SealMinted&) const = default;
};
struct SealRefused {
  std::string reason;
  bool operator==(const SealRefused&) const = default;
};
using DispatchStatus = std::variant<Delivered, NoPerch, NotDelivered, SealMinted, SealRefused>;

struct DispatchResult {
  std::string from;                   // the dispatching endpoint
  std::optional<std::string> target;  // none for seal records
  DispatchStatus status;
  std::uint64_t at_ms = 0;  // when the outcome was recorded, Unix milliseconds
  bool operator==(const DispatchResult&) const = default;
};

// The compact JSON line of one record (without its line feed).
std::string to_line(const DispatchResult& result);
// One line read back; none when it is not a readable record.
std::optional<DispatchResult> from_line(std::string_view line);

// `<perch_dir>/dispatch-results.jsonl`.
std::filesystem::path dispatch_results_path(const std::filesystem::path& perch_dir);

// Appends one line per record, in order. An empty list creates nothing. The
// first failure stops the call; lines already appended stay.
std::expected<void, Error> append_dispatch_result(const std::filesystem::path& perch_dir,
                                                  std::span<const DispatchResult> results);

// Every readable record, in file order; never fails.
std::vector<DispatchResult> read_dispatch_results(const std::filesystem::path& perch_dir);

}  // namespace kiv::dispatchresults
