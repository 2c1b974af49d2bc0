// The `--json` view records of the endpoint verbs: `endpoint list` (also the
// bare `endpoint`), `endpoint description show`, `endpoint role show`,
// `endpoint monic list|clone`, `endpoint trust-warning show` and the listing
// form of `endpoint access`, plus `LocalPerchJson`, which `node status` shares,
// and the batch input record `MonicSpecJson` of `endpoint monic add --batch`.
// Each record is declared once through the record layer: keys in the written
// order; a value that can be missing is written as null (`.null_when_none()`)
// or left out (a plain optional), fixed key by key. Empty lists are written as
// []. Plain data, shareable between threads as const.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.hpp"
#include "cli/views/embedded.hpp"

namespace kiv::cli {

// The calling session's own endpoint, pinned on top of the listing.
struct SelfPinJson {
  std::string id;
  std::optional<std::string> status;
  std::optional<bool> ready;  // unknown without a local row
  std::optional<bool> alive;
  bool unbound = false;
  std::optional<std::string> description;
  std::optional<std::string> psyche_host_error;
  std::optional<std::string> psyche_role_absent;
  std::optional<std::string> translation_fault;
  std::optional<std::string> host_error;
  std::optional<std::string> drop_dir;
};

// One endpoint of a subnet group.
struct EndpointRowJson {
  std::string id;
  std::string node;
  std::optional<std::string> node_label;
  std::string status;
  std::optional<std::string> resources;
  std::optional<std::string> endpoint_type;
  std::optional<std::string> project;
};

struct SubnetGroupJson {
  std::string name;
  std::vector<EndpointRowJson> endpoints;
};

// One perch of this node (also the rows of `node status --json`).
struct LocalPerchJson {
  std::string id;
  std::string state;
  std::optional<std::string> address;
  bool ready = false;
  bool alive = false;
  bool unbound = false;
  std::optional<std::string> project;
  std::optional<std::string> activity;
  std::optional<std::string> host_error;
  std::optional<std::string> drop_dir;
};

// An endpoint this node knows but no shared subnet lists.
struct UnlistedRowJson {
  std::string id;
  std::optional<std::string> node;
  std::string provenance;
  std::string state;
  std::string evidence;
  std::optional<std::string> presence;  // none: the presence was not asked
};

// `endpoint list --json`.
struct EndpointListJson {
  std::optional<SelfPinJson> self;  // none: the session resolves to no endpoint
  std::vector<SubnetGroupJson> subnets;
  std::vector<LocalPerchJson> local;
  std::vector<UnlistedRowJson> unlisted;
};

// `endpoint description show --json`.
struct DescriptionJson {
  std::string id;
  std::optional<std::string> description;
};

// `endpoint role show --json`.
struct RoleJson {
  std::string id;
  std::optional<std::string> role;
};

// One stored monic. An unreadable one carries its id, `unreadable` true and
// null for every other value.
struct MonicRowJson {
  std::string id;
  std::optional<std::vector<Embedded>> triggers;  // each a `Trigger`
  std::optional<std::string> text;
  std::optional<std::string> origin;
  std::optional<std::uint64_t> set_ms;
  bool unreadable = false;
};

// `endpoint monic list --json`.
struct MonicListJson {
  std::string owner;
  std::vector<MonicRowJson> monics;
};

// `endpoint monic clone --json`.
struct MonicCloneJson {
  std::string from;
  std::string to;
  std::vector<std::string> copied;
  std::vector<std::string> kept_existing;
};

// `endpoint trust-warning show --json`.
struct TrustWarningJson {
  std::string owner;
  bool overridden = false;
  std::string advisory;
  std::string sample;
};

// One endpoint's access tier in the listing form of `endpoint access`.
struct AccessTargetJson {
  std::string endpoint;
  bool locked = false;
  std::vector<std::string> open_by_surface_default;
  std::vector<Embedded> entities;  // each a `RosterItem`
};

// `endpoint access --json` (the listing form).
struct AccessRosterJson {
  std::vector<AccessTargetJson> targets;
};

// One monic of the `endpoint monic add --batch` input, read as an object
// (unknown keys skipped, a key given twice refused) or as the array
// [id, triggers, text]; an absent `triggers` reads as no triggers.
struct MonicSpecJson {
  std::string id;
  std::vector<Embedded> triggers;  // each a `Trigger`
  std::string text;
};

}  // namespace kiv::cli

template <>
struct kiv::rec::Record<kiv::cli::SelfPinJson> {
  using T = kiv::cli::SelfPinJson;
  static constexpr std::string_view name = "SelfPinJson";
  static constexpr auto fields = std::tuple{
      rec::field("id", &T::id),
      rec::field("status", &T::status).null_when_none(),
      rec::field("ready", &T::ready).null_when_none(),
      rec::field("alive", &T::alive).null_when_none(),
      rec::field("unbound", &T::unbound),
      rec::field("description", &T::description).null_when_none(),
      rec::field("psyche_host_error", &T::psyche_host_error).null_when_none(),
      rec::field("psyche_role_absent", &T::psyche_role_absent),
      rec::field("translation_fault", &T::translation_fault),
      rec::field("host_error", &T::host_error),
      rec::field("drop_dir", &T::drop_dir)};
};

template <>
struct kiv::rec::Record<kiv::cli::EndpointRowJson> {
  using T = kiv::cli::EndpointRowJson;
  static constexpr std::string_view name = "EndpointRowJson";
  static constexpr auto fields = std::tuple{
      rec::field("id", &T::id),
      rec::field("node", &T::node),
      rec::field("node_label", &T::node_label).null_when_none(),
      rec::field("status", &T::status),
      rec::field("resources", &T::resources).null_when_none(),
      rec::field("endpoint_type", &T::endpoint_type),
      rec::field("project", &T::project)};
};

