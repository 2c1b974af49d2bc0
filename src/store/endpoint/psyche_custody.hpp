// The psyche custody: `psyche-custody.json` in a companion's own perch (under
// its parent's `nested` directory) names the harness session the companion
// owns, so every later launch resumes that session and the hook verbs can
// tell a companion's session from any other.
//
// The record is compact JSON {"session_id": ...}, replaced through the synced
// atomic write. The value in force is the session id trimmed of white space;
// a blank one counts as no custody. Readers never fail. No lock; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/record.hpp"
#include "store/mechanics/ioerr.hpp"

namespace kiv::psyche_custody {

inline constexpr std::string_view kCustodyFile = "psyche-custody.json";

struct PsycheCustody {
  std::string session_id;
};

std::filesystem::path custody_path(const std::filesystem::path& dir);
// The trimmed session id; none when the record is missing, unreadable or blank.
std::optional<std::string> read_custody(const std::filesystem::path& dir);
// Creates `dir` when missing and stores `session_id`.
std::expected<void, ioerr::Error> write_custody(const std::filesystem::path& dir, std::string_view session_id);
// Success also when there was no record.
std::expected<void, ioerr::Error> clear_custody(const std::filesystem::path& dir);
// A random version-4 UUID text.
std::string new_custody_session_id();
// The name of the first companion perch under root/<endpoint>/nested, in
// listing order, whose custody equals `session_id` exactly; none otherwise.
std::optional<std::string> find_custody_holder(const std::filesystem::path& root, std::string_view session_id);

}  // namespace kiv::psyche_custody

template <>
struct kiv::rec::Record<kiv::psyche_custody::PsycheCustody> {
  using T = kiv::psyche_custody::PsycheCustody;
  static constexpr std::string_view name = "PsycheCustody";
  static constexpr auto fields = std::tuple{rec::field("session_id", &T::session_id)};
};
