// The `--json` view records of the messaging verbs: `whoami`, `notif list`,
// `shell list` and `how-to`. Each record is declared once through the record
// layer; its declaration is the view's contract: keys in the written order,
// and for every value that can be missing whether the key is written with
// null (`.null_when_none()`) or left out (a plain optional). The verbs fill
// the records and print them with `cli::print_json` (cli/views/print.hpp).
// Plain data, shareable between threads as const.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.hpp"

namespace kiv::notif {
struct NotifRow;
}

namespace kiv::cli {

// `whoami --json`. A session that owns no endpoint prints the record with
// every value missing: the single member `id` with null.
struct WhoamiJson {
  std::optional<std::string> id;
  std::optional<std::string> state;
  std::optional<bool> ready;
  std::optional<bool> alive;
  std::optional<bool> unbound;
  std::optional<std::string> description;
};

// One element of `notifs` in `NotifListJson`; `notif_json` builds it.
struct NotifJson {
  std::string notif_id;
  std::string subnet;
  std::string kind;
  std::string state;  // "dismissed", "fresh" or "seen:<n>"
  std::string from_id;
  std::string head;  // the body up to its first line feed
};

// `notif list --json`.
struct NotifListJson {
  std::vector<NotifJson> notifs;
};

// The view row of one notification: `state` is "dismissed" for a dismissed
// row, else "fresh" while nobody has seen it, else "seen:" and the number of
// viewers; `head` is the body before its first line feed (all of it without
// one).
NotifJson notif_json(const notif::NotifRow& row);

// One element of `shells` in `ShellListJson`.
struct ShellJson {
  std::string id;
  std::optional<std::string> alias;
  std::string adapter;
  std::string status;
};

// `shell list --json`.
struct ShellListJson {
  std::string owner;
  std::vector<ShellJson> shells;
  std::vector<std::string> instantiable;  // shell adapters `shell spawn` can start
};

// `how-to --json`: the listing (no topic; every topic name in table order)
// or one guide (the topic as given; an empty `topics`). `body` is the text
// before markup rendering.
struct HowToJson {
  std::optional<std::string> topic;
  std::vector<std::string> topics;
  std::string body;
};

}  // namespace kiv::cli

template <>
struct kiv::rec::Record<kiv::cli::WhoamiJson> {
  using T = kiv::cli::WhoamiJson;
  static constexpr std::string_view name = "WhoamiJson";
  static constexpr auto fields = std::tuple{
      rec::field("id", &T::id).null_when_none(),
      rec::field("state", &T::state),
      rec::field("ready", &T::ready),
      rec::field("alive", &T::alive),
      rec::field("unbound", &T::unbound),
      rec::field("description", &T::description)};
};

template <>
struct kiv::rec::Record<kiv::cli::NotifJson> {
  using T = kiv::cli::NotifJson;
  static constexpr std::string_view name = "NotifJson";
  static constexpr auto fields = std::tuple{
      rec::field("notif_id", &T::notif_id), rec::field("subnet", &T::subnet),
      rec::field("kind", &T::kind),         rec::field("state", &T::state),
      rec::field("from_id", &T::from_id),   rec::field("head", &T::head)};
};

template <>
struct kiv::rec::Record<kiv::cli::NotifListJson> {
  using T = kiv::cli::NotifListJson;
  static constexpr std::string_view name = "NotifListJson";
  static constexpr auto fields = std::tuple{rec::field("notifs", &T::notifs)};
};

template <>
struct kiv::rec::Record<kiv::cli::ShellJson> {
  using T = kiv::cli::ShellJson;
  static constexpr std::string_view name = "ShellJson";
  static constexpr auto fields = std::tuple{
      rec::field("id", &T::id), rec::field("alias", &T::alias).null_when_none(),
      rec::field("adapter", &T::adapter), rec::field("status", &T::status)};
};

template <>
struct kiv::rec::Record<kiv::cli::ShellListJson> {
  using T = kiv::cli::ShellListJson;
  static constexpr std::string_view name = "ShellListJson";
  static constexpr auto fields = std::tuple{rec::field("owner", &T::owner), rec::field("shells", &T::shells),
                                            rec::field("instantiable", &T::instantiable)};
};

template <>
struct kiv::rec::Record<kiv::cli::HowToJson> {
  using T = kiv::cli::HowToJson;
  static constexpr std::string_view name = "HowToJson";
  static constexpr auto fields = std::tuple{rec::field("topic", &T::topic).null_when_none(),
                                            rec::field("topics", &T::topics), rec::field("body", &T::body)};
};
