#include "store/node/enroll.hpp"

#include <algorithm>
#include <utility>

#include "store/node/perch.hpp"
#include "store/mechanics/storedoc.hpp"

namespace kiv::enroll {

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string EnrollError::text() const {
  switch (kind) {
    case Kind::BadNode:
      return "the node half must be the node-key short hex (8 lowercase hex chars), got '" + value + "'";
    case Kind::NoSubnet: return "refusing an enrollment scoped to no subnet";
    case Kind::BadPubkey: return "the pubkey must be non-empty lowercase hex";
    case Kind::AlreadyEnrolled:
      return "this node x subnet is already enrolled (pubkey " + value +
             "); records are immutable in v1 — re-enrollment or revocation needs an operator ruling";
  }
  return value;
}

EnrollStore load_enroll_store_from(const std::filesystem::path& path) { return storedoc::load<EnrollStore>(path); }

EnrollStore load_enroll_store() { return load_enroll_store_from(perch::enrollments_path()); }

std::expected<void, Error> save_enroll_store_to(const EnrollStore& store, const std::filesystem::path& path) {
  return storedoc::save(store, path);
}

std::expected<void, Error> save_enroll_store(const EnrollStore& store) {
  return save_enroll_store_to(store, perch::enrollments_path());
}

const EnrollmentRecord* find_enrollment(const EnrollStore& store, std::string_view node, std::string_view subnet) {
  auto it = std::ranges::find_if(store.records,
                                 [&](const EnrollmentRecord& r) { return r.node == node && r.subnet == subnet; });
  return it == store.records.end() ? nullptr : &*it;
}

bool is_node_short_hex(std::string_view text) { return text.size() == 8 && std::ranges::all_of(text, is_lower_hex); }

std::expected<EnrollmentRecord, EnrollError> add_enrollment(EnrollStore& store, std::string_view pubkey_hex,
                                                            std::string_view node, std::string_view subnet,
                                                            std::string_view backend_kind,
                                                            std::uint64_t enrolled_at) {
  if (!is_node_short_hex(node)) return std::unexpected(EnrollError{EnrollError::Kind::BadNode, std::string(node)});
  if (subnet.empty()) return std::unexpected(EnrollError{EnrollError::Kind::NoSubnet, {}});
  if (pubkey_hex.empty() || !std::ranges::all_of(pubkey_hex, is_lower_hex))
    return std::unexpected(EnrollError{EnrollError::Kind::BadPubkey, {}});
  if (const EnrollmentRecord* held = find_enrollment(store, node, subnet))
    return std::unexpected(EnrollError{EnrollError::Kind::AlreadyEnrolled, held->pubkey_hex});
  EnrollmentRecord record{std::string(pubkey_hex), std::string(node), std::string(subnet), enrolled_at,
                          std::string(backend_kind)};
  insert_enrollment(store, record);
  return record;
}

std::expected<enc::Bytes, enc::Error> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(enc::Error{"odd-length hex"});
  return enc::hex_decode(text);
}

EnrollInsertOutcome insert_enrollment(EnrollStore& store, EnrollmentRecord record) {
  if (const EnrollmentRecord* held = find_enrollment(store, record.node, record.subnet)) {
    return *held == record ? EnrollInsertOutcome::Identical : EnrollInsertOutcome::Differs;
  }
  store.records.push_back(std::move(record));
  return EnrollInsertOutcome::Added;
}

}  // namespace kiv::enroll
