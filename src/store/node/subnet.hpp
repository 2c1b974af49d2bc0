// The subnet store: the subnets this node belongs to, one SubnetRecord each,
// in identity/subnet.json.
//
// This module holds the record, its document and the load, save and lookup
// operations. Loading never fails: a missing document is the empty store; an
// unreadable or unparsable one is set aside as "<name>.corrupt-<ms>" with one
// notice (so the next save cannot wipe what it held) and reads as empty.
// Saving writes the pretty document and replaces the file atomically. The
// store takes no lock; of two overlapping writers the later save wins. A
// SubnetStore is a snapshot its holder changes and saves. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.hpp"
#include "store/trust/access.hpp"

namespace kiv::subnet {

using Mode = access::Mode;

// A declaration of the subnet's posture seen but not yet adopted.
struct DeclaredSeen {
  Mode mode = Mode::Open;
  std::uint64_t seen_ms = 0;
  bool operator==(const DeclaredSeen&) const = default;
};

struct SubnetRecord {
  std::string name;
  std::string seed_hex;
  std::uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;
  std::optional<std::string> admin_seed_hex;
  std::optional<Mode> mode;
  std::optional<DeclaredSeen> declared_seen;
  std::optional<std::string> user;
  std::string created;
  bool hide_new_endpoints = false;
  bool operator==(const SubnetRecord&) const = default;
};

struct SubnetStore {
  std::vector<SubnetRecord> subnets;
  bool operator==(const SubnetStore&) const = default;
};

struct SubnetError {
  enum class Kind { AlreadyExists, NotFound, StoreIo, ReservedName };
  Kind kind = Kind::StoreIo;
  std::string value;  // the name, or the underlying error's text

  std::string text() const;
};

SubnetStore load_subnet_store();
SubnetStore load_subnet_store_from(const std::filesystem::path& path);
std::expected<void, SubnetError> save_subnet_store(const SubnetStore& store);
std::expected<void, SubnetError> save_subnet_store_to(const SubnetStore& store, const std::filesystem::path& path);

// The records in stored order.
const std::vector<SubnetRecord>& subnet_records_iter(const SubnetStore& store);
// The first record named exactly `name` (case-sensitive).
const SubnetRecord* find_subnet(const SubnetStore& store, std::string_view name);

}  // namespace kiv::subnet

template <>
struct kiv::rec::Record<kiv::subnet::DeclaredSeen> {
  using T = kiv::subnet::DeclaredSeen;
  static constexpr std::string_view name = "DeclaredSeen";
  static constexpr auto fields =
      std::tuple{rec::field("mode", &T::mode), rec::field("seen_ms", &T::seen_ms).or_default()};
};

template <>
struct kiv::rec::Record<kiv::subnet::SubnetRecord> {
  using T = kiv::subnet::SubnetRecord;
  static constexpr std::string_view name = "SubnetRecord";
  static constexpr auto fields = std::tuple{rec::field("name", &T::name),
                                            rec::field("seed_hex", &T::seed_hex),
                                            rec::field("epoch", &T::epoch),
                                            rec::field("prev_seed_hex", &T::prev_seed_hex),
                                            rec::field("admin_seed_hex", &T::admin_seed_hex),
                                            rec::field("mode", &T::mode),
                                            rec::field("declared_seen", &T::declared_seen),
                                            rec::field("user", &T::user),
                                            rec::field("created", &T::created),
                                            rec::field("hide_new_endpoints", &T::hide_new_endpoints).or_default()};
};

template <>
struct kiv::rec::Record<kiv::subnet::SubnetStore> {
  using T = kiv::subnet::SubnetStore;
  static constexpr std::string_view name = "SubnetStore";
  static constexpr auto fields = std::tuple{rec::field("subnets", &T::subnets).or_default()};
};
