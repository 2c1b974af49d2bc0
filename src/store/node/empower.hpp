// Session empowerments: the subnets over which one agent session has proven
// the admin code, kept as long as that session.
//
// The record of session S is home/sessions/<S sanitised>/empowerments.json
// (perch::empowerments_path). A session id that sanitises to "", "." or ".."
// names no record: it reads as none and every write is refused, so that such
// an id can never share a file with another session.
//
// A grant loads, inserts and saves under the record's lock, so concurrent
// grants to one session all stay. Carrying a session's record to the next
// session retires the source first and writes the destination second, so a
// failure leaves the empowerments in at most one place. Loading never fails
// (missing is empty; an unparsable record is set aside with a notice and
// reads as empty). Any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/record.hpp"
#include "platform/error.hpp"

namespace kiv::empower {

using Error = platform::Error;

// Never changes: the stored form of empowerments.json.
struct Empowerments {
  std::vector<std::string> subnets;  // in the order granted, no duplicates
  bool operator==(const Empowerments&) const = default;
};

// The outcomes of carrying one session's record to another.
namespace carry {
// Nothing to carry: the same file, or the source held no subnet.
struct Nothing {
  bool operator==(const Nothing&) const = default;
};
struct Carried {
  Empowerments carried;
  bool emptied_in_place = false;  // the source could not be removed and was emptied
  bool operator==(const Carried&) const = default;
};
// The source was retired but the destination not written: earn them again.
struct Dropped {
  std::string error;
  bool operator==(const Dropped&) const = default;
};
// The source could be neither removed nor emptied: it may still grant.
struct Stranded {
  std::filesystem::path source;
  std::string error;
  bool operator==(const Stranded&) const = default;
};
}  // namespace carry
using EmpowerCarry = std::variant<carry::Nothing, carry::Carried, carry::Dropped, carry::Stranded>;

// Removes a file; the production removal of a carry.
using Remover = std::function<std::expected<void, Error>(const std::filesystem::path&)>;

// The session's record path; none for an id that sanitises to "", "." or "..".
std::optional<std::filesystem::path> empowerments_file(std::string_view session_id);

Empowerments load_empowerments(std::string_view session_id);
std::expected<void, Error> save_empowerments(const Empowerments& record, std::string_view session_id);
Empowerments load_empowerments_from(const std::filesystem::path& path);
std::expected<void, Error> save_empowerments_to(const Empowerments& record, const std::filesystem::path& path);

bool has_subnet(const Empowerments& record, std::string_view subnet);
// Appends the subnet unless it is already there.
void insert_subnet(Empowerments& record, std::string_view subnet);
// Adds the subnet to the session's record and saves it (also when it was
// already there), under the record's lock.
std::expected<void, Error> grant_session_empowerment(std::string_view session_id, std::string_view subnet);

// Removes the file; one that does not exist counts as removed.
std::expected<void, Error> remove_if_present(const std::filesystem::path& path);
// Drops every empowerment of the session (an id that names no record holds
// none: success).
std::expected<void, Error> remove_session_empowerments(std::string_view session_id);
// Removes the records of every session but `keep`; the number removed, or
// none when the sessions directory cannot be listed. Single failures are
// skipped.
std::optional<std::size_t> revoke_other_sessions(std::string_view keep);
std::optional<std::size_t> revoke_other_sessions_in(const std::filesystem::path& sessions_dir, std::string_view keep);

// Carries the record of session `from` to session `to`.
EmpowerCarry move_empowerments(std::string_view from, std::string_view to);
EmpowerCarry move_empowerments_between(const std::filesystem::path& from, const std::filesystem::path& to);
// The same with the removal given, so that a failing one can stand in.
EmpowerCarry move_empowerments_with(const std::filesystem::path& from, const std::filesystem::path& to,
                                    const Remover& remove);
// Removes the file with `remove`; when that fails (other than for a missing
// file) empties it in place instead. True when it was emptied; the error of
// the emptying write when neither worked.
std::expected<bool, Error> retire_empowerments_file(const std::filesystem::path& path, const Remover& remove);

// "empowered for <subnet> via admin bring-up — this seat may set that
// subnet's control-surface modes until the session ends or the controller
// detaches".
std::string empowerment_line(std::string_view subnet);

}  // namespace kiv::empower

template <>
struct kiv::rec::Record<kiv::empower::Empowerments> {
  using T = kiv::empower::Empowerments;
  static constexpr std::string_view name = "Empowerments";
  static constexpr auto fields = std::tuple{rec::field("subnets", &T::subnets).or_default()};
};
