#include "cli/verbs/send.hpp"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <iterator>

#include "base/out.hpp"
#include "base/timefmt.hpp"
#include "base/utf8.hpp"
#include "cli/selfres.hpp"
#include "msg/listener.hpp"
#include "msg/ready.hpp"
#include "proto/addr.hpp"
#include "proto/event.hpp"
#include "store/trust/access_admit.hpp"
#include "store/endpoint/info.hpp"
#include "store/node/perch.hpp"
#include "store/delivery/registry.hpp"

namespace kiv::cli {

namespace {

constexpr std::string_view kMsgSurface = "MSG";
constexpr std::string_view kUserMsgType = "user-msg";
constexpr std::string_view kBrightBlue = "\x1b[94m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr int kFailure = 1;

int fail(const std::string& line) {
  out::eprintln(line);
  return kFailure;
}

int succeed(const std::string& line) {
  print_status_line(line);
  return 0;
}

// The endpoint type of the calling session's endpoint, from its record.
std::optional<event::EndpointType> origin_type(std::optional<std::string_view> origin) {
  if (!origin || origin->empty()) return std::nullopt;
  auto dir = perch::perch_dir(*origin);
  if (!dir) return std::nullopt;
  auto rec = info::read_info_json(*dir);
  if (!rec) return std::nullopt;
  return event::parse_endpoint_type(rec->state);
}

// A hosted, controllable session: the broker would be asked to type the
// message into it. That road is not built yet, so such a target is spooled
// and its line says why. The agents registry (ready, online, controllable,
// and no listener registered) is asked last: opening it costs more than the
// rest of a send, and only a record that claims a hosted session needs it.
bool is_hosted_controllable(const listener::Target& target, const std::filesystem::path& root) {
  return target.ready_and_online && target.record && target.record->controllable == true &&
         !registry::lookup_agent_address(target.id, root);
}

std::string not_built(std::string_view what) {
  return "NOT_BUILT: " + std::string(what) + " is not built yet — nothing was done";
}

int report_force_native(const SendArgs& a, const std::string& text) {
  if (text.empty()) {
    return fail("FORCE_NATIVE_UNDELIVERED:" + std::string(a.target) +
                ": empty message (leg=empty) — --force-native is binary-or-nothing (not spooled)");
  }
  return fail(not_built("`kiv send --force-native` (delivery through the broker's translation binary)"));
}

// No perch on this node: the road to other nodes.
int report_remote(const SendArgs& a) {
  if (auto parsed = addr::parse_address(a.target); !parsed) {
    return fail("WAN_FAIL:" + std::string(a.target) + " — bad address: " + parsed.error().text());
  }
  // Without a subnet registry no other node is known to hold the target.
  return fail("NO_PERCH:" + std::string(a.target) + " is not listening");
}

}  // namespace

std::string resolve_sender(std::optional<std::string_view> from) {
  if (from) return std::string(*from);
  return selfres::resolve_self_perch().value_or("");
}

std::string BodyError::text() const {
  const std::string at = " at byte offset " + std::to_string(offset);
  return kind == Kind::Nul ? "the body has a NUL byte" + at : "the body is not valid UTF-8" + at;
}

std::expected<void, BodyError> check_message_body(std::string_view body) {
  // A body is text: a NUL or a malformed byte is refused here, whole, rather
  // than cut short or emptied further on.
  const std::size_t nul = body.find('\0');
  const auto invalid = utf8::first_invalid(body);
  if (invalid && *invalid < nul) return std::unexpected(BodyError{BodyError::Kind::NotUtf8, *invalid});
  if (nul != std::string_view::npos) return std::unexpected(BodyError{BodyError::Kind::Nul, nul});
  return {};
}

std::expected<std::string, BodyError> read_message_body(std::optional<std::string_view> given) {
  std::string body = given ? std::string(*given)
                           : std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  if (auto checked = check_message_body(body); !checked) return std::unexpected(checked.error());
  return body;
}

std::string with_seal_suffix(std::string line, std::optional<std::string_view> token) {
  if (token) line += " seal=" + std::string(*token);
  return line;
}

ComposedMessage cmd_send_user_msg(std::optional<std::string_view> origin, std::string_view sender,
                                  std::string_view body, bool user_msg, std::optional<std::string_view> json,
                                  std::optional<std::string_view> seal) {
  if (utf8::is_blank(body)) return {};
  ComposedMessage out;
  std::string_view type = "msg";
  if (user_msg) {
    type = event::message_event_type(true, origin_type(origin));
    out.restamped = type != kUserMsgType;
  }
  if (!json && !seal) {
    out.text = type == kUserMsgType ? event::render_user_msg_event(sender, body) : std::string(body);
    return out;
  }
  std::vector<event::Attribute> attrs{{"from", std::string(sender)}};
  if (json) attrs.push_back({"json", std::string(*json)});
  if (seal) attrs.push_back({"seal", std::string(*seal)});
  out.text = event::render_event(type, attrs, body);
  return out;
}

std::optional<std::string> proven_sender(std::optional<std::string_view> self) {
  if (!self || self->empty()) return std::nullopt;
  auto dir = perch::perch_dir(*self);
  if (!dir || !info::read_info_json(*dir)) return std::nullopt;
  return std::string(*self);
}

std::string cli_origin_label(std::optional<std::string_view> name) {
  return name && !name->empty() ? "cli@" + std::string(*name) : "cli";
}

bool status_line_colored(std::optional<std::string_view> force_color, bool no_color_set, bool stderr_is_tty) {
  bool forced = force_color && *force_color != "0";
  return forced || (!no_color_set && stderr_is_tty);
}

void print_status_line(std::string_view line) {
  const char* force = std::getenv("FORCE_COLOR");
  bool color = status_line_colored(force ? std::optional<std::string_view>(force) : std::nullopt,
                                   std::getenv("NO_COLOR") != nullptr, ::isatty(STDERR_FILENO) == 1);
  if (color) {
    out::eprintln(std::string(kBrightBlue) + std::string(line) + std::string(kReset));
  } else {
    out::eprintln(line);
  }
}

int cmd_send(const SendArgs& a) {
  const std::string t(a.target);
  // The calling session's endpoint is resolved once. Without --from it is
  // the sender, settled before the body is read; with it, only afterwards.
  std::optional<std::string> self;
  if (!a.from) self = selfres::resolve_self_perch();
  std::string sender = a.from ? std::string(*a.from) : self.value_or("");
  if (sender.empty()) sender = cli_origin_label(timefmt::machine_name());
  const auto read = read_message_body(a.message);
  if (!read) {
    return fail("BAD_MSG_BODY: refusing to send to " + t + ": " + read.error().text() + " (nothing was spooled)");
  }
  const std::string& body = *read;
  const std::string_view trimmed = utf8::trim(body);
  const auto root = perch::perch_root_dir();
  if (a.from) self = selfres::resolve_self_perch();
  const auto proven = proven_sender(self);

  // Admission judges the proven sender, for every target, before anything
  // is sealed, recorded or sent.
  if (access::is_refused(access::admit_and_note_outbound(a.target, kMsgSurface, proven))) {
    return fail("REFUSED:" + t + ": not delivered (nothing was spooled)");
  }
  if (a.seal) return fail(not_built("`kiv send --seal` (the seal ceremony)"));

  auto composed = cmd_send_user_msg(self, sender, trimmed, a.user_msg, a.json_payload, std::nullopt);
  if (composed.restamped) {
    out::eprintln("USER_MSG_RESTAMP:" + t + ": sender is not a user-backed origin — delivered as plain msg");
  }
  if (a.force_native) return report_force_native(a, composed.text);

  std::string_view window = a.active_only ? spool::kWindowActiveOnly
                            : a.idle_only ? spool::kWindowIdleOnly
                                          : spool::kWindowDefault;
  // The target is read once; every step below asks this value.
  const auto target = ready::read_target(a.target);
  auto result = listener::deliver_or_queue(target, sender, composed.text, root, window, a.ephemeral);
  if (!result) {
    return fail("SPOOL_FAIL:" + t + ": " + result.error().text() + " — not delivered (nothing was spooled)");
  }
  switch (*result) {
    case listener::DeliveryResult::Sent:
      return succeed("SENT:" + t);
    case listener::DeliveryResult::Queued:
      if (a.active_only) return succeed("DEFERRED:" + t);
      if (a.idle_only) return succeed("QUEUED(idle-only):" + t);
      // Only this line's wording depends on the broker road (a queued text is
      // never empty), so the road is judged here and nowhere else.
      if (is_hosted_controllable(target, root))
        return succeed("QUEUED:" + t + " (hosted session: delivery through the broker is not built yet)");
      return succeed("QUEUED:" + t);
    case listener::DeliveryResult::Empty:
      return fail("EMPTY_MSG: refusing to send empty message to " + t);
    case listener::DeliveryResult::NoPerch:
      if (a.active_only) return fail("NO_PERCH:" + t + " is not listening (active-only stays local-only)");
      return report_remote(a);
  }
  return kFailure;
}

int send_entry(const Invocation& inv) {
  const auto& m = inv.here;
  return cmd_send(SendArgs{.target = m.text("target").value_or(""),
                           .from = m.text("from"),
                           .idle_only = m.flag("idle_only"),
                           .active_only = m.flag("active_only"),
                           .ephemeral = m.flag("ephemeral"),
                           .prefer_native = m.flag("prefer_native"),
                           .force_native = m.flag("force_native"),
                           .json_payload = m.text("json_payload"),
                           .seal = m.flag("seal"),
                           .subnet = m.text("subnet"),
                           .user_msg = m.flag("user_msg"),
                           .message = std::nullopt});
}

}  // namespace kiv::cli
