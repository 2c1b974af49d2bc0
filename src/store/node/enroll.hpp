// The enrolment store: authenticator enrolments this node made or received
// from its subnet peers, one document, identity/trust/enrollments.json.
//
// An enrolment binds one authenticator public key to one node (its short id,
// the first 8 hex digits of the node identity) in one subnet, so that every
// member can check the signatures of that node's "fido2" seals. Records are
// only appended, in the order they came; insertion keeps at most one record per
// node and subnet and never replaces a held one. This module holds the record,
// its document, load and save, lookup and insertion.
//
// Loading never fails: a missing document is the empty store; an unreadable
// or unparsable one is set aside with a notice and reads as empty. Saving
// writes the pretty document and replaces the file atomically. Loading and
// saving take no lock: every writer holds `seal::lock_seal_stores` (and,
// inside the daemon, its ceremony lock) from load to save. An EnrollStore is
// a snapshot its holder changes and saves. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.hpp"
#include "platform/error.hpp"

namespace kiv::enroll {

using Error = platform::Error;

struct EnrollmentRecord {
  std::string pubkey_hex;  // DER SubjectPublicKeyInfo, lower-case hex
  std::string node;        // node short id
  std::string subnet;
  std::uint64_t enrolled_at = 0;  // ms since the Unix epoch
  std::string backend_kind;       // e.g. "hello-kcm-rs256"
  bool operator==(const EnrollmentRecord&) const = default;
};

struct EnrollStore {
  std::vector<EnrollmentRecord> records;
  bool operator==(const EnrollStore&) const = default;
};

enum class EnrollInsertOutcome { Added, Identical, Differs };

EnrollStore load_enroll_store();
EnrollStore load_enroll_store_from(const std::filesystem::path& path);
std::expected<void, Error> save_enroll_store(const EnrollStore& store);
std::expected<void, Error> save_enroll_store_to(const EnrollStore& store, const std::filesystem::path& path);

// The first record for exactly this node and subnet, or nullptr. The pointer
// lives until the store changes.
const EnrollmentRecord* find_enrollment(const EnrollStore& store, std::string_view node, std::string_view subnet);

// Appends `record` unless its node and subnet are held: Identical when the
// held record equals it, Differs when it does not (the held one stays). The
// record is stored as offered, unchecked.
EnrollInsertOutcome insert_enrollment(EnrollStore& store, EnrollmentRecord record);

}  // namespace kiv::enroll

template <>
struct kiv::rec::Record<kiv::enroll::EnrollmentRecord> {
  using T = kiv::enroll::EnrollmentRecord;
  static constexpr std::string_view name = "EnrollmentRecord";
  static constexpr auto fields = std::tuple{rec::field("pubkey_hex", &T::pubkey_hex),
                                            rec::field("node", &T::node),
                                            rec::field("subnet", &T::subnet),
                                            rec::field("enrolled_at", &T::enrolled_at),
                                            rec::field("backend_kind", &T::backend_kind)};
};

template <>
struct kiv::rec::Record<kiv::enroll::EnrollStore> {
  using T = kiv::enroll::EnrollStore;
  static constexpr std::string_view name = "EnrollStore";
  static constexpr auto fields = std::tuple{rec::field("records", &T::records).or_default()};
};
