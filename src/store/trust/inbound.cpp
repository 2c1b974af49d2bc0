#include "store/trust/inbound.hpp"

#include <unistd.h>

#include <array>
#include <expected>
#include <limits>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "platform/proc.hpp"
#include "store/mechanics/storedoc.hpp"
#include "store/node/perch.hpp"

namespace kiv::inbound {

namespace {

namespace fs = std::filesystem;

// Indexed by the variant's number; stored documents depend on both.
constexpr std::array<std::string_view, std::variant_size_v<InboundVerdict>> kTags = {
    "ok", "missing", "path_mismatch", "blocked", "unverified", "unknown"};

using FieldRef = std::pair<std::string_view, std::string*>;

// Each variant's fields in written order.
std::vector<FieldRef> fields_of(Ok&) { return {}; }
std::vector<FieldRef> fields_of(Unknown&) { return {}; }
std::vector<FieldRef> fields_of(Missing& v) { return {{"fix", &v.fix}}; }
std::vector<FieldRef> fields_of(PathMismatch& v) {
  return {{"rule_path", &v.rule_path}, {"running_path", &v.running_path}, {"fix", &v.fix}};
}
std::vector<FieldRef> fields_of(Blocked& v) { return {{"firewall", &v.firewall}, {"fix", &v.fix}}; }
std::vector<FieldRef> fields_of(Unverified& v) { return {{"firewall", &v.firewall}, {"check", &v.check}}; }

template <std::size_t... I>
InboundVerdict verdict_numbered(std::size_t n, std::index_sequence<I...>) {
  static constexpr InboundVerdict (*make[])() = {
      []() -> InboundVerdict { return std::variant_alternative_t<I, InboundVerdict>{}; }...};
  return make[n]();
}

using Members = std::vector<const json::Member*>;

// The one member named `key`; an error when it is absent or repeated.
std::expected<const json::Value*, std::string> only_member(const Members& members, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto* m : members) {
    if (m->key != key) continue;
    if (found) return std::unexpected("duplicate field `" + std::string(key) + "`");
    found = &m->value;
  }
  if (!found) return std::unexpected("missing field `" + std::string(key) + "`");
  return found;
}

std::string unknown_tag(std::string_view tag) {
  std::string text = "unknown variant `" + std::string(tag) + "`, expected one of ";
  for (std::size_t i = 0; i < kTags.size(); ++i) text += (i ? ", `" : "`") + std::string(kTags[i]) + "`";
  return text;
}

// Fills each field from its one string member; the first failure's text, or
// "" when every field was found.
std::string fill_fields(const Members& members, const std::vector<FieldRef>& fields) {
  for (auto [key, slot] : fields) {
    auto value = only_member(members, key);
    if (!value) return value.error();
    const auto* text = (*value)->get<std::string>();
    if (!text) return "invalid type for `" + std::string(key) + "`, expected a string";
    *slot = *text;
  }
  return "";
}

// The verdict from the members the record does not take itself; keys the
// variant does not have are passed over.
std::expected<InboundVerdict, std::string> read_verdict(const Members& members) {
  auto tag = only_member(members, "verdict");
  if (!tag) return std::unexpected(tag.error());
  std::size_t number = kTags.size();
  if (const auto* word = (*tag)->get<std::string>()) {
    for (std::size_t i = 0; i < kTags.size(); ++i)
      if (kTags[i] == *word) number = i;
    if (number == kTags.size()) return std::unexpected(unknown_tag(*word));
  } else if (const auto* n = (*tag)->get<std::uint64_t>()) {
    if (*n >= kTags.size())
      return std::unexpected("invalid value: integer `" + std::to_string(*n) + "`, expected variant index 0 <= i < 6");
    number = static_cast<std::size_t>(*n);
  } else {
    return std::unexpected(std::string("invalid type for `verdict`, expected a variant tag"));
  }
  auto verdict = verdict_numbered(number, std::make_index_sequence<std::variant_size_v<InboundVerdict>>{});
  std::string error;
  std::visit([&](auto& v) { error = fill_fields(members, fields_of(v)); }, verdict);
  if (!error.empty()) return std::unexpected(error);
  return verdict;
}

struct Record {
  std::uint32_t binder_pid = 0;
  std::string binder_path;
  InboundVerdict verdict;
};

std::expected<Record, std::string> read_record(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error().text());
  const auto* object = value->get<json::Object>();
  if (!object) return std::unexpected(std::string("invalid type, expected struct InboundRecord"));
  Members own, rest;
  for (const auto& m : *object) (m.key == "binder_pid" || m.key == "binder_path" ? own : rest).push_back(&m);
  Record record;
  auto pid = only_member(own, "binder_pid");
  if (!pid) return std::unexpected(pid.error());
  const auto* n = (*pid)->get<std::uint64_t>();
  if (!n || *n > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(std::string("invalid value for `binder_pid`, expected u32"));
  record.binder_pid = static_cast<std::uint32_t>(*n);
  auto path = only_member(own, "binder_path");
  if (!path) return std::unexpected(path.error());
  const auto* p = (*path)->get<std::string>();
  if (!p) return std::unexpected(std::string("invalid type for `binder_path`, expected a string"));
  record.binder_path = *p;
  auto verdict = read_verdict(rest);
  if (!verdict) return std::unexpected(verdict.error());
  record.verdict = std::move(*verdict);
  return record;
}

// A path as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const fs::path& path) {
  const std::string& raw = path.native();
  if (utf8::is_valid(raw)) return raw;
  std::string text;
  for (std::size_t i = 0; i < raw.size();) {
    auto d = utf8::decode_at(raw, i);
    utf8::append(text, d.ch);
    i += d.len;
  }
  return text;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

fs::path inbound_record_path() { return perch::inbound_path(); }

nlohmann::ordered_json verdict_json(const InboundVerdict& verdict) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["verdict"] = std::string(kTags[verdict.index()]);
  auto copy = verdict;
  std::visit(
      [&](auto& v) {
        for (auto [key, slot] : fields_of(v)) j[std::string(key)] = *slot;
      },
      copy);
  return j;
}

