// The contact ledger: which remote endpoints this node exchanged messages
// with in the last two weeks, and when it last did. `contacts.json` in the
// `trust` directory under the home's `identity`. Bookkeeping only: no access
// decision reads it.
//
// A missing file reads as an empty ledger. An unreadable or unparsable file
// also reads as empty, after it was moved aside as "contacts.json.corrupt-<ms>"
// with one notice, so that the next save does not wipe what it held. Notes run
// under the ledger's lock file from load to save. Stateless between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::contacts {

inline constexpr std::uint64_t kContactWindowMs = 1'209'600'000;  // 14 days
inline constexpr std::size_t kMaxContactRows = 512;

enum class ContactDirection : std::uint8_t { Inbound, Outbound };

struct ContactRow {
  ContactDirection direction = ContactDirection::Inbound;
  std::string endpoint;
  std::string node;
  std::uint64_t last_seen_ms = 0;
  bool operator==(const ContactRow&) const = default;
};

struct ContactLedger {
  std::vector<ContactRow> rows;
  bool operator==(const ContactLedger&) const = default;
};

// A failed save; `text()` is the reason.
struct Error {
  std::string message;
  std::string text() const { return message; }
};

// Prunes rows older than 14 days, then refreshes or appends the row of the
// contact, then keeps the 512 most recent rows.
void touch_contact(ContactLedger& ledger, ContactDirection direction, std::string_view endpoint,
                   std::string_view node, std::uint64_t now);
// The rows younger than 14 days, in stored order.
std::vector<ContactRow> recent_contacts(const ContactLedger& ledger, std::uint64_t now);

std::filesystem::path contacts_path();
ContactLedger load_contact_ledger_from(const std::filesystem::path& path);
ContactLedger load_contact_ledger();
std::expected<void, Error> save_contact_ledger_to(const ContactLedger& ledger, const std::filesystem::path& path);
std::expected<void, Error> save_contact_ledger(const ContactLedger& ledger);

// Load, touch and save under the lock; every failure is ignored.
void note_contact_at(const std::filesystem::path& path, ContactDirection direction, std::string_view endpoint,
                     std::string_view node, std::uint64_t now);
void note_contact(ContactDirection direction, std::string_view endpoint, std::string_view node, std::uint64_t now);

}  // namespace kiv::contacts
