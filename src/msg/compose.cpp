#include "msg/compose.hpp"

#include <chrono>
#include <set>

#include "proto/chunk.hpp"
#include "proto/emit.hpp"
#include "proto/event.hpp"
#include "store/delivery/notif.hpp"

namespace kiv::compose {

namespace {

constexpr std::string_view kNotifyType = "notify";
constexpr std::string_view kNotifIdAttr = "notif_id";

// The monics the receiver holds about the sender that this body reveals, as
// one JSON text. Monics live in the monic store, which this build does not
// have yet; until it does, no message reveals any.
std::optional<std::string> monics_revealed(std::string_view, std::string_view, std::string_view) {
  return std::nullopt;
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

Composed compose_msg_event_with_warning(std::string_view receiver, std::string_view sender, std::string_view body,
                                        std::optional<std::string_view> trust_warning) {
  if (event::is_event_block(body)) return {std::string(body), false};
  std::vector<event::Attribute> extra;
  if (auto monics = monics_revealed(receiver, sender, body)) {
    extra.push_back({std::string(event::kMnemonicsJsonAttr), std::move(*monics)});
  }
  if (trust_warning) extra.push_back({std::string(event::kTrustWarningAttr), std::string(*trust_warning)});
  return {event::render_msg_event(sender, extra, body), true};
}

std::string compose_msg_event(std::string_view receiver, std::string_view sender, std::string_view body) {
  return compose_msg_event_with_warning(receiver, sender, body, std::nullopt).text;
}

std::vector<std::string> compose_msg_event_chunks(std::string_view receiver, std::string_view sender,
                                                  std::string_view body) {
  return chunk::chunk_event_body(compose_msg_event(receiver, sender, body), kChunkMaxBytes);
}

SpooledNotify classify_spooled_notify(std::string_view body) {
  auto ev = event::parse_event(body);
  if (!ev || ev->kind != kNotifyType) return {};
  auto id = event::event_attr(*ev, kNotifIdAttr);
  return {true, id ? std::optional<std::string>(*id) : std::nullopt};
}

std::vector<bool> spooled_notify_keep_flags(const std::vector<std::string_view>& bodies) {
  std::vector<SpooledNotify> kinds;
  kinds.reserve(bodies.size());
  bool any_notify = false;
  for (auto body : bodies) {
    kinds.push_back(classify_spooled_notify(body));
    any_notify = any_notify || kinds.back().is_notify;
  }
  std::vector<bool> keep(bodies.size(), true);
  if (!any_notify) return keep;

  // Without a database every notify that names a row is dropped: it cannot be
  // shown to be live.
  auto db = notif::open_notifs();
  sqlite3* conn = db ? db->get() : nullptr;
  const std::uint64_t drain_ms = now_ms();
  std::set<std::string> seen;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const auto& id = kinds[i].notif_id;
    if (!kinds[i].is_notify || !id) continue;
    if (!seen.insert(*id).second) {
      keep[i] = false;
      emit::emit_line(kDedupNotice);
    } else if (!notif::notif_row_live(conn, *id, drain_ms)) {
      keep[i] = false;
      emit::emit_line(kStaleNotice);
    }
  }
  return keep;
}

}  // namespace kiv::compose
