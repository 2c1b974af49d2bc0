// The terminal output reader: one thread per hosted session that drains the
// console's output stream (platform/pty.hpp) and hands what the child prints
// to the session's sink, which records it, broadcasts it to viewers and
// feeds the session's screen model.
//
// On the way the reader takes one thing out of the stream and answers it
// itself: the cursor-position query ESC [ 6 n. Everything printed before the
// query is handed to the sink first (so the screen model has seen it), then
// the cursor source gives the 1-based position and ESC [ row ; col R goes
// straight to the child's input (ESC [ 1 ; 1 R without a source). No sink
// ever sees the query. A query split across reads is recognised: up to three
// of its bytes are held back until the next read completes or breaks it.
//
// The sink is called once per read (plus once before each query) with at
// most kReadBytes + 3 bytes, never with an empty chunk, never at the same
// time as the cursor source; the reader holds no lock while calling either.
// A sink that blocks holds the reader up (and, through the full console, the
// child): it must hand the bytes on without waiting for a consumer.
//
// The thread ends when the stream ends (the child side closed, the surface
// was dropped), when a read fails, or when the owner stops it; what it held
// back is handed over first. `wait_output_quiet` is how the owner lets a
// session's last output land before it reports the child's exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/pty.hpp"

namespace kiv::reader {

// Bytes asked for per read of the console.
inline constexpr std::size_t kReadBytes = 8192;
// The longest a cursor answer waits for the child's input (a full input
// queue must not stop the output from draining); a late answer is dropped.
inline constexpr std::chrono::milliseconds kAnswerWait{500};
// The output counts as quiet once nothing new arrived for this long ...
inline constexpr std::chrono::milliseconds kQuietSpan{300};
// ... or once this much time has passed since the wait began.
inline constexpr std::chrono::milliseconds kQuietCap{5000};

// Receives each chunk of output, cursor queries removed.
using Sink = std::function<void(std::string_view chunk)>;
// The cursor's 1-based (row, col), read when a query is answered.
using CursorSource = std::function<std::pair<uint16_t, uint16_t>()>;

// The query matcher on its own: a state of at most three held-back bytes.
class QueryFilter {
 public:
  static constexpr std::string_view kQuery = "\x1b[6n";

  // Runs `chunk` through the matcher: the bytes to deliver are appended to
  // `pending`, and for each whole query `on_query()` is called at the point
  // where it ends (with `pending` holding what came before it).
  template <class F>
  void filter(std::string_view chunk, std::string& pending, F&& on_query) {
    std::size_t seg = 0;  // start of the current run of plain bytes
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      const char b = chunk[i];
      if (b == kQuery[matched_]) {
        if (matched_ == 0 && seg < i) pending.append(chunk.substr(seg, i - seg));
        if (++matched_ == kQuery.size()) {
          matched_ = 0;
          on_query();
        }
        seg = i + 1;
      } else if (matched_ > 0) {
        pending.append(kQuery.substr(0, matched_));  // a broken match goes out unchanged
        matched_ = b == kQuery[0] ? 1 : 0;
        seg = matched_ == 1 ? i + 1 : i;
      }
    }
    if (matched_ == 0 && seg < chunk.size()) pending.append(chunk.substr(seg));
  }

  // Appends the held-back bytes of a partial query to `pending` and forgets them.
  void flush(std::string& pending) {
    pending.append(kQuery.substr(0, matched_));
    matched_ = 0;
  }

  std::size_t held() const { return matched_; }

 private:
  std::size_t matched_ = 0;  // bytes of kQuery matched so far (0 to 3)
};

// ESC [ row ; col R.
std::string cursor_answer(uint16_t row, uint16_t col);

struct Progress;  // what the thread and the owner share; defined in reader.cpp

// The handle the owner keeps. Destroying it stops the thread (a read in
// progress is cut short; held-back bytes still reach the sink) and joins it,
// so the sink and cursor source must stay usable until then. Move-only.
class OutputReader {
 public:
  OutputReader(std::shared_ptr<Progress> progress, std::jthread thread);
  OutputReader(OutputReader&&) noexcept = default;
  OutputReader& operator=(OutputReader&&) noexcept = default;
  ~OutputReader() = default;

  // Asks the thread to end after the read in progress and its hand-over;
  // returns at once.
  void stop() { thread_.request_stop(); }

 private:
  friend uint64_t delivered_bytes(const OutputReader& reader);
  friend bool finished(const OutputReader& reader);
  friend bool wait_output_quiet(const OutputReader& reader, std::chrono::milliseconds span,
                                std::chrono::milliseconds cap);
  std::shared_ptr<Progress> progress_;
  std::jthread thread_;  // last: joined before the rest goes
};

// Takes the surface's output stream and a writer handle and starts the
// thread. The surface's ReaderTaken error when its stream was taken before.
std::expected<OutputReader, pty::PtyError> start_output_reader(pty::PtySurface& surface, Sink sink,
                                                               std::optional<CursorSource> cursor);

// Bytes handed to the sink so far.
uint64_t delivered_bytes(const OutputReader& reader);
// Whether the thread has ended (everything it will ever deliver was delivered).
bool finished(const OutputReader& reader);

// Waits until the delivered count has not changed for `span` (a chunk still
// in the sink's hands is no silence: its session may be busy), or the thread
// has ended, or `cap` has passed since the call. True when the output went
// quiet (or ended), false when the cap cut the wait short.
bool wait_output_quiet(const OutputReader& reader, std::chrono::milliseconds span = kQuietSpan,
                       std::chrono::milliseconds cap = kQuietCap);

}  // namespace kiv::reader