template <>
struct kiv::rec::Record<kiv::cli::SubnetGroupJson> {
  using T = kiv::cli::SubnetGroupJson;
  static constexpr std::string_view name = "SubnetGroupJson";
  static constexpr auto fields = std::tuple{rec::field("name", &T::name), rec::field("endpoints", &T::endpoints)};
};

template <>
struct kiv::rec::Record<kiv::cli::LocalPerchJson> {
  using T = kiv::cli::LocalPerchJson;
  static constexpr std::string_view name = "LocalPerchJson";
  static constexpr auto fields = std::tuple{
      rec::field("id", &T::id),
      rec::field("state", &T::state),
      rec::field("address", &T::address).null_when_none(),
      rec::field("ready", &T::ready),
      rec::field("alive", &T::alive),
      rec::field("unbound", &T::unbound),
      rec::field("project", &T::project),
      rec::field("activity", &T::activity),
      rec::field("host_error", &T::host_error),
      rec::field("drop_dir", &T::drop_dir)};
};

template <>
struct kiv::rec::Record<kiv::cli::UnlistedRowJson> {
  using T = kiv::cli::UnlistedRowJson;
  static constexpr std::string_view name = "UnlistedRowJson";
  static constexpr auto fields = std::tuple{
      rec::field("id", &T::id),
      rec::field("node", &T::node).null_when_none(),
      rec::field("provenance", &T::provenance),
      rec::field("state", &T::state),
      rec::field("evidence", &T::evidence),
      rec::field("presence", &T::presence).null_when_none()};
};

template <>
struct kiv::rec::Record<kiv::cli::EndpointListJson> {
  using T = kiv::cli::EndpointListJson;
  static constexpr std::string_view name = "EndpointListJson";
  static constexpr auto fields = std::tuple{
      rec::field("self", &T::self).null_when_none(), rec::field("subnets", &T::subnets),
      rec::field("local", &T::local), rec::field("unlisted", &T::unlisted)};
};

template <>
struct kiv::rec::Record<kiv::cli::DescriptionJson> {
  using T = kiv::cli::DescriptionJson;
  static constexpr std::string_view name = "DescriptionJson";
  static constexpr auto fields =
      std::tuple{rec::field("id", &T::id), rec::field("description", &T::description).null_when_none()};
};

template <>
struct kiv::rec::Record<kiv::cli::RoleJson> {
  using T = kiv::cli::RoleJson;
  static constexpr std::string_view name = "RoleJson";
  static constexpr auto fields = std::tuple{rec::field("id", &T::id), rec::field("role", &T::role).null_when_none()};
};

template <>
struct kiv::rec::Record<kiv::cli::MonicRowJson> {
  using T = kiv::cli::MonicRowJson;
  static constexpr std::string_view name = "MonicRowJson";
  static constexpr auto fields = std::tuple{
      rec::field("id", &T::id),
      rec::field("triggers", &T::triggers).null_when_none(),
      rec::field("text", &T::text).null_when_none(),
      rec::field("origin", &T::origin).null_when_none(),
      rec::field("set_ms", &T::set_ms).null_when_none(),
      rec::field("unreadable", &T::unreadable)};
};

template <>
struct kiv::rec::Record<kiv::cli::MonicListJson> {
  using T = kiv::cli::MonicListJson;
  static constexpr std::string_view name = "MonicListJson";
  static constexpr auto fields = std::tuple{rec::field("owner", &T::owner), rec::field("monics", &T::monics)};
};

template <>
struct kiv::rec::Record<kiv::cli::MonicCloneJson> {
  using T = kiv::cli::MonicCloneJson;
  static constexpr std::string_view name = "MonicCloneJson";
  static constexpr auto fields = std::tuple{rec::field("from", &T::from), rec::field("to", &T::to),
                                            rec::field("copied", &T::copied),
                                            rec::field("kept_existing", &T::kept_existing)};
};

template <>
struct kiv::rec::Record<kiv::cli::TrustWarningJson> {
  using T = kiv::cli::TrustWarningJson;
  static constexpr std::string_view name = "TrustWarningJson";
  static constexpr auto fields = std::tuple{rec::field("owner", &T::owner), rec::field("overridden", &T::overridden),
                                            rec::field("advisory", &T::advisory), rec::field("sample", &T::sample)};
};

template <>
struct kiv::rec::Record<kiv::cli::AccessTargetJson> {
  using T = kiv::cli::AccessTargetJson;
  static constexpr std::string_view name = "AccessTargetJson";
  static constexpr auto fields = std::tuple{
      rec::field("endpoint", &T::endpoint), rec::field("locked", &T::locked),
      rec::field("open_by_surface_default", &T::open_by_surface_default), rec::field("entities", &T::entities)};
};

template <>
struct kiv::rec::Record<kiv::cli::AccessRosterJson> {
  using T = kiv::cli::AccessRosterJson;
  static constexpr std::string_view name = "AccessRosterJson";
  static constexpr auto fields = std::tuple{rec::field("targets", &T::targets)};
};

template <>
struct kiv::rec::Record<kiv::cli::MonicSpecJson> {
  using T = kiv::cli::MonicSpecJson;
  static constexpr std::string_view name = "MonicSpecJson";
  static constexpr auto fields = std::tuple{rec::field("id", &T::id),
                                            rec::field("triggers", &T::triggers).or_default(),
                                            rec::field("text", &T::text)};
};
