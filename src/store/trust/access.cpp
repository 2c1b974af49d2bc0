#include "store/trust/access.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/record.hpp"
#include "proto/emit.hpp"
#include "store/trust/access_chain.hpp"
#include "store/trust/access_file.hpp"
#include "store/trust/access_write.hpp"
#include "store/mechanics/docfile.hpp"
#include "store/node/perch.hpp"

namespace kiv::access {
namespace {

namespace fs = std::filesystem;

// The JSON form of the records that hold a subject: a subject is an object
// tagged by `kind` with the variant's one key, which the record layer has no
// declaration for, so these mirrors carry it as a raw value.
struct RuleDoc {
  json::Value subject;
  std::vector<std::string> surfaces;
  OriginQualifier origin = OriginQualifier::Any;
  Provenance provenance = Provenance::Manual;
  RuleDecision decision = RuleDecision::Allow;
  bool operator==(const RuleDoc& o) const {
    return json::to_ordered(subject) == json::to_ordered(o.subject) && surfaces == o.surfaces && origin == o.origin &&
           provenance == o.provenance && decision == o.decision;
  }
};

struct EndpointAclDoc {
  std::string endpoint;
  std::vector<RuleDoc> rules;
  Modes modes;
  bool operator==(const EndpointAclDoc&) const = default;
};

struct NodeAclDoc {
  std::vector<RuleDoc> rules;
  Modes modes;
  bool operator==(const NodeAclDoc&) const = default;
};

struct StoreDoc {
  std::uint32_t version = 0;
  std::vector<EndpointAclDoc> endpoints;
  NodeAclDoc node;
  std::vector<CapturedSubnetModes> captured_subnets;
  std::vector<AccessEntry> entries;
  std::optional<bool> endpoints_can_grant_nodes;
};

}  // namespace
}  // namespace kiv::access

namespace kiv::rec {

using namespace kiv::access;

template <>
struct Enum<RuleDecision> {
  static constexpr std::array words = {std::pair{RuleDecision::Allow, std::string_view{"allow"}},
                                       std::pair{RuleDecision::Deny, std::string_view{"deny"}}};
};
template <>
struct Enum<OriginQualifier> {
  static constexpr std::array words = {std::pair{OriginQualifier::Any, std::string_view{"any"}},
                                       std::pair{OriginQualifier::User, std::string_view{"user"}},
                                       std::pair{OriginQualifier::Agent, std::string_view{"agent"}}};
};
template <>
struct Enum<Provenance> {
  static constexpr std::array words = {std::pair{Provenance::Manual, std::string_view{"manual"}},
                                       std::pair{Provenance::KnockApprove, std::string_view{"knock-approve"}},
                                       std::pair{Provenance::CodeRedeem, std::string_view{"code-redeem"}}};
};

template <>
struct Record<Modes> {
  static constexpr std::string_view name = "Modes";
  static constexpr auto fields = std::tuple{field("all", &Modes::all),
                                            field("per_surface", &Modes::per_surface).or_default().skip_if_default()};
};
template <>
struct Record<CapturedSubnetModes> {
  static constexpr std::string_view name = "CapturedSubnetModes";
  static constexpr auto fields = std::tuple{field("subnet", &CapturedSubnetModes::subnet),
                                            field("modes", &CapturedSubnetModes::modes).or_default().skip_if_default()};
};
template <>
struct Record<AccessEntry> {
  static constexpr std::string_view name = "AccessEntry";
  static constexpr auto fields =
      std::tuple{field("endpoint", &AccessEntry::endpoint), field("nodes", &AccessEntry::nodes).or_default()};
};
template <>
struct Record<RuleDoc> {
  static constexpr std::string_view name = "AccessRule";
  static constexpr auto fields = std::tuple{field("subject", &RuleDoc::subject),
                                            field("surfaces", &RuleDoc::surfaces).or_default().skip_if_default(),
                                            field("origin", &RuleDoc::origin).or_default().skip_if_default(),
                                            field("provenance", &RuleDoc::provenance).or_default().skip_if_default(),
                                            field("decision", &RuleDoc::decision)};
};
template <>
struct Record<EndpointAclDoc> {
  static constexpr std::string_view name = "EndpointAcl";
  static constexpr auto fields = std::tuple{field("endpoint", &EndpointAclDoc::endpoint),
                                            field("rules", &EndpointAclDoc::rules).or_default().skip_if_default(),
                                            field("modes", &EndpointAclDoc::modes).or_default().skip_if_default()};
};
template <>
struct Record<NodeAclDoc> {
  static constexpr std::string_view name = "NodeAcl";
  static constexpr auto fields = std::tuple{field("rules", &NodeAclDoc::rules).or_default().skip_if_default(),
                                            field("modes", &NodeAclDoc::modes).or_default().skip_if_default()};
};
template <>
struct Record<StoreDoc> {
  static constexpr std::string_view name = "AccessStore";
  static constexpr auto fields =
      std::tuple{field("version", &StoreDoc::version).or_default(),
                 field("endpoints", &StoreDoc::endpoints).or_default().skip_if_default(),
                 field("node", &StoreDoc::node).or_default().skip_if_default(),
                 field("captured_subnets", &StoreDoc::captured_subnets).or_default().skip_if_default(),
                 field("entries", &StoreDoc::entries).or_default().skip_if_default(),
                 field("endpoints_can_grant_nodes", &StoreDoc::endpoints_can_grant_nodes)};
  // Only an object is a store: `[]` would otherwise read as an empty one and
  // open everything without a word.
  static constexpr Policy policy{.array_form = false};
};

}  // namespace kiv::rec

