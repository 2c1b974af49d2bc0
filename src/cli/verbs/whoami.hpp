// `kiv whoami`: the calling session's own endpoint, identity only and fast.
// It resolves the session (cli/selfres.hpp) and prints that endpoint's SELF
// line on standard output, or with `--json` a `WhoamiJson`; it reads only
// the local perch tree (and the node key, if there is one, for the node's
// label) and changes nothing. A session
// that owns no endpoint gets "NO_PERCH: this session owns no endpoint on this
// node" on standard error, or the empty record, and exit code 1.
//
// Also here: the SELF line itself, which `endpoint list` shows too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/dispatch.hpp"
#include "store/endpoint/info.hpp"

namespace kiv::cli {

int cmd_whoami(bool json);
// The grammar's handler: runs `cmd_whoami` with the global `--json`.
int whoami_entry(const Invocation& inv);

// The notes shown under an endpoint's own line, borrowed for one rendering.
struct ListingContext {
  const info::PsycheHostError* psyche_host_error = nullptr;
  std::optional<std::string_view> translation_fault;
  std::optional<std::string_view> host_error;
  std::optional<std::string_view> drop_dir;
};

// "SELF: <id>  <status>", the description and the node label when present,
// then one line per failure note of the context.
std::string render_self_pin(std::string_view id, std::string_view status, std::optional<std::string_view> description,
                            std::string_view node_label, const ListingContext& ctx);

// This node as people see it: "<machine> (<first 8 of the node id>…)",
// "<first 8>…" without a machine name, "this node" without a node key (the
// key is read, never made).
std::string node_display_label();

}  // namespace kiv::cli
