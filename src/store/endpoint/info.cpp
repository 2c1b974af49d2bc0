#include "store/endpoint/info.hpp"

#include <unistd.h>

#include <limits>

#include "base/timefmt.hpp"
#include "platform/proc.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/mechanics/docfile.hpp"
#include "store/node/home.hpp"
#include "store/node/perch.hpp"

namespace kiv::info {

namespace fs = std::filesystem;

namespace {

fs::path info_path(const fs::path& dir) { return dir / kInfoFile; }

// The low 32 bits of a non-negative JSON integer.
std::optional<std::uint32_t> low_bits(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* u = v->get<std::uint64_t>()) return static_cast<std::uint32_t>(*u);
  return std::nullopt;
}

}  // namespace

// ---- PidValue ----

bool pid_value_valid(const PidValue& pid) { return pid_number(pid).has_value() || pid.is<std::string>(); }

std::optional<std::uint32_t> pid_number(const PidValue& pid) {
  const auto* u = pid.get<std::uint64_t>();
  if (u == nullptr || *u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*u);
}

bool pid_equal(const PidValue& a, const PidValue& b) {
  if (const auto* sa = a.get<std::string>()) {
    const auto* sb = b.get<std::string>();
    return sb != nullptr && *sa == *sb;
  }
  const auto na = pid_number(a);
  return na && na == pid_number(b);
}

// ---- Reading and writing ----

Error absent_or_unreadable() { return ioerr::make(ioerr::Kind::NotFound, std::string(kAbsentOrUnreadable)); }

std::optional<InfoJson> parse_info_json(std::string_view text) {
  auto record = rec::read<InfoJson>(text);
  if (!record || !pid_value_valid(record->pid)) return std::nullopt;
  return std::move(*record);
}

std::string info_json_text(const InfoJson& record) {
  // `input_backpressure` is written only as true; a read false is dropped.
  if (record.input_backpressure == false) {
    InfoJson copy = record;
    copy.input_backpressure.reset();
    return rec::write_compact(copy);
  }
  return rec::write_compact(record);
}

std::optional<InfoJson> read_info_json(const fs::path& dir) {
  for (int i = 0; i < kReadAttempts; ++i) {
    auto text = docfile::read_bytes(info_path(dir));
    if (!text) continue;
    if (auto record = parse_info_json(*text)) return record;
  }
  return std::nullopt;
}

InfoJson new_info_json(std::string id, std::string started, std::uint32_t pid, std::string session_id,
                       std::string state) {
  InfoJson r;
  r.id = std::move(id);
  r.started = std::move(started);
  r.pid = PidValue(static_cast<std::uint64_t>(pid));
  r.session_id = std::move(session_id);
  r.state = std::move(state);
  return r;
}

std::expected<flock::LockFile, Error> lock_info(const fs::path& dir) {
  auto lock = flock::lock_path(dir / kLockFile);
  if (!lock) return std::unexpected(ioerr::from_os(lock.error()));
  return std::move(*lock);
}

std::expected<void, Error> write_info_json(const fs::path& dir, const InfoJson& record) {
  if (auto w = atomic::write_atomic_synced(info_path(dir), info_json_text(record)); !w) {
    return std::unexpected(ioerr::from_os(w.error()));
  }
  return {};
}

namespace {

// Under the record's lock, before a write that does not start from the
// record in place: one that is there but does not read is moved aside (with
// its notice), so that the write cannot wipe what it held.
std::expected<void, Error> set_unreadable_aside(const fs::path& dir) {
  if (read_info_json(dir)) return {};
  std::error_code ec;
  if (fs::symlink_status(info_path(dir), ec).type() == fs::file_type::not_found) return {};
  if (auto moved = docfile::set_aside(info_path(dir), "unreadable endpoint record"); !moved) {
    return std::unexpected(moved.error());
  }
  return {};
}

}  // namespace

std::expected<void, Error> update_info_locked(const fs::path& dir, const InfoJson& record) {
  auto lock = lock_info(dir);
  if (!lock) return std::unexpected(lock.error());
  if (auto aside = set_unreadable_aside(dir); !aside) return aside;
  return write_info_json(dir, record);
}

std::expected<InfoJson, Error> upsert_info_locked(
    const fs::path& dir, const std::function<std::expected<InfoJson, Error>(std::optional<InfoJson>)>& build) {
  auto lock = lock_info(dir);
  if (!lock) return std::unexpected(lock.error());
  auto current = read_info_json(dir);
  const bool unread = !current;
  auto built = build(std::move(current));
  if (!built) return built;
  if (unread) {
    if (auto aside = set_unreadable_aside(dir); !aside) return std::unexpected(aside.error());
  }
  if (auto w = write_info_json(dir, *built); !w) return std::unexpected(w.error());
  return built;
}