namespace kiv::access {
namespace {

struct SubjectForm {
  SubjectKind kind;
  std::string_view tag;
  std::string_view key;
};
constexpr std::array<SubjectForm, 3> kSubjectForms{{{SubjectKind::SenderEndpoint, "sender-endpoint", "id"},
                                                    {SubjectKind::Node, "node", "node"},
                                                    {SubjectKind::SubnetWildcard, "subnet-wildcard", "subnet"}}};

// The one member named `key` of a subject object; a second one is an error.
std::expected<const json::Value*, std::string> member(const json::Object& obj, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& m : obj) {
    if (m.key != key) continue;
    if (found) return std::unexpected(fmt::format("duplicate field `{}`", key));
    found = &m.value;
  }
  return found;
}

std::expected<Subject, std::string> subject_from(const json::Value& v) {
  const auto* obj = v.get<json::Object>();
  if (!obj) return std::unexpected("invalid type: expected internally tagged enum Subject");
  auto tag = member(*obj, "kind");
  if (!tag) return std::unexpected(tag.error());
  if (!*tag) return std::unexpected("missing field `kind`");
  const auto* word = (*tag)->get<std::string>();
  auto form = std::ranges::find_if(kSubjectForms, [&](const SubjectForm& f) { return word && f.tag == *word; });
  if (form == kSubjectForms.end())
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of `sender-endpoint`, `node`, "
                                       "`subnet-wildcard`",
                                       word ? *word : std::string("?")));
  auto value = member(*obj, form->key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected(fmt::format("missing field `{}`", form->key));
  const auto* text = (*value)->get<std::string>();
  if (!text) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", form->key));
  return Subject{form->kind, *text};
}

json::Value subject_doc(const Subject& s) {
  const auto& form = kSubjectForms[static_cast<std::size_t>(s.kind)];
  return json::Object{{"kind", {}, json::Value(std::string(form.tag))}, {std::string(form.key), {}, json::Value(s.value)}};
}

std::expected<std::vector<AccessRule>, std::string> rules_from(const std::vector<RuleDoc>& docs) {
  std::vector<AccessRule> out;
  for (const auto& d : docs) {
    auto subject = subject_from(d.subject);
    if (!subject) return std::unexpected(subject.error());
    out.push_back({std::move(*subject), d.surfaces, d.origin, d.provenance, d.decision});
  }
  return out;
}

