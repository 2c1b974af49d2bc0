#include "cli/verbs/whoami.hpp"

#include <system_error>

#include "base/out.hpp"
#include "base/timefmt.hpp"
#include "cli/selfres.hpp"
#include "cli/views/messaging.hpp"
#include "cli/views/print.hpp"
#include "store/node/perch.hpp"

namespace kiv::cli {

namespace {

constexpr std::size_t kShortIdChars = 8;

std::string_view yes_no(bool b) { return b ? "true" : "false"; }

bool present(const std::optional<std::string_view>& s) { return s && !s->empty(); }

}  // namespace

std::string render_self_pin(std::string_view id, std::string_view status, std::optional<std::string_view> description,
                            std::string_view node_label, const ListingContext& ctx) {
  std::string out = "SELF: " + std::string(id) + "  " + std::string(status);
  if (present(description)) out += "  — " + std::string(*description);
  if (!node_label.empty()) out += "  (self @ " + std::string(node_label) + ")";
  if (const auto* p = ctx.psyche_host_error) {
    out += "\n  psyche-host: FAILED (" + p->reason + "; " + std::to_string(p->attempts) + " attempt" +
           (p->attempts == 1 ? "" : "s") + "; " + p->ts + ")";
  }
  if (present(ctx.drop_dir)) out += "\n  commune drop dir: " + std::string(*ctx.drop_dir);
  if (present(ctx.translation_fault)) {
    out += "\n  input-translation: FAILED (" + std::string(*ctx.translation_fault) +
           ") — typed input may not reach this session; start a fresh one with `kiv endpoint start <id>`";
  }
  if (present(ctx.host_error)) {
    out +=
        "\n  host: FAILED — the daemon could not host or resume this endpoint (" + std::string(*ctx.host_error) + ")";
  }
  return out;
}

std::string node_display_label() {
  // Read only: asking who we are must not mint the node's identity.
  auto node = selfres::node_identity_if_present();
  if (!node) return "this node";
  std::string shortid = node->substr(0, kShortIdChars) + "…";
  auto machine = timefmt::machine_name();
  return machine ? *machine + " (" + shortid + ")" : shortid;
}

int cmd_whoami(bool json) {
  auto id = selfres::resolve_self_perch();
  if (!id) {
    if (json) {
      print_json(WhoamiJson{});
    } else {
      out::eprintln("NO_PERCH: this session owns no endpoint on this node");
    }
    return 1;
  }
  auto dir = perch::perch_dir(*id);
  auto record = dir ? info::read_info_json(*dir) : std::nullopt;
  std::error_code ec;
  const bool ready = dir && std::filesystem::exists(perch::ready_marker_in(*dir), ec);
  const bool alive = dir && info::is_online(*dir);
  const bool unbound = dir && info::status_is_unbound(*dir);

  if (json) {
    return print_json(WhoamiJson{.id = *id,
                                 .state = record ? std::optional(record->state) : std::nullopt,
                                 .ready = ready,
                                 .alive = alive,
                                 .unbound = unbound,
                                 .description = record ? record->resources : std::nullopt});
  }
  std::string status = "(no local perch)";
  if (record) {
    status = record->state + "  ready=" + std::string(yes_no(ready)) + " alive=" + std::string(yes_no(alive));
    if (unbound) status += "  UNBOUND";
  }
  // The adapter's drop directory comes from its manifest, which this build
  // does not read yet.
  ListingContext ctx;
  if (record) {
    ctx.psyche_host_error = record->psyche_host_error ? &*record->psyche_host_error : nullptr;
    ctx.translation_fault = record->translation_fault;
    ctx.host_error = record->host_error;
  }
  std::optional<std::string_view> description;
  if (record && record->resources) description = *record->resources;
  out::println(render_self_pin(*id, status, description, node_display_label(), ctx));
  return 0;
}

int whoami_entry(const Invocation& inv) { return cmd_whoami(inv.json); }

}  // namespace kiv::cli
