// The enrolment store: authenticator enrolments this node made or received
// from its subnet peers, one document, identity/trust/enrollments.json.
//
// An enrolment binds one authenticator public key to one node (its short id,
// the first 8 hex digits of the node identity) in one subnet, so that every
// member can check the signatures of that node's "fido2" seals. Records are
// only appended, in the order they came; insertion keeps at most one record per
// node and subnet and never replaces a held one. This module holds the record,
// its document, load and save, lookup, the checked addition of an enrolment
// made here, insertion and the hexadecimal decoding of key material.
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

#include "base/encoding.hpp"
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

// The refusal of `add_enrollment`.
struct EnrollError {
  enum class Kind { BadNode, NoSubnet, BadPubkey, AlreadyEnrolled };
  Kind kind = Kind::BadNode;
  std::string value;  // BadNode: the node given; AlreadyEnrolled: the held record's key

  std::string text() const;
};

EnrollStore load_enroll_store();
EnrollStore load_enroll_store_from(const std::filesystem::path& path);
std::expected<void, Error> save_enroll_store(const EnrollStore& store);
std::expected<void, Error> save_enroll_store_to(const EnrollStore& store, const std::filesystem::path& path);

// The first record for exactly this node and subnet, or nullptr. The pointer
// lives until the store changes.
const EnrollmentRecord* find_enrollment(const EnrollStore& store, std::string_view node, std::string_view subnet);

// True when `text` is a node short id: exactly 8 bytes of 0-9 and a-f.
bool is_node_short_hex(std::string_view text);

// Adds this node's enrolment (in memory; the caller saves) and returns it.
// Refuses a node that is not a short id, an empty subnet, a key that is not
// non-empty lower-case hex (its length is left to verification) and a node
// and subnet already enrolled, whatever key the held record has: enrolments
// are never changed here. A refusal leaves the store unchanged.
std::expected<EnrollmentRecord, EnrollError> add_enrollment(EnrollStore& store, std::string_view pubkey_hex,
                                                            std::string_view node, std::string_view subnet,
                                                            std::string_view backend_kind,
                                                            std::uint64_t enrolled_at);

// The bytes of hexadecimal text, digits in either case; the empty text is no
// bytes. Errors: "odd-length hex", or the decoder's text naming the first
// character that is not a hex digit.
std::expected<enc::Bytes, enc::Error> decode_hex(std::string_view text);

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