std::vector<RuleDoc> rule_docs(const std::vector<AccessRule>& rules) {
  std::vector<RuleDoc> out;
  for (const auto& r : rules) out.push_back({subject_doc(r.subject), r.surfaces, r.origin, r.provenance, r.decision});
  return out;
}

constexpr std::string_view kMintedLine =
    "ACCESS_STORE_MINTED {} \u2014 no access store was present at first load in this process, so an EMPTY baseline "
    "was written (everything open that the chain leaves open). If this node had access rules, they are GONE: the "
    "store was removed while the daemon was down, and this mint replaced it. Re-apply them (`kiv endpoint access "
    "...`); a restart cannot tell a wipe from a first boot.";

Error unreadable(const fs::path& path, std::string message) {
  return Error{Error::Kind::Unreadable, path.string(), std::move(message)};
}
Error io_error(std::string message) { return Error{Error::Kind::Io, {}, std::move(message)}; }

// Whether the folder that holds the store's own folder (the identity folder
// under the home) is absent, asked just before a mint: the mint then makes it,
// which proves that no store was there to lose. Anything less (an identity
// folder another process made, or one this process made earlier and others
// have written into since) cannot tell a first boot from a wipe.
bool identity_folder_absent(const fs::path& path) {
  const fs::path identity = path.parent_path().parent_path();
  if (identity.empty()) return false;
  std::error_code ec;
  return !fs::exists(identity, ec) && !ec;
}

}  // namespace

std::string Error::text() const {
  if (kind == Kind::Io) return message;
  return fmt::format("access store unreadable at {}: {}", path, message);
}

std::string_view mode_word(Mode m) { return rec::word(m); }
std::string_view provenance_str(Provenance p) { return rec::word(p); }

AccessStore empty_access_store() { return AccessStore{}; }

std::string serialize_access_store(const AccessStore& store) {
  StoreDoc doc;
  doc.version = 2;
  for (const auto& acl : store.endpoints) doc.endpoints.push_back({acl.endpoint, rule_docs(acl.rules), acl.modes});
  doc.node = {rule_docs(store.node.rules), store.node.modes};
  doc.captured_subnets = store.captured_subnets;
  doc.entries = store.entries;
  doc.endpoints_can_grant_nodes = store.endpoints_can_grant_nodes;
  return rec::write_pretty(doc);
}

std::expected<AccessStore, std::string> parse_access_store(std::string_view text) {
  auto doc = rec::read<StoreDoc>(text);
  if (!doc) return std::unexpected(doc.error().text());
  AccessStore store;
  store.version = doc->version;
  for (auto& acl : doc->endpoints) {
    auto rules = rules_from(acl.rules);
    if (!rules) return std::unexpected(rules.error());
    store.endpoints.push_back({std::move(acl.endpoint), std::move(*rules), std::move(acl.modes)});
  }
  auto node_rules = rules_from(doc->node.rules);
  if (!node_rules) return std::unexpected(node_rules.error());
  store.node = {std::move(*node_rules), std::move(doc->node.modes)};
  store.captured_subnets = std::move(doc->captured_subnets);
  store.entries = std::move(doc->entries);
  store.endpoints_can_grant_nodes = doc->endpoints_can_grant_nodes;
  return store;
}

void migrate_legacy_entries(AccessStore& store) {
  auto entries = std::exchange(store.entries, {});
  for (const auto& entry : entries) {
    auto& acl = ensure_endpoint_acl(store, entry.endpoint);
    for (const auto& node : entry.nodes) {
      const bool allowed = std::ranges::any_of(acl.rules, [&](const AccessRule& r) {
        return r.subject.kind == SubjectKind::Node && r.subject.value == node && r.decision == RuleDecision::Allow;
      });
      if (!allowed)
        acl.rules.push_back({{SubjectKind::Node, node}, {}, OriginQualifier::Any, Provenance::Manual, RuleDecision::Allow});
    }
    acl.modes.all = Mode::Closed;
  }
  store.version = 2;
}

