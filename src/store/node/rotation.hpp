// Pending seed rotations: the open rotation windows of the subnets this node
// revoked members from, one PendingRotation per subnet, in
// identity/rotation-pending.json.
//
// A revocation does not rotate a subnet's seeds at once: the first one opens
// a window, later ones in the window join it, and the window closes with one
// epoch bump that also adopts the admin seed parked here during the revoke.
// The revoke verb opens and joins windows (and closes them itself when
// forced); the brain's registry pump closes the due ones.
//
// Loading never fails: a missing document is the empty set; an unreadable or
// unparsable one is set aside as "<name>.corrupt-<ms>" with one notice (so the
// next save cannot wipe what it held) and reads as empty. The notice names the
// fault and where parsing stopped but quotes none of the document's values: a
// parked admin seed may be among them. Saving writes the pretty document and
// replaces the file atomically.
//
// The window operations change a RotationPending in memory only. A change
// meant to last goes through `update_rotation_pending_at`, which holds the
// document's lock file from its load to its save, so that the revoke verb and
// the pump never lose each other's windows. Seeds are secrets: no error text
// or notice of this module carries one. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.hpp"
#include "platform/error.hpp"
#include "store/node/subnet.hpp"

namespace kiv::rotation {

using Error = platform::Error;

struct PendingRotation {
  std::uint64_t deadline_ms = 0;              // only ever moves earlier
  std::vector<std::string> revokees;          // node identities, first revocation first, no repeats
  std::optional<std::string> pending_admin_hex;  // admin seed adopted at the close, once set it stays
  bool operator==(const PendingRotation&) const = default;
};

struct RotationPending {
  std::map<std::string, PendingRotation> subnets;  // by subnet name, byte-wise order
  bool operator==(const RotationPending&) const = default;
};

RotationPending load_rotation_pending();
RotationPending load_rotation_pending_from(const std::filesystem::path& path);
std::expected<void, Error> save_rotation_pending(const RotationPending& set);
std::expected<void, Error> save_rotation_pending_to(const RotationPending& set, const std::filesystem::path& path);

// One read-modify-write of the document at `path`, under its lock file: load,
// call `change`, and save when it returns true. True when the document was
// saved.
using RotationChange = std::function<bool(RotationPending&)>;
std::expected<bool, Error> update_rotation_pending_at(const std::filesystem::path& path, const RotationChange& change);
std::expected<bool, Error> update_rotation_pending(const RotationChange& change);

// Opens the subnet's window with `deadline_ms` or joins the open one: the
// deadline becomes the earlier of the two, and each identity not yet listed
// is appended in order.
void schedule_revocation(RotationPending& set, std::string_view subnet, const std::vector<std::string>& revokees,
                         std::uint64_t deadline_ms);
// Parks `admin_seed` in the subnet's window unless one is parked already (the
// first stays). True when the subnet has a window, taken or not; a subnet
// without one gets nothing and no window is made.
bool stage_pending_admin_seed(RotationPending& set, std::string_view subnet, const subnet::Seed& admin_seed);
// Closes the subnet's window; true when there was one.
bool take_pending_rotation(RotationPending& set, std::string_view subnet);

// The parked admin seed; none without a window, with nothing parked, or when
// the parked text is not a seed (the rotation then keeps the old admin seed).
std::optional<subnet::Seed> pending_admin_seed(const RotationPending& set, std::string_view subnet);
// The subnets whose deadline is at or before `now_ms`, in name order.
std::vector<std::string> due_subnets(const RotationPending& set, std::uint64_t now_ms);

}  // namespace kiv::rotation

template <>
struct kiv::rec::Record<kiv::rotation::PendingRotation> {
  using T = kiv::rotation::PendingRotation;
  static constexpr std::string_view name = "PendingRotation";
  static constexpr auto fields = std::tuple{rec::field("deadline_ms", &T::deadline_ms),
                                            rec::field("revokees", &T::revokees),
                                            rec::field("pending_admin_hex", &T::pending_admin_hex)};
};

template <>
struct kiv::rec::Record<kiv::rotation::RotationPending> {
  using T = kiv::rotation::RotationPending;
  static constexpr std::string_view name = "RotationPending";
  static constexpr auto fields = std::tuple{rec::field("subnets", &T::subnets).or_default()};
};
