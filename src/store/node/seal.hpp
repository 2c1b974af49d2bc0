// The seal store: the seals this node minted or received from its subnet
// peers, one document, identity/trust/seals.json.
//
// A seal binds a short token to the SHA-256 of some content, the fully
// qualified address of the endpoint that minted it (subnet:endpoint@node), the
// minting time and the ceremony that approved it. Records are only appended,
// in the order they came; insertion keeps a token at most once and never
// replaces a held seal. This module holds the record, its document, load and
// save, lookup, the token's form, the content hash, the text an authenticator
// signs, minting, insertion and the minter's address.
//
// Loading never fails: a missing document is the empty store; an unreadable
// or unparsable one is set aside with a notice and reads as empty. Saving
// writes the pretty document and replaces the file atomically. Loading and
// saving take no lock: every writer of this store and of the enrolment store
// holds `lock_seal_stores` (and, inside the daemon, its ceremony lock) from
// load to save, so no process loses another's change. A SealStore is a
// snapshot its holder changes and saves. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.hpp"
#include "platform/error.hpp"
#include "platform/flock.hpp"
#include "proto/addr.hpp"

namespace kiv::seal {

using Error = platform::Error;

struct SealRecord {
  std::string token;         // 10 characters of "23456789abcdefghjkmnpqrstvwxyz" when minted here
  std::string content_hash;  // SHA-256 of the content, 64 lower-case hex digits
  std::string minter;        // subnet:endpoint@node, exactly as the minting caller gave it
  std::uint64_t minted_at = 0;               // ms since the Unix epoch
  std::string ceremony_kind;                 // "totp" or "fido2"
  std::optional<std::string> signature_hex;  // "fido2" seals only
  bool operator==(const SealRecord&) const = default;
};

struct SealStore {
  std::vector<SealRecord> records;
  bool operator==(const SealStore&) const = default;
};

enum class SealInsertOutcome { Added, Identical, Differs };

// The refusal of a mint.
struct SealError {
  enum class Kind { EmptyContent, BadMinter };
  Kind kind = Kind::EmptyContent;
  std::string reason;  // BadMinter: the address parser's text, or "a qualifier is missing"

  std::string text() const;
};

// The 30 characters of a token: digits 2-9 and the lower-case letters
// without i, l, o and u, so that a quoted token cannot be misread.
inline constexpr std::string_view kSealTokenAlphabet = "23456789abcdefghjkmnpqrstvwxyz";
inline constexpr std::size_t kSealTokenLength = 10;

SealStore load_seal_store();
SealStore load_seal_store_from(const std::filesystem::path& path);
std::expected<void, Error> save_seal_store(const SealStore& store);
std::expected<void, Error> save_seal_store_to(const SealStore& store, const std::filesystem::path& path);

// Waits for the lock that guards the read-modify-write of seals.json and
// enrollments.json across the processes of the home: "seals.json.lock" in the
// trust directory (created 0700 when missing). Dropping it releases the lock.
std::expected<flock::LockFile, Error> lock_seal_stores();

// The first record holding exactly `token`, or nullptr. The pointer lives
// until the store changes.
const SealRecord* find_seal(const SealStore& store, std::string_view token);

// True when `text` could be a cited token: 8 to 10 bytes, each of the token
// alphabet. Minted tokens always have 10.
bool is_seal_token(std::string_view text);

// The SHA-256 of exactly `content`, as 64 lower-case hex digits.
std::string content_hash_hex(std::string_view content);

// The text a platform authenticator signs for a seal, and that every holder
// rebuilds from the record to check it: four lines, each ended by a line feed
// - the seal signing label, the content hash, the minter and the time in
// decimal.
std::string fido2_payload(std::string_view content_hash, std::string_view minter, std::uint64_t minted_at);

// A fresh token of 10 alphabet characters from the secure random source.
std::string new_seal_token();

// Mints a seal of `content` into `store` (in memory; the caller saves) with a
// token the store does not hold yet, and returns it. Refuses empty content and
// a minter that is not a fully qualified subnet:endpoint@node; a refusal leaves
// the store unchanged. The minter is kept as given.
std::expected<SealRecord, SealError> mint_seal_record(SealStore& store, std::string_view content,
                                                      std::string_view minter, std::string_view ceremony_kind,
                                                      std::uint64_t minted_at,
                                                      std::optional<std::string> signature_hex);
// A seal without a signature (a one-time-code ceremony: kind "totp").
std::expected<SealRecord, SealError> mint_seal(SealStore& store, std::string_view content, std::string_view minter,
                                               std::string_view ceremony_kind, std::uint64_t minted_at);
// A seal of kind "fido2" carrying the authenticator's signature; `minted_at`
// is the time in the payload it signed.
std::expected<SealRecord, SealError> mint_fido2_seal(SealStore& store, std::string_view content,
                                                     std::string_view minter, std::uint64_t minted_at,
                                                     std::string signature_hex);

// Appends `record` unless its token is held: Identical when the held record
// equals it, Differs when it does not (the held one stays). The record is
// stored as offered, unchecked.
SealInsertOutcome insert_seal(SealStore& store, SealRecord record);

// The record's minter parsed as an address; none when it does not parse.
std::optional<addr::Address> seal_minter_address(const SealRecord& record);
// The subnet the seal belongs to: its minter's subnet qualifier; none when the
// minter does not parse or has no subnet qualifier.
std::optional<std::string> seal_minter_subnet(const SealRecord& record);

}  // namespace kiv::seal

template <>
struct kiv::rec::Record<kiv::seal::SealRecord> {
  using T = kiv::seal::SealRecord;
  static constexpr std::string_view name = "SealRecord";
  static constexpr auto fields = std::tuple{rec::field("token", &T::token),
                                            rec::field("content_hash", &T::content_hash),
                                            rec::field("minter", &T::minter),
                                            rec::field("minted_at", &T::minted_at),
                                            rec::field("ceremony_kind", &T::ceremony_kind),
                                            rec::field("signature_hex", &T::signature_hex)};
};

template <>
struct kiv::rec::Record<kiv::seal::SealStore> {
  using T = kiv::seal::SealStore;
  static constexpr std::string_view name = "SealStore";
  static constexpr auto fields = std::tuple{rec::field("records", &T::records).or_default()};
};
