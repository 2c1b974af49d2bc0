// The pseudo-console surface: one child program running on a pseudo-terminal
// of ours, with the handles through which the rest of the system talks to it.
//
// A surface owns the terminal's master side and the child. The child runs in
// a session of its own with the terminal as its controlling terminal and as
// its standard input, output and error; everything else it inherits is
// closed at exec and its signal dispositions are the defaults. The surface
// holds no terminal state: the output stream is taken once by the output
// reader (term/reader.hpp), input goes through one shared, lock-guarded
// writer, resizing sets the terminal's size (the child's foreground group
// gets SIGWINCH), waiting watches the child through a pidfd and killing ends
// the child's whole tree and process group.
//
// Threads: resizing, writing, waiting, killing and taking the reader each
// have a lock of their own and no call holds two, so a kill is never held up
// by a thread waiting for the child, and one write's bytes never interleave
// with another's. Waiting notes the child's end without reaping it: the pid
// stays the child's (a zombie) until the surface goes, so a kill can never
// hit a stranger that reused the pid.
//
// Dropping the surface closes the console: the output stream ends, a writer
// still held fails, the child's tree and group are killed and the child is
// reaped (waiting at most kReapWait).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.hpp"
#include "platform/process.hpp"

namespace kiv::pty {

// How long dropping a surface waits for its killed child to be reapable.
inline constexpr std::chrono::milliseconds kReapWait{5000};
// The terminal type a child starts with; a requested TERM replaces it. Our
// screen model understands what xterm programs send.
inline constexpr std::string_view kTermType = "xterm-256color";

// Rows first, then columns, everywhere. The pixel fields are always 0.
struct SurfaceSize {
  uint16_t rows = 0;
  uint16_t cols = 0;
  uint16_t pixel_width = 0;
  uint16_t pixel_height = 0;
  bool operator==(const SurfaceSize&) const = default;
};

SurfaceSize pty_size(uint16_t rows, uint16_t cols);

struct PtyError {
  enum class Kind { Open, Spawn, Io, ReaderTaken };
  Kind kind = Kind::Io;
  std::string detail;  // the platform's text; empty for ReaderTaken

  // "failed to open a pty: …", "failed to spawn a child under the pty: …",
  // "surface i/o failed: …", "the surface reader was already taken".
  std::string text() const;
};

using ExitStatus = process::ExitStatus;
using Clock = std::chrono::steady_clock;

// A built command: the program is exec'd as given (no PATH search; a
// relative path counts from the child's working directory).
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;                         // after argv[0]
  std::optional<std::filesystem::path> cwd;              // none: ours
  std::vector<std::pair<std::string, std::string>> env;  // over ours, each replacing its name
};

// The terminal's master side, shared by the surface, the writer and the
// output stream; defined in pty.cpp.
struct Console;

// The console's output stream. Move-only; used by one thread.
class ByteSource {
 public:
  explicit ByteSource(std::shared_ptr<Console> console);
  ByteSource(ByteSource&&) noexcept = default;
  ByteSource& operator=(ByteSource&&) noexcept = default;
  ~ByteSource() = default;

  // Waits for output and reads at most buf.size() bytes. 0 is the end of the
  // stream: every holder of the child's side has closed it, the surface was
  // dropped, or `stop` was requested (which wakes a waiting read). An
  // interrupted read is retried; other failures are Io.
  std::expected<std::size_t, PtyError> read(std::span<char> buf, std::stop_token stop = {});

 private:
  std::shared_ptr<Console> console_;
  fd::Fd wake_;  // an eventfd that a stop request makes readable
};

// The console's input stream: every write takes the lock, so one call's
// bytes never interleave with another's. Any thread.
class Writer {
 public:
  explicit Writer(std::shared_ptr<Console> console);

