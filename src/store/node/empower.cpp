#include "store/node/empower.hpp"

#include <algorithm>
#include <system_error>

#include "platform/fileio.hpp"
#include "store/mechanics/storedoc.hpp"
#include "store/node/perch.hpp"

namespace kiv::empower {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "empowerments.json";

Error no_record(std::string_view session_id) {
  return Error{"empowerments of session '" + std::string(session_id) + "'", EINVAL,
               "the id names no session directory"};
}

// Replaces the record at `path` under its lock (the lock also creates the
// session directory).
std::expected<void, Error> save_locked(const Empowerments& record, const fs::path& path) {
  auto lock = storedoc::lock_document(path);
  if (!lock) return std::unexpected(lock.error());
  return save_empowerments_to(record, path);
}

}  // namespace

std::optional<fs::path> empowerments_file(std::string_view session_id) {
  const std::string segment = perch::sanitize_segment(session_id);
  // These would name the sessions directory or its parent; perch turns them
  // into '_' names that another id may own too.
  if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
  return perch::empowerments_path(session_id);
}

// ---- Record and documents ----

Empowerments load_empowerments_from(const fs::path& path) { return storedoc::load<Empowerments>(path); }

std::expected<void, Error> save_empowerments_to(const Empowerments& record, const fs::path& path) {
  return storedoc::save(record, path);
}

Empowerments load_empowerments(std::string_view session_id) {
  const auto path = empowerments_file(session_id);
  return path ? load_empowerments_from(*path) : Empowerments{};
}

std::expected<void, Error> save_empowerments(const Empowerments& record, std::string_view session_id) {
  const auto path = empowerments_file(session_id);
  if (!path) return std::unexpected(no_record(session_id));
  return save_empowerments_to(record, *path);
}

bool has_subnet(const Empowerments& record, std::string_view subnet) {
  return std::ranges::find(record.subnets, subnet) != record.subnets.end();
}

void insert_subnet(Empowerments& record, std::string_view subnet) {
  if (!has_subnet(record, subnet)) record.subnets.emplace_back(subnet);
}

std::expected<void, Error> grant_session_empowerment(std::string_view session_id, std::string_view subnet) {
  const auto path = empowerments_file(session_id);
  if (!path) return std::unexpected(no_record(session_id));
  // Held from load to save: a grant racing this one is not lost.
  auto lock = storedoc::lock_document(*path);
  if (!lock) return std::unexpected(lock.error());
  Empowerments record = load_empowerments_from(*path);
  insert_subnet(record, subnet);
  return save_empowerments_to(record, *path);
}

// ---- Removal ----

std::expected<void, Error> remove_if_present(const fs::path& path) {
  auto r = fileio::remove_file(path);
  if (!r && r.error().is(ENOENT)) return {};
  return r;
}

std::expected<void, Error> remove_session_empowerments(std::string_view session_id) {
  const auto path = empowerments_file(session_id);
  if (!path) return {};  // such an id holds nothing
  return remove_if_present(*path);
}

std::optional<std::size_t> revoke_other_sessions(std::string_view keep) {
  return revoke_other_sessions_in(perch::sessions_dir(), keep);
}

std::optional<std::size_t> revoke_other_sessions_in(const fs::path& sessions_dir, std::string_view keep) {
  const fs::path kept = sessions_dir / perch::sanitize_segment(keep);
  std::error_code ec;
  fs::directory_iterator it(sessions_dir, ec);
  if (ec) return std::nullopt;
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    if (entry == kept) continue;
    if (fileio::remove_file(entry / kFileName)) ++removed;
  }
  return removed;
}

// ---- Carrying ----

std::expected<bool, Error> retire_empowerments_file(const fs::path& path, const Remover& remove) {
  auto removed = remove(path);
  if (removed || removed.error().is(ENOENT)) return false;
  // Not removable: empty it where it stands (a plain write, as the atomic
  // replace would need the same directory rights that just failed).
  if (auto emptied = fileio::write_file(path, rec::write_pretty(Empowerments{})); !emptied)
    return std::unexpected(emptied.error());
  return true;
}

namespace {

// Carries the record at `from` to whatever `write` stores it in.
EmpowerCarry carry_record(const fs::path& from, const Remover& remove,
                          const std::function<std::expected<void, Error>(const Empowerments&)>& write) {
  Empowerments record = load_empowerments_from(from);
  // Retired before anything is written: a failure from here on leaves the
  // empowerments in one place or none, never in two.
  auto retired = retire_empowerments_file(from, remove);
  if (record.subnets.empty()) return carry::Nothing{};
  if (!retired) return carry::Stranded{from, retired.error().text()};
  if (auto saved = write(record); !saved) return carry::Dropped{saved.error().text()};
  return carry::Carried{std::move(record), *retired};
}

}  // namespace

EmpowerCarry move_empowerments_with(const fs::path& from, const fs::path& to, const Remover& remove) {
  if (from == to) return carry::Nothing{};
  return carry_record(from, remove, [&](const Empowerments& record) { return save_locked(record, to); });
}

EmpowerCarry move_empowerments_between(const fs::path& from, const fs::path& to) {
  return move_empowerments_with(from, to, fileio::remove_file);
}

EmpowerCarry move_empowerments(std::string_view from, std::string_view to) {
  const auto source = empowerments_file(from);
  if (!source) return carry::Nothing{};
  if (const auto dest = empowerments_file(to)) return move_empowerments_between(*source, *dest);
  // No destination can be written: the carry fails as any refused write does.
  return carry_record(*source, fileio::remove_file, [&](const Empowerments&) -> std::expected<void, Error> {
    return std::unexpected(no_record(to));
  });
}

std::string empowerment_line(std::string_view subnet) {
  return "empowered for " + std::string(subnet) +
         " via admin bring-up \xE2\x80\x94 this seat may set that subnet's control-surface modes until the session "
         "ends or the controller detaches";
}

}  // namespace kiv::empower
