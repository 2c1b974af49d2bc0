#include "cli/verbs/ring.hpp"

#include <stdexcept>
#include <type_traits>
#include <variant>

#include "base/out.hpp"
#include "base/utf8.hpp"
#include "cli/selfres.hpp"
#include "cli/verbs/send.hpp"
#include "msg/compose.hpp"
#include "msg/ring.hpp"
#include "store/node/perch.hpp"

namespace kiv::cli {

namespace {

constexpr int kFailure = 1;

int fail(const std::string& line) {
  out::eprintln(line);
  return kFailure;
}

// The SENT or QUEUED status line of a ring that does not wait.
void sent_or_queued(const std::string& target, bool queued) {
  print_status_line((queued ? "QUEUED:" : "SENT:") + target);
}

}  // namespace

std::string ring_timeout_label(const RingTimeout& timeout) {
  return std::to_string(timeout.count) + (timeout.unit == RingTimeout::Unit::Minutes ? "m" : "s");
}

std::string ring_timeout_message(std::string_view target, std::string_view label) {
  return "TIMEOUT:" + std::string(target) + " did not reply within " + std::string(label);
}

std::string queued_no_reply_line(std::string_view target, std::string_view label) {
  std::string t(target);
  return "QUEUED_NO_REPLY:" + t +
         " was not listening, so the message is spooled and still uncollected — no reply within " + std::string(label) +
         ". It will be delivered when " + t + " next listens.";
}

int cmd_ring(const RingArgs& a) {
  const std::string target(a.target);
  const std::string sender = resolve_sender(a.from);
  if (sender.empty()) return fail("NO_SELF: ring needs a sender id (--from <id> or $DAZ_SESSION_ID)");
  const auto body = read_message_body(std::nullopt);
  if (!body) {
    return fail("BAD_MSG_BODY: refusing to ring " + target + ": " + body.error().text() + " (nothing was sent)");
  }
  const auto root = perch::perch_root_dir();
  const std::string label = ring_timeout_label(a.timeout);
  const auto origin = proven_sender(selfres::resolve_self_perch());

  auto outcome = ring::ring_and_wait(target, sender, origin, utf8::trim(*body), a.timeout.duration(), root);
  namespace o = ring::outcome;
  return std::visit(
      [&](const auto& v) -> int {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, o::Reply>) {
          out::println(compose::compose_msg_event(sender, v.from, v.body));
          out::flush();
          return 0;
        } else if constexpr (std::is_same_v<V, o::TimedOut>) {
          out::eprintln(ring_timeout_message(target, label));
          return 0;
        } else if constexpr (std::is_same_v<V, o::QueuedNoReply>) {
          out::eprintln(queued_no_reply_line(target, label));
          return 0;
        } else if constexpr (std::is_same_v<V, o::Refused>) {
          return fail("REFUSED:" + target + ": not delivered (nothing was spooled)");
        } else if constexpr (std::is_same_v<V, o::HandedToReadyRinger>) {
          print_status_line("SENT:" + target + " (reply will arrive on your listener)");
          return 0;
        } else if constexpr (std::is_same_v<V, o::RingerPerchExists>) {
          sent_or_queued(target, v.queued);
          out::eprintln("RING_PERCH_EXISTS:" + sender + " already has a perch (" + v.reason +
                        ") — ring will not adopt it, so this call does not wait. The reply arrives on your own "
                        "listener.");
          return 0;
        } else if constexpr (std::is_same_v<V, o::RingerStaleDir>) {
          sent_or_queued(target, v.queued);
          out::eprintln("RING_STALE_DIR:" + sender + " has an empty perch dir at " + v.path.string() +
                        " — ring will not reuse or delete a dir it did not create, so this call does not wait. If "
                        "no agent or endpoint is starting up under that id, remove the directory by hand and ring "
                        "again.");
          return 0;
        } else if constexpr (std::is_same_v<V, o::NoPerch>) {
          return fail("NO_PERCH:" + target + " is not listening");
        } else if constexpr (std::is_same_v<V, o::EmptyBody>) {
          return fail("EMPTY_MSG: refusing to ring " + target + " with an empty message");
        } else {
          static_assert(std::is_same_v<V, o::NotDelivered>);
          return fail("RING_FAIL:" + target + ": " + v.reason + " — nothing was sent");
        }
      },
      outcome);
}

int ring_entry(const Invocation& inv) {
  auto timeout = parse_ring_timeout(inv.here.text("timeout").value_or("30"));
  // The parser checked the value already; a refusal here is a programming fault.
  if (!timeout) throw std::logic_error("ring --timeout passed the parser but does not read: " + timeout.error());
  return cmd_ring(
      RingArgs{.target = inv.here.text("target").value_or(""), .from = inv.here.text("from"), .timeout = *timeout});
}

}  // namespace kiv::cli