  // Writes every byte. While the child's input is full it waits, until
  // `deadline` (for the lock as well) or, without one, until the console
  // closes. A surface that was dropped, a child side that is gone, a missed
  // deadline: Io. After a failure some of the bytes may have gone.
  std::expected<void, PtyError> write(std::string_view bytes, std::optional<Clock::time_point> deadline = {});

 private:
  std::shared_ptr<Console> console_;
  std::timed_mutex mu_;  // held for one whole write
};
using WriterHandle = std::shared_ptr<Writer>;

// A child under a pseudo console; shared by the threads that use it, which
// go through the functions below. Defined in pty.cpp.
class PtySurface;

// Spawns `program` with `args`, in `cwd` (none: ours), with `env` over our
// environment, on a console of `size`. A program without '/' is looked up
// on PATH (process::find_on_path); one not found is a Spawn error. A
// relative path counts from our working directory.
std::expected<std::shared_ptr<PtySurface>, PtyError> spawn_pty_child(
    std::string_view program, const std::vector<std::string>& args, const std::optional<std::filesystem::path>& cwd,
    const std::vector<std::pair<std::string, std::string>>& env, SurfaceSize size);

// Opens a console of `size` and starts `cmd` on it. Returns once the child
// has exec'd; a child that could not (a missing program, a bad working
// directory, a NUL in a text) is a Spawn error and nothing is left behind.
std::expected<std::shared_ptr<PtySurface>, PtyError> open_surface(const Command& cmd, SurfaceSize size);

// The child's pid, recorded at spawn; never blocks.
std::optional<uint32_t> child_pid(const PtySurface& surface);
// Writes `bytes` to the child's input through the shared writer.
std::expected<void, PtyError> write_input(PtySurface& surface, std::string_view bytes);
// Sets the console's size as given (no clamping).
std::expected<void, PtyError> resize_surface(PtySurface& surface, SurfaceSize size);
// The output stream, once; a second take is ReaderTaken and changes nothing.
std::expected<ByteSource, PtyError> take_reader(PtySurface& surface);
// A new shared handle on the writer (the output reader's cursor answers).
WriterHandle writer_handle(const PtySurface& surface);
// Waits at most `timeout` for the child to end: its status, or none while it
// runs. Once ended, the same status on every call.
std::expected<std::optional<ExitStatus>, PtyError> wait_child(PtySurface& surface, std::chrono::milliseconds timeout);
// SIGKILL to the child's descendants, the child and its process group.
// Never fails; killing an ended child is harmless.
void kill_child(PtySurface& surface);

// The input queue: a bounded first-in-first-out queue of byte buffers.
// Senders are copied freely (a moved-from one is not used again) and never
// wait; the queue closes for the receiver once every sender copy is gone,
// and for senders once the receiver is gone.
enum class Offer { Queued, Full, Closed };

struct InputState;  // defined in pty.cpp
struct SenderLife;  // closes the queue when the last sender copy goes

class InputSender {
 public:
  explicit InputSender(std::shared_ptr<SenderLife> life) : life_(std::move(life)) {}
  // Queues `bytes` unless the queue is full or its receiver is gone.
  Offer offer(std::string bytes) const;

 private:
  std::shared_ptr<SenderLife> life_;
};

class InputReceiver {
 public:
  explicit InputReceiver(std::shared_ptr<InputState> state) : state_(std::move(state)) {}
  InputReceiver(InputReceiver&&) noexcept = default;
  InputReceiver& operator=(InputReceiver&&) noexcept;
  ~InputReceiver();

 private:
  friend std::optional<std::string> next_input(InputReceiver& receiver, std::stop_token stop);
  void close();
  std::shared_ptr<InputState> state_;
};

struct InputQueue {
  InputSender sender;
  InputReceiver receiver;
};

// A queue with room for `depth` buffers.
InputQueue input_queue(std::size_t depth);
// The next buffer, waiting while the queue is empty; none once every sender
// is gone and the queue is drained, or when `stop` is requested.
std::optional<std::string> next_input(InputReceiver& receiver, std::stop_token stop);

}  // namespace kiv::pty
