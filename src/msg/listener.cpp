#include "msg/listener.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/timefmt.hpp"
#include "base/utf8.hpp"
#include "msg/ready.hpp"
#include "platform/fileio.hpp"
#include "platform/homedir.hpp"
#include "platform/localsock.hpp"
#include "platform/proc.hpp"
#include "proto/addr.hpp"
#include "proto/emit.hpp"
#include "proto/event.hpp"
#include "store/trust/access_admit.hpp"
#include "store/node/home.hpp"
#include "store/endpoint/info.hpp"
#include "store/node/perch.hpp"
#include "store/project/projinval.hpp"
#include "store/delivery/registry.hpp"
#include "store/endpoint/sessions.hpp"
#include "store/node/subnet.hpp"
#include "store/trust/engineroom.hpp"
#include "store/node/visibility.hpp"

namespace kiv::listener {

namespace {

// The perch of a target id, or none when the id cannot name one.
std::optional<fs::path> perch_of(std::string_view id) {
  auto dir = perch::perch_dir(id);
  return dir ? std::optional<fs::path>(*dir) : std::nullopt;
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// An accept failure that concerns only the one connection: its sender went
// away, or the kernel passed on that connection's network error. Any other
// (out of descriptors or memory above all) leaves the connection waiting.
bool accept_failed_for_one(const platform::Error& e) {
  for (int code : {EAGAIN, EWOULDBLOCK, ECONNABORTED, EINTR, EPROTO, ENOPROTOOPT, ENETDOWN, ENETUNREACH, EHOSTDOWN,
                   EHOSTUNREACH, ENONET, EOPNOTSUPP}) {
    if (e.is(code)) return true;
  }
  return false;
}

void say_accept_failing(std::string_view id, const platform::Error& e) {
  emit::emit_line("LISTENER_ACCEPT_FAIL:" + std::string(id) + ": " + e.text() + " — retrying every " +
                  std::to_string(kAcceptBackoff.count()) + " ms; senders not taken meanwhile spool their messages");
}

}  // namespace

// ---- LoopbackListener ----

LoopbackListener::LoopbackListener(std::string id, fs::path root, fs::path perch, loopsock::Listener socket,
                                   std::string address, int poll_timeout_ms)
    : id_(std::move(id)),
      root_(std::move(root)),
      perch_(std::move(perch)),
      socket_(std::move(socket)),
      address_(std::move(address)),
      poll_timeout_ms_(poll_timeout_ms) {}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : id_(std::move(other.id_)),
      root_(std::move(other.root_)),
      perch_(std::move(other.perch_)),
      socket_(std::move(other.socket_)),
      address_(std::move(other.address_)),
      poll_timeout_ms_(other.poll_timeout_ms_),
      removed_(std::exchange(other.removed_, true)),
      accept_failing_(other.accept_failing_),
      registry_held_open_(std::move(other.registry_held_open_)) {}

LoopbackListener::~LoopbackListener() {
  if (!removed_) unregister(*this);
}

std::expected<LoopbackListener, std::string> bind_loopback_listener(std::string_view id, int poll_timeout_ms) {
  auto perch = perch::perch_dir(id);
  if (!perch) return std::unexpected(perch.error().text());
  fs::path root = perch::perch_root_dir();
  auto socket = loopsock::bind_loopback();
  if (!socket) return std::unexpected("Failed to bind TCP listener: " + socket.error().text());
  auto address = socket->local_address();
  if (!address) return std::unexpected("Failed to get local address: " + address.error().text());
  if (auto r = registry::register_agent(id, *address, own_pid(), root); !r) {
    return std::unexpected("Failed to register address: " + r.error().text());
  }
  auto held = registry::migrate_registry(root);
  LoopbackListener listener(std::string(id), std::move(root), std::move(*perch), std::move(*socket), std::move(*address),
                            poll_timeout_ms);
  if (held) listener.registry_held_open_ = std::move(*held);
  return listener;
}

std::expected<LoopbackListener, std::string> bind_with_poll_timeout(std::string_view id,
                                                                    std::chrono::milliseconds poll_timeout) {
  auto ms = std::clamp<std::chrono::milliseconds::rep>(poll_timeout.count(), 0, INT_MAX);
  return bind_loopback_listener(id, static_cast<int>(ms));
}

void Received::ack() {
  if (!conn_) return;
  (void)wire::write_ack(*conn_);  // a sender that stopped waiting spooled it already
  conn_.reset();
}

std::optional<Received> recv_once(LoopbackListener& listener) {
  if (!listener.socket_.wait_pending(std::chrono::milliseconds(listener.poll_timeout_ms_))) return std::nullopt;
  auto conn = listener.socket_.accept();
  if (!conn) {
    // The connection stays waiting, so the next wait would return at once:
    // pause instead, and say so once per run of failures.
    if (!accept_failed_for_one(conn.error())) {
      if (!std::exchange(listener.accept_failing_, true)) say_accept_failing(listener.id_, conn.error());
      std::this_thread::sleep_for(kAcceptBackoff);
    }
    return std::nullopt;
  }
  listener.accept_failing_ = false;
  // Any local process can reach a loopback port; only this user's may talk.
  auto uid = conn->peer_uid();
  if (!uid || !localsock::peer_allowed(*uid, static_cast<unsigned>(::geteuid()))) return std::nullopt;
  conn->set_deadline(loopsock::Clock::now() + kFrameReadTimeout);
  auto frame = wire::read_msg_frame(*conn);
  if (!frame) return std::nullopt;
  return Received(std::move(*frame), std::move(*conn));
}

void unregister(LoopbackListener& listener) {
  (void)registry::remove_agent(listener.id_, listener.root_);
  listener.removed_ = true;
}

// ---- ReadyAgent ----

ReadyAgent::ReadyAgent(std::string id_, LoopbackListener listener_, fs::path perch_,
                       std::vector<spool::MessageRow> backlog_)
    : id(std::move(id_)), listener(std::move(listener_)), perch(std::move(perch_)), backlog(std::move(backlog_)) {}

ReadyAgent::ReadyAgent(ReadyAgent&& other) noexcept
    : id(std::move(other.id)),
      listener(std::move(other.listener)),
      perch(std::move(other.perch)),
      backlog(std::move(other.backlog)),
      spool_held_open(std::move(other.spool_held_open)),
      closed(std::exchange(other.closed, true)) {}

ReadyAgent::~ReadyAgent() {
  if (!closed) ready::close(*this);
}

std::expected<ReadyAgent, std::string> register_ready_agent(std::string_view id,
                                                            std::optional<std::string_view> subnet) {
  if (auto v = addr::validate_endpoint_id(id); !v) return std::unexpected(v.error().text());
  if (auto refusal = engineroom::engine_room_reserved_refusal(id)) return std::unexpected(*refusal);
  auto dir = perch::perch_dir(id);
  if (!dir) return std::unexpected(dir.error().text());
  if (auto made = homedir::create_dirs(*dir); !made)
    return std::unexpected("Failed to create perch dir: " + made.error().reason);

  auto previous = info::read_info_json(*dir);
  auto record = info::new_info_json(std::string(id), registry::started_text(), own_pid(), ready::ready_session_id(),
                                    std::string(kReadyAgentState));
  const fs::path root = perch::perch_root_dir();
  auto subnets = subnet::load_subnet_store();
  {
    // Held from load to save: agents registering at once each add their own
    // row. A lock that cannot be had is a save that would fail; both are
    // passed over alike. Without subnets no home is assigned and nothing is
    // saved, and the lock file is not made either: it would create the
    // identity folder, which the access store takes for a node whose store
    // was lost.
    std::optional<std::expected<flock::LockFile, platform::Error>> vis_lock;
    if (!subnets.subnets.empty()) vis_lock = visibility::lock_visibility_store();
    auto vis = visibility::load_visibility_store();
    auto requested = home::resolve_subnet_for(id, subnet, root);
    auto homed = home::settle_new_record(record, previous, subnets, vis, requested, std::nullopt);
    if (!homed) return std::unexpected("HOME: " + homed.error().text());
    if (*homed) (void)visibility::save_visibility_store(vis);
  }

  if (auto w = info::update_info_locked(*dir, record); !w) {
    return std::unexpected("Failed to write info.json: " + w.error().text());
  }
  if (auto w = fileio::write_file(perch::ready_marker_in(*dir), ""); !w) {
    return std::unexpected("Failed to write ready marker: " + w.error().text());
  }
  (void)sessions::record_session(*dir, sessions::SessionEntry{.ts = timefmt::now_utc_text(),
                                                              .session_id = record.session_id,
                                                              .trigger = sessions::SessionTrigger::Boot,
                                                              .cwd = record.cwd,
                                                              .ordinal = std::nullopt,
                                                              .adapter = record.adapter});
  projinval::enqueue_invalidation(projinval::InvalScope::endpoint(std::string(id), record.cwd));

  auto listener = bind_with_poll_timeout(id, kReadyPollTimeout);
  if (!listener) return std::unexpected(listener.error());
  auto backlog = ready::hold_spool(*dir);
  if (!backlog) return std::unexpected("Failed to drain spool backlog: " + backlog.error().text());
  ReadyAgent agent(std::string(id), std::move(*listener), std::move(*dir), std::move(*backlog));
  if (auto held = spool::open_spool(agent.perch)) agent.spool_held_open = std::move(*held);
  return agent;
}

// ---- Delivery ----

std::string normalize_body(std::string_view body) {
  std::string_view trimmed = utf8::trim(body);
  if (auto stripped = event::strip_sidecar_attributes(trimmed)) return std::move(*stripped);
  return std::string(trimmed);
}

namespace {

bool record_exists(const fs::path& perch) {
  std::error_code ec;
  return fs::exists(perch::info_json_in(perch), ec);
}

}  // namespace

bool has_record(std::string_view id) {
  auto dir = perch_of(id);
  return dir && record_exists(*dir);
}

bool send_to_ready_agent(std::string_view target, std::string_view sender, std::string_view body,
                         const fs::path& root) {
  auto address = registry::lookup_agent_address(target, root);
  if (!address || !loopsock::is_loopback_address(*address)) return false;
  auto conn = loopsock::connect(*address, kConnectTimeout);
  if (!conn) {
    // A listener whose process is gone leaves a row that only misleads.
    if (auto pid = registry::agent_pid(target, root); pid && !proc::can_open(*pid)) {
      (void)registry::remove_agent(target, root);
    }
    return false;
  }
  conn->set_deadline(loopsock::Clock::now() + kHandOverTimeout);
  return wire::write_msg_frame(*conn, sender, body).has_value() && wire::read_ack(*conn).has_value();
}

namespace {

enum class Gate { Empty, NoPerch, Go };

// Steps shared by the deliver-or-queue forms: the normalised body and whether
// the target can be delivered to at all.
Gate admit_target(const Target& target, const std::string& normalized) {
  if (normalized.empty()) return Gate::Empty;
  if (!target.ready_and_online && !(target.perch && record_exists(*target.perch))) return Gate::NoPerch;
  return Gate::Go;
}

std::expected<DeliveryResult, spool::Error> spooled(std::expected<void, spool::Error> write) {
  if (!write) return std::unexpected(write.error());
  return DeliveryResult::Queued;
}

}  // namespace

std::expected<DeliveryResult, spool::Error> deliver_or_queue(std::string_view target, std::string_view sender,
                                                             std::string_view body, const fs::path& root,
                                                             std::string_view window, bool ephemeral) {
  return deliver_or_queue(ready::read_target(target), sender, body, root, window, ephemeral);
}

std::expected<DeliveryResult, spool::Error> deliver_or_queue(const Target& target, std::string_view sender,
                                                             std::string_view body, const fs::path& root,
                                                             std::string_view window, bool ephemeral) {
  std::string normalized = normalize_body(body);
  switch (admit_target(target, normalized)) {
    case Gate::Empty:
      return DeliveryResult::Empty;
    case Gate::NoPerch:
      return DeliveryResult::NoPerch;
    case Gate::Go:
      break;
  }
  if (window == spool::kWindowActiveOnly && send_to_ready_agent(target.id, sender, normalized, root)) {
    return DeliveryResult::Sent;
  }
  if (!target.perch) return DeliveryResult::NoPerch;
  return spooled(spool::enqueue_with(*target.perch, sender, normalized, window, spool::kChannelAny, ephemeral));
}

std::expected<DeliveryResult, spool::Error> deliver_or_queue_default(std::string_view target, std::string_view sender,
                                                                     std::string_view body, const fs::path& root) {
  std::string normalized = normalize_body(body);
  switch (admit_target(ready::read_target(target), normalized)) {
    case Gate::Empty:
      return DeliveryResult::Empty;
    case Gate::NoPerch:
      return DeliveryResult::NoPerch;
    case Gate::Go:
      break;
  }
  auto queued = send_or_enqueue(target, sender, normalized, root);
  if (!queued) return std::unexpected(queued.error());
  return *queued ? DeliveryResult::Queued : DeliveryResult::Sent;
}

std::expected<bool, spool::Error> send_or_enqueue(std::string_view target, std::string_view sender,
                                                  std::string_view body, const fs::path& root) {
  if (send_to_ready_agent(target, sender, body, root)) return false;
  auto dir = perch::perch_dir(target);
  if (!dir) return std::unexpected(spool::Error{0, dir.error().text()});
  if (auto w = spool::enqueue(*dir, sender, body); !w) return std::unexpected(w.error());
  return true;
}

std::expected<DeliveryResult, spool::Error> queue_active_only(std::string_view target, std::string_view sender,
                                                              std::string_view body) {
  std::string normalized = normalize_body(body);
  if (normalized.empty()) return DeliveryResult::Empty;
  auto dir = perch_of(target);
  if (!dir || !has_record(target)) return DeliveryResult::NoPerch;
  return spooled(spool::enqueue_active_only(*dir, sender, normalized));
}

}  // namespace kiv::listener
