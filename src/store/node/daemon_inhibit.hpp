// The daemon's spawn lock and the operator stop marker, two files of the home.
//
// "daemon-spawn.lock": commands that each find no daemon take an exclusive
// lock on it, so one of them starts the daemon; the lock waits without a
// bound (the holder bounds its own work) and ends when the guard closes or
// the process ends. The file stays and is never written.
// "daemon-stop.inhibit": present from an operator's stop until the next
// explicit start; while it stands automatic starts are declined. Its content
// is one line for people: "stopped_by_operator_at_epoch_secs=<secs>".
//
// Each operation has a form on the home and an `_at` form on a directory.
// Any thread.
#pragma once

#include <expected>
#include <filesystem>

#include "platform/error.hpp"
#include "platform/flock.hpp"

namespace kiv::daemon_inhibit {

using Error = platform::Error;
// Holds the spawn lock while it lives.
using SpawnLockGuard = flock::LockFile;

std::expected<SpawnLockGuard, Error> take_spawn_lock();
std::expected<SpawnLockGuard, Error> take_spawn_lock_at(const std::filesystem::path& dir);

// Any kind of entry at the marker path counts; an unexaminable path does not.
bool operator_stop_marked();
bool operator_stop_marked_at(const std::filesystem::path& dir);

std::expected<void, Error> mark_operator_stop();
std::expected<void, Error> mark_operator_stop_at(const std::filesystem::path& dir);

// A marker that is not there counts as cleared.
std::expected<void, Error> clear_operator_stop();
std::expected<void, Error> clear_operator_stop_at(const std::filesystem::path& dir);

std::filesystem::path stop_inhibit_path(const std::filesystem::path& dir);

}  // namespace kiv::daemon_inhibit
