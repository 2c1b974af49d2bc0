// Resize transitions: changing a session's console size without drawing
// output written for one size into a screen of another.
//
// Only the controller may resize ("resize"). From the start of a transition
// the output path (output.hpp) still numbers and rings every chunk but holds
// it here instead of feeding the screen or the parties. The broker waits for
// the output to go quiet (at most `kSettleCap`), marks the console resized,
// resizes it, and commits: the held output is replayed into the screen model
// at the size each chunk was written for, viewers get "size", and every
// party gets one synchronising repaint ("output" with sync). The
// presentation floor set then makes a later resume from before the resize a
// repaint instead of a replay (attach.hpp). When the console refuses the
// size, the transition is rolled back: the held output is replayed at the
// old size and synced, and no "size" is sent.
//
// At most one transition per session; a second resize waits up to
// `kTransitionWait` for it. Functions taking `OutputState&` require the
// output lock; those taking `SessionOutput&` take it around each step and
// never hold it across a wait, a sleep or the console call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/broker/host/output.hpp"
#include "daemon/broker/host/session.hpp"
#include "daemon/conn.hpp"
#include "daemon/frame.hpp"

namespace kiv::broker::host {

// How long a resize waits for another transition in flight, and how often it looks.
inline constexpr std::chrono::seconds kTransitionWait{1};
inline constexpr std::chrono::milliseconds kTransitionRetry{5};
// The longest wait for the output to go quiet before the console is resized.
inline constexpr std::chrono::milliseconds kSettleCap{250};
// Output is quiet when no chunk arrived for this long.
inline constexpr std::chrono::milliseconds kQuietWindow{20};
inline constexpr std::chrono::milliseconds kSettlePoll{5};
// Held output beyond this many bytes is counted as overflow and not held.
inline constexpr std::uint64_t kHoldCapacity = 1048576;

inline constexpr std::string_view kResizeInFlight = "a resize transition is already in flight for this session";

// Serves "resize" (no reply on success). Errors: "bad resize payload:
// <error>", "no such session <id>", the controller-exclusive refusal, the
// in-flight text, "resize failed: <console error>".
std::expected<void, HostError> handle_resize(const frame::Json& payload, conn::BrokerConn& conn,
                                             const FindSession& find);

// Opens a transition, retrying while another is in flight.
std::expected<void, HostError> begin_resize(SessionOutput& output, std::uint16_t rows, std::uint16_t cols);
// Opens a transition now; returns the size before it, or the in-flight error.
std::expected<std::pair<std::uint16_t, std::uint16_t>, HostError> open_transition(OutputState& st,
                                                                                   std::uint16_t rows,
                                                                                   std::uint16_t cols);
// Waits until no chunk arrived for `kQuietWindow`, at most `kSettleCap`.
void settle_drain(SessionOutput& output);
// Output arriving from now on was written for the new size.
void mark_pty_resized(OutputState& st);
// KIV_TEST_RESIZE_WINDOW_MS: a test seam's sleep between the console
// resize and the commit.
void resize_window_seam();
// Once the session has ended (`OutputState::ended`) both only close the
// transition: nothing may follow the parties' "exit".
void commit_resize(OutputState& st, std::uint16_t rows, std::uint16_t cols);
void abort_resize(OutputState& st);
// Settles an open transition at once, as far as it got: committed at the new
// size once the console was marked resized, rolled back otherwise. The end
// of the session does this so that the held output reaches the parties
// before their "exit".
void finish_transition(OutputState& st);

// Feeds the held output into the screen model at each chunk's size, ends at
// rows x cols, and returns what the model passed through undrawn.
std::string replay_held(OutputState& st, const ResizeTransition& transition, std::uint16_t rows,
                        std::uint16_t cols);
// Sets the presentation floor and sends every party the repaint followed by
// `captured`, numbered with the last held seq (or the last seq).
void resize_sync(OutputState& st, const ResizeTransition& transition, std::string_view captured);
// New size of the state; viewers are sent "size" (the controller is not).
void apply_size(OutputState& st, std::uint16_t rows, std::uint16_t cols);

// The output path's side of a transition.
void note_held_seq(ResizeTransition& transition, std::uint64_t seq);
void hold_output(ResizeTransition& transition, std::string_view bytes);

}  // namespace kiv::broker::host
