// The grant store: capabilities that a person granted to an agent on a node
// for good ("this agent may spawn shells of adapter X here"), `grants.json` in
// the `trust` directory under the home's `identity`. The gates, prompts and
// verbs that use it live elsewhere; a gate that finds no row falls back to its
// own handling.
//
// A missing file reads as an empty store. An unreadable or unparsable file
// also reads as empty, after it was moved aside as "grants.json.corrupt-<ms>"
// with one notice, so that the next save does not wipe what it held. Changing
// callers use `update_grant_store_at`, which holds the lock file from load to
// save. Rows keep their order; no limit, no expiry.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::grants {

struct GrantRow {
  std::string capability;  // e.g. "spawn-shell"
  std::string agent;       // the endpoint that may exercise it
  std::string node;        // the node the grant is scoped to
  std::optional<std::string> qualifier;  // a narrower target; absent: node-wide
  bool operator==(const GrantRow&) const = default;
};

struct GrantStore {
  std::vector<GrantRow> rows;
  bool operator==(const GrantStore&) const = default;
};

// A failed save; `text()` is the reason.
struct Error {
  std::string message;
  std::string text() const { return message; }
};

// Exact match of all four fields (an absent qualifier matches only absent).
bool has_grant(const GrantStore& store, std::string_view capability, std::string_view agent, std::string_view node,
               std::optional<std::string_view> qualifier);
// Appends the row unless it is held already.
void add_grant(GrantStore& store, std::string_view capability, std::string_view agent, std::string_view node,
               std::optional<std::string_view> qualifier);
// Removes every row equal in all four fields; true when any went.
bool remove_grant(GrantStore& store, std::string_view capability, std::string_view agent, std::string_view node,
                  std::optional<std::string_view> qualifier);
std::span<const GrantRow> grant_rows_iter(const GrantStore& store);

std::filesystem::path grants_path();
GrantStore load_grant_store_from(const std::filesystem::path& path);
GrantStore load_grant_store();
std::expected<void, Error> save_grant_store_to(const GrantStore& store, const std::filesystem::path& path);
std::expected<void, Error> save_grant_store(const GrantStore& store);

// Load, change and save (when `change` returns true) under the lock file.
// Gives whether a save happened, or the save's error.
std::expected<bool, Error> update_grant_store_at(const std::filesystem::path& path,
                                                 const std::function<bool(GrantStore&)>& change);
std::expected<bool, Error> update_grant_store(const std::function<bool(GrantStore&)>& change);

}  // namespace kiv::grants
