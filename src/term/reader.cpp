#include "term/reader.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/thread.hpp"

namespace kiv::reader {

using Clock = std::chrono::steady_clock;

struct Progress {
  std::mutex mu;
  std::condition_variable changed;  // signalled after each hand-over and when the thread ends
  // Guarded by mu:
  uint64_t delivered = 0;
  bool handing_over = false;  // the sink holds a chunk: output is still landing
  bool finished = false;
};

namespace {

void reader_loop(std::stop_token stop, pty::ByteSource source, const pty::WriterHandle& writer, const Sink& sink,
                 const std::optional<CursorSource>& cursor, Progress& progress) {
  std::vector<char> buf(kReadBytes);
  std::string pending;
  pending.reserve(kReadBytes + QueryFilter::kQuery.size());
  QueryFilter filter;

  auto hand_over = [&] {
    if (pending.empty()) return;
    {
      std::lock_guard lock(progress.mu);
      progress.handing_over = true;
    }
    sink(pending);
    {
      std::lock_guard lock(progress.mu);
      progress.delivered += pending.size();
      progress.handing_over = false;
    }
    progress.changed.notify_all();
    pending.clear();
  };
  auto answer = [&] {
    hand_over();  // the screen model sees everything printed before the query
    const auto [row, col] = cursor ? (*cursor)() : std::pair<uint16_t, uint16_t>{1, 1};
    (void)writer->write(cursor_answer(row, col), Clock::now() + kAnswerWait);
  };

  while (!stop.stop_requested()) {
    auto n = source.read(buf, stop);
    if (!n || *n == 0) break;
    filter.filter(std::string_view(buf.data(), *n), pending, answer);
    hand_over();
  }
  filter.flush(pending);
  hand_over();
  {
    std::lock_guard lock(progress.mu);
    progress.finished = true;
  }
  progress.changed.notify_all();
}

}  // namespace

std::string cursor_answer(uint16_t row, uint16_t col) {
  return "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "R";
}

OutputReader::OutputReader(std::shared_ptr<Progress> progress, std::jthread thread)
    : progress_(std::move(progress)), thread_(std::move(thread)) {}

std::expected<OutputReader, pty::PtyError> start_output_reader(pty::PtySurface& surface, Sink sink,
                                                               std::optional<CursorSource> cursor) {
  auto source = pty::take_reader(surface);
  if (!source) return std::unexpected(source.error());
  auto progress = std::make_shared<Progress>();
  std::jthread thread = spawn(
      "kiv-pty-reader", [source = std::move(*source), writer = pty::writer_handle(surface), sink = std::move(sink),
                         cursor = std::move(cursor), progress](std::stop_token stop) mutable {
        reader_loop(std::move(stop), std::move(source), writer, sink, cursor, *progress);
      });
  return OutputReader(std::move(progress), std::move(thread));
}

uint64_t delivered_bytes(const OutputReader& reader) {
  std::lock_guard lock(reader.progress_->mu);
  return reader.progress_->delivered;
}

bool finished(const OutputReader& reader) {
  std::lock_guard lock(reader.progress_->mu);
  return reader.progress_->finished;
}

bool wait_output_quiet(const OutputReader& reader, std::chrono::milliseconds span, std::chrono::milliseconds cap) {
  Progress& p = *reader.progress_;
  std::unique_lock lock(p.mu);
  auto now = Clock::now();
  const auto cap_at = now + cap;
  auto still_since = now;
  uint64_t seen = p.delivered;
  while (!p.finished) {
    const auto quiet_at = still_since + span;
    p.changed.wait_until(lock, std::min(quiet_at, cap_at), [&] { return p.finished || p.delivered != seen; });
    now = Clock::now();
    if (p.finished) break;
    if (p.delivered != seen || p.handing_over) {
      seen = p.delivered;
      still_since = now;
    } else if (now >= quiet_at) {
      return true;
    }
    if (now >= cap_at) return false;
  }
  return true;
}

}  // namespace kiv::reader