// ---- Setters ----

std::expected<void, Error> set_status(const fs::path& dir, std::string_view status) {
  return modify_info_locked(dir, [&](InfoJson& r) { r.status = std::string(status); });
}

std::expected<void, Error> set_driven_by(const fs::path& dir, std::optional<std::string> node) {
  return modify_info_locked(dir, [&](InfoJson& r) { r.driven_by = std::move(node); });
}

std::expected<void, Error> set_controlled(const fs::path& dir, bool controlled) {
  return modify_info_locked(dir, [&](InfoJson& r) { r.controlled = controlled; });
}

std::expected<void, Error> set_viewer_count(const fs::path& dir, std::uint32_t count) {
  return modify_info_locked(dir, [&](InfoJson& r) {
    r.viewer_count = count == 0 ? std::nullopt : std::optional<std::uint32_t>(count);
  });
}

std::expected<void, Error> set_controllable(const fs::path& dir, std::optional<bool> controllable) {
  return modify_info_locked(dir, [&](InfoJson& r) { r.controllable = controllable; });
}

std::expected<void, Error> set_input_backpressure(const fs::path& dir, bool backed_up) {
  return modify_info_locked(dir, [&](InfoJson& r) {
    r.input_backpressure = backed_up ? std::optional<bool>(true) : std::nullopt;
  });
}

std::expected<void, Error> set_translation_fault(const fs::path& dir, std::optional<std::string> fault) {
  return modify_info_locked(dir, [&](InfoJson& r) { r.translation_fault = std::move(fault); });
}

std::expected<void, Error> set_host_error(const fs::path& dir, std::optional<std::string> error) {
  return modify_info_locked(dir, [&](InfoJson& r) { r.host_error = std::move(error); });
}

std::expected<void, Error> set_resources(const fs::path& dir, std::optional<std::string> resources) {
  return modify_info_locked(dir, [&](InfoJson& r) { r.resources = std::move(resources); });
}

std::expected<void, Error> set_rest_state(const fs::path& dir, std::string_view rest_state,
                                          std::optional<std::uint64_t> dormant_since_ms) {
  return modify_info_locked(dir, [&](InfoJson& r) {
    r.rest_state = std::string(rest_state);
    r.dormant_since_ms = dormant_since_ms;
  });
}

std::expected<void, Error> set_auto_suspend_after_ms(const fs::path& dir, std::uint64_t ms) {
  return modify_info_locked(dir, [&](InfoJson& r) { r.auto_suspend_after_ms = ms; });
}

std::expected<void, Error> set_psyche_host_error(const fs::path& dir, std::optional<std::string> reason,
                                                 const std::map<std::string, std::string>& slots) {
  return modify_info_locked(dir, [&](InfoJson& r) {
    if (!reason) {
      r.psyche_host_error.reset();
      return;
    }
    std::uint32_t attempts = 1;
    if (r.psyche_host_error) {
      const auto prev = r.psyche_host_error->attempts;
      attempts = prev == std::numeric_limits<std::uint32_t>::max() ? prev : prev + 1;
    }
    r.psyche_host_error = PsycheHostError{std::move(*reason), timefmt::now_utc_text(), attempts, slots};
  });
}

std::expected<void, Error> set_psyche_role_absent(const fs::path& dir, std::optional<std::string> role) {
  return modify_info_locked(dir, [&](InfoJson& r) {
    if (!role) {
      r.psyche_role_absent.reset();
    } else if (!r.psyche_role_absent || r.psyche_role_absent->role != *role) {
      r.psyche_role_absent = PsycheRoleAbsent{std::move(*role), timefmt::now_utc_text()};
    }
  });
}

namespace {

void take_offline(InfoJson& r) {
  r.status = std::string(kOffline);
  r.rest_state = std::string(kSuspended);
  r.dormant_since_ms.reset();
}

}  // namespace

std::expected<bool, Error> mark_offline_if_session(const fs::path& dir, std::optional<std::string_view> session_id) {
  return modify_info_locked(dir, [&](InfoJson& r) {
    if (session_id && *session_id != r.session_id) return false;
    take_offline(r);
    return true;
  });
}

std::expected<bool, Error> mark_offline_if_session_and_pid(const fs::path& dir, std::string_view session_id,
                                                           std::uint32_t pid) {
  return modify_info_locked(dir, [&](InfoJson& r) {
    if (r.session_id != session_id || pid_number(r.pid) != pid || r.status != kOnline) return false;
    take_offline(r);
    return true;
  });
}

std::expected<std::optional<std::string>, Error> mark_unbound_if_offline(const fs::path& dir) {
  return modify_info_locked(dir, [&](InfoJson& r) -> std::optional<std::string> {
    if (r.status != kOffline) return std::nullopt;
    r.status = std::string(kUnbound);
    return r.session_id;
  });
}

