#include "store/node/perch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "platform/fileio.hpp"
#include "platform/homedir.hpp"
#include "proto/addr.hpp"
#include "base/utf8.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/mechanics/docfile.hpp"

namespace kiv::perch {

namespace {

constexpr std::string_view kInfoJson = "info.json";
constexpr std::string_view kCustodyJson = "psyche-custody.json";
constexpr std::string_view kActivityFile = ".activity";
constexpr std::string_view kBoundaryEcho = ".boundary-echo";
constexpr std::string_view kIdleMarker = ".idle";
constexpr std::string_view kPsycheSuffix = "-psyche";
constexpr std::string_view kWorkerMark = "-w";

constexpr char kHexUpper[] = "0123456789ABCDEF";

Error invalid(std::string message) { return Error{"", EINVAL, std::move(message)}; }

Error fs_error(const std::string& context, const std::error_code& ec) {
  return platform::sys_error(context, ec.value());
}

void append_encoded_byte(std::string& out, unsigned char b) {
  out += '%';
  out += kHexUpper[b >> 4];
  out += kHexUpper[b & 0xF];
}

// The perch file `name` of an id.
std::expected<fs::path, Error> perch_file(std::string_view id, std::optional<std::string_view> parent,
                                          std::string_view name) {
  auto dir = perch_dir(id, parent);
  if (!dir) return dir;
  return *dir / name;
}

bool is_real_dir(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec) && !e.is_symlink(ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The entries of `dir` in listing order; empty when it cannot be read.
std::vector<fs::directory_entry> entries_of(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

}  // namespace

bool adapter_name_ok(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (std::size_t pos = 0; pos < name.size();) {
    auto d = utf8::decode_at(name, pos);
    char32_t c = d.ch;
    if ((c == utf8::kReplacement && d.len == 1) || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || utf8::is_space(c) ||
        c == '/' || c == '\\' || c == ':')
      return false;
    pos += d.len;
  }
  return true;
}

// ---- Home ----

fs::path home_dir() { return homedir::home(); }
fs::path root_dir() { return home_dir(); }
fs::path default_home_dir() { return homedir::default_home(); }

// ---- Fixed paths ----

fs::path identity_dir() { return home_dir() / "identity"; }
fs::path trust_dir() { return identity_dir() / "trust"; }
fs::path perch_root_dir() { return home_dir() / kPerchRootName; }
fs::path adapters_dir() { return home_dir() / "adapters"; }
fs::path tracked_dir() { return home_dir() / "tracked"; }
fs::path sessions_dir() { return home_dir() / "sessions"; }
fs::path engine_room_cwd_path() { return home_dir() / "engineroom" / "cwd"; }
fs::path psyche_ops_dir() { return identity_dir() / "psyche-ops"; }
fs::path trust_warnings_dir() { return trust_dir() / "trust-warnings"; }
fs::path node_key_path() { return identity_dir() / "node.key"; }
fs::path epoch_path() { return identity_dir() / "epoch"; }
fs::path notifs_db_path() { return identity_dir() / "notifs.db"; }
fs::path roster_path() { return identity_dir() / "roster.json"; }
fs::path subnet_path() { return identity_dir() / "subnet.json"; }
fs::path visibility_path() { return identity_dir() / "visibility.json"; }
fs::path inbound_path() { return identity_dir() / "inbound.json"; }
fs::path rotation_pending_path() { return identity_dir() / "rotation-pending.json"; }
fs::path seals_path() { return trust_dir() / "seals.json"; }
fs::path access_path() { return trust_dir() / "access.json"; }
fs::path grants_path() { return trust_dir() / "grants.json"; }
fs::path knocks_path() { return trust_dir() / "knocks.json"; }
fs::path contacts_path() { return trust_dir() / "contacts.json"; }
fs::path recent_outbound_path() { return trust_dir() / "recent-outbound.json"; }
fs::path engine_room_path() { return trust_dir() / "engine-room.json"; }
fs::path engine_room_gate_path() { return trust_dir() / "engine-room-gate.json"; }
fs::path seal_ceremony_gate_path() { return trust_dir() / "seal-ceremony-gate.json"; }
fs::path engine_room_empower_gate_path() { return trust_dir() / "engine-room-empower-gate.json"; }
fs::path enrollments_path() { return trust_dir() / "enrollments.json"; }

// ---- Peer address book ----

fs::path peer_addrs_path() { return identity_dir() / "peer-addrs.json"; }

// ---- Segments ----

bool is_reserved_device_name(std::string_view segment) {
  std::string up(segment);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL"}) {
    if (up == name) return true;
  }
  for (std::string_view prefix : {"COM", "LPT"}) {
    if (up.size() == prefix.size() + 1 && up.starts_with(prefix) && up[3] >= '1' && up[3] <= '9') return true;
  }
  return false;
}

std::string encode_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '_';
    if (keep)
      out += ch;
    else
      append_encoded_byte(out, b);
  }
  if (is_reserved_device_name(out)) {
    std::string first;
    append_encoded_byte(first, static_cast<unsigned char>(out[0]));
    out.replace(0, 1, first);
  }
  return out;
}

