// What the session host's request handlers reach of one hosted session, and
// how they find it.
//
// The broker's session table maps a session id to its row; the handlers of
// "subscribe", "unsubscribe", "input" and "resize" need only the parts
// below. The dispatcher hands each handler a `FindSession` that looks the id
// up under the table's lock and returns copies of those shared parts, so no
// handler holds the table while it takes a session's output lock.
//
// `PtySink` is the session's pseudo-console as the host writes and sizes it;
// `TranslatorLink` is the part of an idle-delivery translation program that
// an input request touches. Both are implemented by their owners; each of
// their members must be safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::broker::host {

class SessionOutput;
struct SessionInput;
class TypingHold;

// A handler's failure: the text is the whole "error" reply the client sees.
struct HostError {
  std::string message;
  const std::string& text() const { return message; }
};

// The session's pseudo-console.
class PtySink {
 public:
  virtual ~PtySink() = default;
  // Writes the whole chunk to the child's input and flushes it.
  virtual std::expected<void, HostError> write(std::string_view bytes) = 0;
  // Changes the console's size.
  virtual std::expected<void, HostError> resize(std::uint16_t rows, std::uint16_t cols) = 0;
};

// A session's idle-delivery translation program, as input requests see it.
class TranslatorLink {
 public:
  virtual ~TranslatorLink() = default;
  // The hold that keeps typed input out of an envelope being typed.
  virtual TypingHold& typing_hold() = 0;
  // Tells the program, unless it is faulted, that the user typed
  // ({"type":"input"}); a failure is ignored.
  virtual void note_user_input() = 0;
};

struct SessionView {
  std::shared_ptr<SessionOutput> output;
  std::shared_ptr<SessionInput> input;
  std::shared_ptr<PtySink> pty;
  std::shared_ptr<TranslatorLink> translator;  // none without a translation program
};

struct FoundSession {
  std::optional<SessionView> session;  // none when no row has the id
  std::size_t live_sessions = 0;       // rows in the table, for refusal notices
};

using FindSession = std::function<FoundSession(std::uint64_t session_id)>;

}  // namespace kiv::broker::host