std::expected<bool, Error> revert_unbound_to_offline(const fs::path& dir, std::string_view session_id) {
  return modify_info_locked(dir, [&](InfoJson& r) {
    if (r.status != kUnbound || r.session_id != session_id) return false;
    r.status = std::string(kOffline);
    return true;
  });
}

std::expected<bool, Error> ensure_live_agent_record(const fs::path& dir, std::string_view id,
                                                    std::string_view adapter, std::string_view home_subnet,
                                                    std::optional<std::string_view> cwd, Adoptions& adoptions) {
  if (read_info_json(dir)) return false;
  InfoJson record = new_info_json(std::string(id), timefmt::now_utc_text(), static_cast<std::uint32_t>(::getpid()),
                                  "", std::string(kLiveAgent));
  if (cwd) record.cwd = std::string(*cwd);
  record.adapter = std::string(adapter);
  record.home_subnet = std::string(home_subnet);
  if (auto d = docfile::ensure_dir(dir); !d) return std::unexpected(d.error());
  {
    auto lock = lock_info(dir);
    if (!lock) return std::unexpected(lock.error());
    // Checked again under the lock: a record created meanwhile stays, and one
    // that cannot be read is kept aside rather than overwritten.
    if (read_info_json(dir)) return false;
    if (auto aside = set_unreadable_aside(dir); !aside) return std::unexpected(aside.error());
    if (auto w = write_info_json(dir, record); !w) return std::unexpected(w.error());
  }
  (void)set_status(dir, kUnbound);
  home::insert_first_member(adoptions, id, home_subnet);
  return true;
}

// ---- Status and liveness tests ----

InfoRead read_info_value(const fs::path& dir) {
  bool torn = false;
  for (int i = 0; i < kReadAttempts; ++i) {
    auto text = docfile::read_bytes(info_path(dir));
    if (!text) {
      if (text.error().is(ENOENT)) return InfoRead{InfoRead::Kind::Absent, {}, {}};
      continue;
    }
    if (auto doc = json::parse(*text)) return InfoRead{InfoRead::Kind::Document, std::move(*doc), std::move(*text)};
    torn = true;
  }
  return InfoRead{torn ? InfoRead::Kind::Torn : InfoRead::Kind::Absent, {}, {}};
}

std::optional<InfoJson> record_of(const InfoRead& read) {
  if (read.kind != InfoRead::Kind::Document) return std::nullopt;
  return parse_info_json(read.text);
}

bool is_online(const fs::path& dir) { return is_online(read_info_value(dir)); }

bool is_online(const InfoRead& r) {
  if (r.kind == InfoRead::Kind::Absent) return true;
  if (r.kind == InfoRead::Kind::Torn) return false;
  if (const auto* status = r.document.find("status"); status != nullptr && status->is<std::string>()) {
    return *status->get<std::string>() == kOnline;
  }
  const auto pid = low_bits(r.document.find("pid"));
  return pid ? proc::can_open(*pid) : true;
}

std::optional<std::string> read_status_text(const fs::path& dir) {
  InfoRead r = read_info_value(dir);
  if (r.kind != InfoRead::Kind::Document) return std::nullopt;
  const auto* status = r.document.find("status");
  if (status == nullptr || !status->is<std::string>()) return std::nullopt;
  return *status->get<std::string>();
}

bool status_is_unbound(const fs::path& dir) { return read_status_text(dir) == kUnbound; }

bool endpoint_is_live(std::string_view id, std::uint32_t pid, const fs::path& root) {
  std::optional<std::string> status;
  if (auto dir = perch::perch_dir_in(root, id)) status = read_status_text(*dir);
  if (!status) return proc::can_open(pid);
  return *status == kOnline || *status == kUnbound;
}

std::optional<std::uint32_t> read_info_pid(const fs::path& dir) {
  for (int i = 0; i < kReadAttempts; ++i) {
    auto text = docfile::read_bytes(info_path(dir));
    if (!text) continue;
    auto doc = json::parse(*text);
    if (!doc) continue;
    return low_bits(doc->find("pid"));
  }
  return std::nullopt;
}

PidVerdict pid_identity_verdict(bool pid_present, std::uint32_t pid, bool require_match, std::uint64_t expected_start) {
  if (!pid_present || pid == 0) return {};
  const proc::Identity id = proc::process_identity(pid);
  switch (id.kind) {
    case proc::Identity::Kind::Unknown: return {};
    case proc::Identity::Kind::Gone: return {kVerdictGone, 0};
    case proc::Identity::Kind::Alive:
      if (require_match && id.created != expected_start) return {kVerdictGone, id.created};
      return {kVerdictAlive, id.created};
  }
  return {};
}

}  // namespace kiv::info