std::string sanitize_segment(std::string_view text) {
  std::string out(text);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '/' || c == '\\' || c == ':'; }, '_');
  return out;
}

bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// ---- Paths with arguments ----

fs::path session_dir(std::string_view session_id) {
  std::string seg = sanitize_segment(session_id);
  if (seg.find_first_not_of('.') == std::string::npos) {
    // "", "." and ".." would name the sessions directory or its parent.
    seg = seg.empty() ? "_" : std::string(seg.size(), '_');
  }
  return sessions_dir() / seg;
}

fs::path empowerments_path(std::string_view session_id) { return session_dir(session_id) / "empowerments.json"; }

fs::path service_dir(std::string_view name) { return service_dir_in(home_dir(), name); }

fs::path service_dir_in(const fs::path& base, std::string_view name) {
  return base / "services" / encode_segment(name);
}

fs::path serve_registry_path_in(const fs::path& base) { return base / "serve" / "registry"; }

std::expected<fs::path, Error> shells_dir_in(const fs::path& root, std::string_view id) {
  if (auto ok = check_id(id); !ok) return std::unexpected(ok.error());
  return root / id / "shells";
}

std::expected<fs::path, Error> shell_dir(const fs::path& root, std::string_view id, std::string_view shell) {
  auto dir = shells_dir_in(root, id);
  if (!dir) return dir;
  if (!is_single_component(shell)) return std::unexpected(invalid("invalid shell name: " + std::string(shell)));
  return *dir / shell;
}

// ---- Adapter web root ----

std::expected<fs::path, Error> adapter_web_dir(const fs::path& base, std::string_view adapter) {
  if (!adapter_name_ok(adapter)) return std::unexpected(invalid("adapter name must be a single safe path segment"));
  return base / "adapters" / adapter / "web";
}

std::expected<fs::path, Error> check_web_root_confined(const fs::path& actual, const fs::path& expected) {
  std::error_code ec;
  fs::path canon = fs::canonical(actual, ec);
  if (ec) return std::unexpected(fs_error("canonicalize " + actual.string(), ec));
  auto st = fs::status(canon, ec);
  if (ec) return std::unexpected(fs_error("metadata " + canon.string(), ec));
  if (fs::is_directory(st) && canon == expected) return canon;
  return std::unexpected(invalid("adapter web root is redirected outside its core-owned path: " + actual.string()));
}