void record_inbound_check(const fs::path& exe, const InboundVerdict& verdict) {
  record_inbound_check_at(inbound_record_path(), static_cast<std::uint32_t>(::getpid()), exe, verdict);
}

void record_inbound_check_at(const fs::path& doc, std::uint32_t pid, const fs::path& exe,
                             const InboundVerdict& verdict) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["binder_pid"] = pid;
  j["binder_path"] = path_text(exe);
  const auto fields = verdict_json(verdict);
  for (const auto& [key, value] : fields.items()) j[key] = value;
  (void)storedoc::write_document(doc, json::write_pretty(j));
}

InboundVerdict load_inbound_record() { return load_inbound_record_from(inbound_record_path()); }

InboundVerdict load_inbound_record_from(const fs::path& doc) {
  auto text = storedoc::read_document(doc);
  if (!text) return Unknown{};
  auto record = read_record(*text);
  if (!record) {
    storedoc::set_aside(doc, record.error());
    return Unknown{};
  }
  if (record->binder_pid == 0) return Unknown{};
  auto running = proc::query_image_name(record->binder_pid);
  if (!running || !equal_ignoring_ascii_case(path_text(*running), record->binder_path)) return Unknown{};
  return record->verdict;
}

std::optional<std::string> verdict_warning(const InboundVerdict& verdict) {
  struct Text {
    std::optional<std::string> operator()(const Ok&) const { return std::nullopt; }
    std::optional<std::string> operator()(const Unknown&) const { return std::nullopt; }
    std::optional<std::string> operator()(const Missing& v) const {
      return "warning: no firewall rule admits inbound UDP to the kiv daemon \xE2\x80\x94 joins/pairing toward this "
             "node may be silently blocked (the NO_SEED_HOLDER shape). Fix:\n  " +
             v.fix + "\n";
    }
    std::optional<std::string> operator()(const PathMismatch& v) const {
      return "warning: the kiv firewall rule admits a DIFFERENT binary than the running daemon, so inbound UDP is "
             "blocked despite the rule existing.\n  rule admits: " +
             v.rule_path + "\n  daemon runs:  " + v.running_path + "\nFix:\n  " + v.fix + "\n";
    }
    std::optional<std::string> operator()(const Blocked& v) const {
      return "warning: " + v.firewall +
             " is active and does not admit inbound UDP to the port this daemon bound \xE2\x80\x94 joins/pairing "
             "toward this node may be silently blocked. Fix:\n  " +
             v.fix + "\n";
    }
    std::optional<std::string> operator()(const Unverified& v) const {
      return "note: " + v.firewall +
             " is active and kiv could not read its ruleset (it needs root), so inbound UDP to this daemon is "
             "unverified \xE2\x80\x94 not known blocked, not known open. Check:\n  " +
             v.check + "\n";
    }
  };
  return std::visit(Text{}, verdict);
}

}  // namespace kiv::inbound
