#include "runtime/adapter/profile.hpp"

#include <fmt/format.h>

#include <vector>

namespace kiv::profile {

using manifest::ManifestError;
using toml_source::Table;
using toml_source::Value;

namespace {

// Strictness ranks: higher is stricter.
int strictness(manifest::ShellApproval v) {
  switch (v) {
    case manifest::ShellApproval::None: return 0;
    case manifest::ShellApproval::Remembered: return 1;
    case manifest::ShellApproval::Always: return 2;
  }
  return 0;
}
int strictness(manifest::OverCap v) { return v == manifest::OverCap::Reject ? 1 : 0; }

// The refusal when `merged` is laxer than `base`; `what` names the setting.
template <class E>
std::expected<void, ManifestError> at_least_as_strict(std::string_view what, E merged, E base) {
  if (strictness(merged) >= strictness(base)) return {};
  return std::unexpected(ManifestError::invalid(
      fmt::format("profile loosens a consent floor: {} {} is laxer than parent {} (tighten-only)", what,
                  manifest::display_name(merged), manifest::display_name(base))));
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t dot = path.find('.', start);
    out.push_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

Selector split_selector(std::string_view selector) {
  const size_t colon = selector.find(':');
  if (colon == std::string_view::npos) return {selector, std::nullopt};
  return {selector.substr(0, colon), selector.substr(colon + 1)};
}

bool selector_names_adapter(std::string_view selector, std::string_view name) {
  return split_selector(selector).adapter == name;
}

std::expected<manifest::Manifest, ManifestError> apply_shipped_profile(const manifest::Manifest& base,
                                                                       std::string_view name) {
  const auto it = base.profiles.find(std::string(name));
  if (it == base.profiles.end()) return std::unexpected(ManifestError::missing_profile(std::string(name)));
  return apply_profile(base, it->second);
}

std::expected<manifest::Manifest, ManifestError> apply_profile(const manifest::Manifest& base,
                                                               const Value& overlay) {
  auto merged = manifest::read_manifest(merge_profile_overlay(manifest::write_manifest(base), overlay));
  if (!merged) return std::unexpected(std::move(merged.error()));
  merged->profiles.clear();
  if (auto valid = manifest::validate_manifest(*merged); !valid) return std::unexpected(std::move(valid.error()));
  if (auto floors = check_consent_floors(base, *merged); !floors) return std::unexpected(std::move(floors.error()));
  return std::move(*merged);
}

Value merge_profile_overlay(const Value& base, const Value& overlay) {
  const Table* b = base.get<Table>();
  const Table* o = overlay.get<Table>();
  if (!b || !o) return overlay;
  Table out = *b;
  for (const auto& [key, value] : *o) {
    const auto it = b->find(key);
    out.insert_or_assign(key, it == b->end() ? value : merge_profile_overlay(it->second, value));
  }
  return Value(Value::Data(std::move(out)));
}

std::expected<void, ManifestError> check_consent_floors(const manifest::Manifest& base,
                                                        const manifest::Manifest& merged) {
  if (!base.shell || !merged.shell) return {};
  const manifest::Shell& was = *base.shell;
  const manifest::Shell& now = *merged.shell;
  if (auto r = at_least_as_strict("require_approval", now.require_approval, was.require_approval); !r) return r;
  if (auto r = at_least_as_strict("over_cap", now.over_cap, was.over_cap); !r) return r;
  // The act gate of each op is a floor too: an op a profile keeps must stay at
  // least as gated as its parent made it.
  for (const auto& [op, cap] : was.capabilities) {
    const auto it = now.capabilities.find(op);
    if (it == now.capabilities.end()) continue;
    const std::string what = fmt::format("[shell.capabilities.{}] require_approval", op);
    if (auto r = at_least_as_strict(what, it->second.require_approval, cap.require_approval); !r) return r;
  }
  return {};
}

std::expected<void, ManifestError> set_by_key_path(Table& table, std::string_view path, Value value) {
  const std::vector<std::string_view> segments = split_path(path);
  for (std::string_view s : segments) {
    if (s.empty()) return std::unexpected(ManifestError::invalid(fmt::format("invalid key path '{}': empty segment", path)));
  }
  // Tables are created only past the last existing one, so a refusal comes
  // before any change.
  Table* at = &table;
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    at = at->try_emplace(std::string(segments[i])).first->second.get<Table>();
    if (!at) {
      return std::unexpected(ManifestError::invalid(
          fmt::format("key path '{}' traverses a non-table at '{}'", path, segments[i])));
    }
  }
  at->insert_or_assign(std::string(segments.back()), std::move(value));
  return {};
}

const Value* get_by_key_path(const Table& table, std::string_view path) {
  const Table* at = &table;
  const Value* found = nullptr;
  for (std::string_view s : split_path(path)) {
    if (!at) return nullptr;
    const auto it = at->find(std::string(s));
    if (it == at->end()) return nullptr;
    found = &it->second;
    at = found->get<Table>();
  }
  return found;
}

std::optional<std::string> string_file_pointer(const Value& value) {
  const Table* t = value.get<Table>();
  if (!t || t->size() != 1) return std::nullopt;
  const auto it = t->find("file");
  if (it == t->end()) return std::nullopt;
  if (const std::string* s = it->second.get<std::string>()) return *s;
  return std::nullopt;
}

}  // namespace kiv::profile