std::expected<fs::path, Error> adapter_web_root(const fs::path& adapters, std::string_view adapter) {
  if (auto ok = adapter_web_dir({}, adapter); !ok) return ok;
  std::error_code ec;
  fs::path abs = fs::absolute(adapters, ec);
  if (ec) return std::unexpected(fs_error("absolute " + adapters.string(), ec));
  if (abs.filename().empty() && abs.has_relative_path()) abs = abs.parent_path();  // a trailing separator
  if (!abs.has_relative_path()) return std::unexpected(invalid("adapters directory needs a parent"));
  fs::path parent = abs.parent_path();
  if (auto r = homedir::create_dirs(parent); !r) return std::unexpected(r.error());
  fs::path expected = fs::canonical(parent, ec);
  if (ec) return std::unexpected(fs_error("canonicalize " + parent.string(), ec));
  fs::path built = parent;
  for (const fs::path& level : {abs.filename(), fs::path(adapter), fs::path("web")}) {
    built /= level;
    expected /= level;
    if (::mkdir(built.c_str(), homedir::kPrivateDirMode) == 0)
      homedir::hand_back(built);
    else if (errno != EEXIST)
      return std::unexpected(platform::sys_error("create directory " + built.string()));
    if (auto ok = check_web_root_confined(built, expected); !ok) return std::unexpected(ok.error());
  }
  return built;
}

std::expected<fs::path, Error> existing_adapter_web_root(const fs::path& home, std::string_view adapter) {
  auto built = adapter_web_dir(home, adapter);
  if (!built) return built;
  std::error_code ec;
  fs::path canon_home = fs::canonical(home, ec);
  if (ec) return std::unexpected(fs_error("canonicalize " + home.string(), ec));
  auto expected = adapter_web_dir(canon_home, adapter);
  if (!expected) return expected;
  return check_web_root_confined(*built, *expected);
}

// ---- Ids ----

bool is_worker_id(std::string_view id) {
  auto at = id.rfind(kWorkerMark);
  if (at == std::string_view::npos || at == 0) return false;
  auto digits = id.substr(at + kWorkerMark.size());
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

IdKind classify_id(std::string_view id) {
  if (is_worker_id(id)) return IdKind::Worker;
  if (id.size() > kPsycheSuffix.size() && id.ends_with(kPsycheSuffix)) return IdKind::Psyche;
  return IdKind::Plain;
}

bool is_nested_kind(IdKind kind) { return kind != IdKind::Plain; }

std::optional<std::string> base_id(std::string_view id, IdKind kind) {
  switch (kind) {
    case IdKind::Psyche:
      if (id.size() > kPsycheSuffix.size() && id.ends_with(kPsycheSuffix))
        return std::string(id.substr(0, id.size() - kPsycheSuffix.size()));
      return std::nullopt;
    case IdKind::Worker:
      if (is_worker_id(id)) return std::string(id.substr(0, id.rfind(kWorkerMark)));
      return std::nullopt;
    case IdKind::Plain: break;
  }
  return std::nullopt;
}

std::expected<void, Error> check_id(std::string_view id) {
  auto ok = addr::validate_endpoint_id(id);
  if (!ok) return std::unexpected(invalid(addr::AddressError{addr::AddressPart::Id, ok.error()}.text()));
  return {};
}

// ---- Placement ----

std::expected<fs::path, Error> perch_dir_in(const fs::path& root, std::string_view id,
                                            std::optional<std::string_view> parent) {
  if (auto ok = check_id(id); !ok) return std::unexpected(ok.error());
  IdKind kind = classify_id(id);
  if (!is_nested_kind(kind)) return root / id;
  std::optional<std::string> host;
  if (parent) {
    if (auto ok = check_id(*parent); !ok) return std::unexpected(ok.error());
    host = std::string(*parent);
  } else {
    host = base_id(id, kind);
  }
  if (!host) return root / id;
  return root / *host / kNestedDir / id;
}

std::expected<fs::path, Error> perch_dir(std::string_view id, std::optional<std::string_view> parent) {
  return perch_dir_in(perch_root_dir(), id, parent);
}

std::expected<fs::path, Error> info_json_path(std::string_view id, std::optional<std::string_view> parent) {
  return perch_file(id, parent, kInfoJson);
}
std::expected<fs::path, Error> spool_db_path(std::string_view id, std::optional<std::string_view> parent) {
  return perch_file(id, parent, "spool.db");
}
std::expected<fs::path, Error> ready_marker_path(std::string_view id, std::optional<std::string_view> parent) {
  return perch_file(id, parent, "ready");
}
std::expected<fs::path, Error> idle_marker_path(std::string_view id, std::optional<std::string_view> parent) {
  return perch_file(id, parent, kIdleMarker);
}
std::expected<fs::path, Error> echo_edge_path(std::string_view id, std::optional<std::string_view> parent) {
  return perch_file(id, parent, ".echo-edge");
}
std::expected<fs::path, Error> more_done_path(std::string_view id, std::optional<std::string_view> parent) {
  return perch_file(id, parent, ".more-done");
}
fs::path info_json_in(const fs::path& dir) { return dir / kInfoJson; }
fs::path ready_marker_in(const fs::path& dir) { return dir / "ready"; }

// ---- Listing ----

std::vector<std::string> list_perch_ids(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : entries_of(dir)) {
    if (!is_real_dir(e) || !is_file(e.path() / kInfoJson)) continue;
    std::string name = e.path().filename().native();
    if (docfile::valid_utf8(name)) out.push_back(std::move(name));
  }
  return out;
}

