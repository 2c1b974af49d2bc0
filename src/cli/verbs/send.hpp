// `kiv send`: hand one message to another endpoint and return at once, and
// the sender identity and message composition it shares with `ring`.
//
// The verb settles the sender, applies the target's inbound admission (to
// the proven sender, never the `--from` claim), composes the text and
// delivers it on this node: to the target's ready listener (window
// "active_only") or into its spool. Every outcome is one coded line on
// standard error and an exit code, 0 for success and 1 for every failure;
// success lines go through the status-line writer. Standard output is not
// written. Not yet in this build, each reported by its line: the seal
// ceremony (`--seal`), native delivery through the broker (`--force-native`,
// `--prefer-native`), hosted-session delivery (a hosted target is spooled and
// its QUEUED line says so) and delivery to other nodes.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/dispatch.hpp"

namespace kiv::cli {

// The arguments; the texts are borrowed from the caller for the call.
struct SendArgs {
  std::string_view target;
  std::optional<std::string_view> from;
  bool idle_only = false;
  bool active_only = false;
  bool ephemeral = false;
  bool prefer_native = false;
  bool force_native = false;
  std::optional<std::string_view> json_payload;
  bool seal = false;
  std::optional<std::string_view> subnet;
  bool user_msg = false;
  std::optional<std::string_view> message;  // none: read standard input
};

int cmd_send(const SendArgs& args);
// The grammar's handler: reads the arguments and runs `cmd_send`.
int send_entry(const Invocation& inv);

// `--from` when given, else the calling session's endpoint, else "".
std::string resolve_sender(std::optional<std::string_view> from);
// Why a message body is refused: it holds a NUL byte, or bytes that are not
// UTF-8, first at byte `offset` (0-based) of the body as given. Such a body
// is never cut short at the NUL or read as empty: the verb refuses it whole.
struct BodyError {
  enum class Kind { Nul, NotUtf8 };
  Kind kind = Kind::Nul;
  std::size_t offset = 0;

  // "the body has a NUL byte at byte offset <n>", or "the body is not valid
  // UTF-8 at byte offset <n>".
  std::string text() const;
  bool operator==(const BodyError&) const = default;
};
// The first fault of `body`, the earlier one when it has both.
std::expected<void, BodyError> check_message_body(std::string_view body);
// The message body of `send` and `ring`: `given` when present, else all of
// standard input (what was read before a failing read counts), refused by
// `check_message_body`.
std::expected<std::string, BodyError> read_message_body(std::optional<std::string_view> given);
// "<line> seal=<token>" with a token, else the line.
std::string with_seal_suffix(std::string line, std::optional<std::string_view> token);

struct ComposedMessage {
  std::string text;
  bool restamped = false;  // user-msg was asked for and refused
};
// The text to deliver: a "user-msg" block only from a user-backed origin (no
// endpoint type, or "gateway"); with a JSON payload or a seal token an event
// block carrying them; else the trimmed body itself.
ComposedMessage cmd_send_user_msg(std::optional<std::string_view> origin, std::string_view sender,
                                  std::string_view body, bool user_msg, std::optional<std::string_view> json,
                                  std::optional<std::string_view> seal);

// The self id when it is not empty and its `info.json` reads.
std::optional<std::string> proven_sender(std::optional<std::string_view> self);
// "cli@<name>", or "cli" without a name.
std::string cli_origin_label(std::optional<std::string_view> name);
// Writes a success line on standard error, bright blue when FORCE_COLOR is set
// to anything but "0", or when NO_COLOR is unset and standard error is a
// terminal.
void print_status_line(std::string_view line);
// The colour decision of `print_status_line`.
bool status_line_colored(std::optional<std::string_view> force_color, bool no_color_set, bool stderr_is_tty);

}  // namespace kiv::cli