std::expected<AccessStore, Error> mint_baseline_store(const fs::path& path) {
  // The paths this process minted: a second disappearance is a wipe, not a first boot.
  static std::mutex minted_mu;
  static std::set<fs::path> minted;  // guarded by minted_mu
  std::lock_guard lock(minted_mu);
  if (minted.contains(path))
    return std::unexpected(unreadable(path, "store was minted by this process and has since gone missing"));
  // A first boot has lost nothing: the warning is kept for a store that may have existed.
  const bool first_boot = identity_folder_absent(path);
  auto fresh = empty_access_store();
  if (auto saved = save_access_store_to(fresh, path); !saved)
    return std::unexpected(unreadable(path, "could not mint the baseline store: " + saved.error().text()));
  minted.insert(path);
  if (!first_boot) emit::emit_line(fmt::format(fmt::runtime(kMintedLine), path.string()));
  return fresh;
}

fs::path access_path() { return perch::access_path(); }

std::expected<AccessStore, Error> load_access_store_from(const fs::path& path) {
  auto text = docfile::read_text(path);
  if (!text) {
    switch (text.error().fail) {
      case docfile::TextFail::NotFound: return mint_baseline_store(path);
      case docfile::TextFail::NotUtf8: return std::unexpected(unreadable(path, "stream did not contain valid UTF-8"));
      case docfile::TextFail::Unreadable: return std::unexpected(unreadable(path, text.error().os.text()));
    }
  }
  auto store = parse_access_store(*text);
  if (!store) return std::unexpected(unreadable(path, store.error()));
  migrate_legacy_entries(*store);
  store->backing = StoreBacking::Loaded;
  return std::move(*store);
}

std::expected<AccessStore, Error> load_access_store() { return load_access_store_from(access_path()); }

AccessStore load_or_husk_from(const fs::path& path) {
  auto loaded = load_access_store_from(path);
  if (loaded) return std::move(*loaded);
  auto husk = empty_access_store();
  husk.backing = StoreBacking::Husk;
  husk.husk_error = std::move(loaded.error());
  return husk;
}

AccessStore load_access_store_lenient() { return load_or_husk_from(access_path()); }

std::expected<void, Error> save_access_store_to(const AccessStore& store, const fs::path& path) {
  if (store.backing == StoreBacking::Husk) {
    const Error none;
    const Error& why = store.husk_error ? *store.husk_error : none;
    return std::unexpected(io_error(fmt::format(
        "ACCESS_HUSK_UNWRITABLE: refusing to write {} from an empty document \u2014 the store could not be read ({}), "
        "so this write would replace every rule it holds with nothing. Repair the file, or move it aside to start "
        "from an empty store on purpose; nothing was written.",
        why.path, why.message)));
  }
  if (auto written = replace_document(path, serialize_access_store(store)); !written)
    return std::unexpected(io_error(written.error()));
  return {};
}

std::expected<void, Error> save_access_store(const AccessStore& store) { return save_access_store_to(store, access_path()); }

std::expected<bool, Error> update_access_store_at(const fs::path& path,
                                                  const std::function<bool(AccessStore&)>& change) {
  auto lock = lock_document(path);
  if (!lock) return std::unexpected(io_error(lock.error()));
  auto store = load_access_store_from(path);
  if (!store) return std::unexpected(store.error());
  if (!change(*store)) return false;
  if (auto saved = save_access_store_to(*store, path); !saved) return std::unexpected(saved.error());
  return true;
}

std::expected<bool, Error> update_access_store(const std::function<bool(AccessStore&)>& change) {
  return update_access_store_at(access_path(), change);
}

}  // namespace kiv::access