std::vector<fs::path> walk_perches(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : entries_of(root)) {
    if (!is_real_dir(e)) continue;
    if (is_file(e.path() / kInfoJson)) out.push_back(e.path());
    for (const auto& n : entries_of(e.path() / kNestedDir)) {
      if (is_real_dir(n) && is_file(n.path() / kInfoJson)) out.push_back(n.path());
    }
  }
  return out;
}

std::vector<std::pair<fs::path, bool>> nested_with_custody(const fs::path& root, std::string_view id) {
  std::vector<std::pair<fs::path, bool>> out;
  if (!check_id(id)) return out;
  for (const auto& e : entries_of(root / id / kNestedDir)) {
    if (!is_real_dir(e)) continue;
    if (is_file(e.path() / kInfoJson))
      out.emplace_back(e.path(), false);
    else if (is_file(e.path() / kCustodyJson))
      out.emplace_back(e.path(), true);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Markers ----

bool has_idle_marker(const fs::path& dir) { return entry_exists(dir / kIdleMarker); }

std::string_view activity_word(const fs::path& dir) { return has_idle_marker(dir) ? "idle" : "busy"; }

void write_activity(const fs::path& dir, bool idle, std::uint64_t since_ms) {
  std::string line = std::string(idle ? "idle" : "busy") + " " + std::to_string(since_ms);
  (void)atomic::write_atomic(dir / kActivityFile, line);
}

Activity read_activity(const fs::path& dir) {
  Activity a{has_idle_marker(dir), std::nullopt};
  std::string text = fileio::read_file(dir / kActivityFile).value_or("");
  std::string_view t = utf8::trim(text);
  auto sp = t.find(' ');
  if (sp == std::string_view::npos) return a;
  std::string_view word = t.substr(0, sp);
  std::string_view rest = utf8::trim(t.substr(sp + 1));
  if ((word == "idle") != a.idle) return a;  // stale: disagrees with the marker
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec == std::errc() && p == rest.data() + rest.size() && !rest.empty()) a.since = v;
  return a;
}

void write_boundary_echo(const fs::path& dir, std::string_view text) {
  (void)atomic::write_new_atomic(dir / kBoundaryEcho, text, false);
}

std::optional<std::string> take_boundary_echo(const fs::path& dir) {
  auto text = fileio::read_file(dir / kBoundaryEcho);
  if (!text || !docfile::valid_utf8(*text)) return std::nullopt;
  (void)fileio::remove_file(dir / kBoundaryEcho);
  std::string_view t = utf8::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> read_boundary_echo(std::string_view id, std::optional<std::string_view> parent) {
  auto dir = perch_dir(id, parent);
  if (!dir) return std::nullopt;
  return take_boundary_echo(*dir);
}

}  // namespace kiv::perch
