#include "store/trust/contacts.hpp"

#include <algorithm>

#include "base/record.hpp"
#include "store/trust/access_file.hpp"
#include "store/node/perch.hpp"

namespace kiv::rec {

using kiv::contacts::ContactDirection;
using kiv::contacts::ContactLedger;
using kiv::contacts::ContactRow;

template <>
struct Enum<ContactDirection> {
  static constexpr std::array words = {std::pair{ContactDirection::Inbound, std::string_view{"inbound"}},
                                       std::pair{ContactDirection::Outbound, std::string_view{"outbound"}}};
};
template <>
struct Record<ContactRow> {
  static constexpr std::string_view name = "ContactRow";
  static constexpr auto fields =
      std::tuple{field("direction", &ContactRow::direction), field("endpoint", &ContactRow::endpoint),
                 field("node", &ContactRow::node), field("last_seen_ms", &ContactRow::last_seen_ms)};
};
template <>
struct Record<ContactLedger> {
  static constexpr std::string_view name = "ContactLedger";
  static constexpr auto fields = std::tuple{field("rows", &ContactLedger::rows).or_default()};
};

}  // namespace kiv::rec

namespace kiv::contacts {
namespace {

namespace fs = std::filesystem;

std::uint64_t age(std::uint64_t now, std::uint64_t ts) { return ts > now ? 0 : now - ts; }

std::expected<ContactLedger, std::string> parse(std::string_view text) {
  auto ledger = rec::read<ContactLedger>(text);
  if (!ledger) return std::unexpected(ledger.error().text());
  return std::move(*ledger);
}

}  // namespace

void touch_contact(ContactLedger& ledger, ContactDirection direction, std::string_view endpoint,
                   std::string_view node, std::uint64_t now) {
  auto& rows = ledger.rows;
  std::erase_if(rows, [&](const ContactRow& r) { return age(now, r.last_seen_ms) > kContactWindowMs; });
  auto it = std::ranges::find_if(
      rows, [&](const ContactRow& r) { return r.direction == direction && r.endpoint == endpoint && r.node == node; });
  if (it != rows.end()) it->last_seen_ms = now;
  else rows.push_back({direction, std::string(endpoint), std::string(node), now});
  if (rows.size() > kMaxContactRows) {
    std::ranges::stable_sort(rows, {}, &ContactRow::last_seen_ms);
    rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(kMaxContactRows));
  }
}

std::vector<ContactRow> recent_contacts(const ContactLedger& ledger, std::uint64_t now) {
  std::vector<ContactRow> out;
  std::ranges::copy_if(ledger.rows, std::back_inserter(out),
                       [&](const ContactRow& r) { return age(now, r.last_seen_ms) <= kContactWindowMs; });
  return out;
}

fs::path contacts_path() { return perch::contacts_path(); }

ContactLedger load_contact_ledger_from(const fs::path& path) { return access::load_ledger(path, &parse); }
ContactLedger load_contact_ledger() { return load_contact_ledger_from(contacts_path()); }

std::expected<void, Error> save_contact_ledger_to(const ContactLedger& ledger, const fs::path& path) {
  if (auto written = access::replace_document(path, rec::write_compact(ledger)); !written)
    return std::unexpected(Error{written.error()});
  return {};
}

std::expected<void, Error> save_contact_ledger(const ContactLedger& ledger) {
  return save_contact_ledger_to(ledger, contacts_path());
}

void note_contact_at(const fs::path& path, ContactDirection direction, std::string_view endpoint,
                     std::string_view node, std::uint64_t now) {
  auto lock = access::lock_document(path);
  if (!lock) return;
  auto ledger = load_contact_ledger_from(path);
  touch_contact(ledger, direction, endpoint, node, now);
  (void)save_contact_ledger_to(ledger, path);
}

void note_contact(ContactDirection direction, std::string_view endpoint, std::string_view node, std::uint64_t now) {
  note_contact_at(contacts_path(), direction, endpoint, node, now);
}

}  // namespace kiv::contacts
