// Session empowerments: removing a session's record and the operator's line
// that describes one empowerment.
//
// The record of session S is home/sessions/<S sanitised>/empowerments.json
// (perch::empowerments_path). Removal touches only that file. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace kiv::empower {

using Error = platform::Error;

// Removes the file; one that does not exist counts as removed.
std::expected<void, Error> remove_if_present(const std::filesystem::path& path);

// Drops every empowerment of the session: removes its empowerments.json
// through `remove_if_present`. (The name is the one its callers know; it
// loads nothing.)
std::expected<void, Error> load_empowerments_at(std::string_view session_id);

// "empowered for <subnet> via admin bring-up — this seat may set that
// subnet's control-surface modes until the session ends or the controller
// detaches".
std::string empowerment_line(std::string_view subnet);

}  // namespace kiv::empower
