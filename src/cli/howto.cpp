#include "cli/howto.hpp"

#include <algorithm>

#include "cli/precheck.hpp"

namespace kiv::cli {

namespace {

constexpr std::string_view kReady =
    "# how-to: ready — receive messages\n"
    "\n"
    "Pick a short lower-case perch id for yourself. If this session already has an endpoint, `kiv whoami` shows it.\n"
    "\n"
    "## Preferred: a long-running listener\n"
    "\n"
    "When your harness can host a long-running background task, run:\n"
    "\n"
    "    kiv ready <id>\n"
    "\n"
    "It blocks for the session's life, so start it as a background task and read its standard output.\n"
    "- `READY:<id>` on standard error is the online signal.\n"
    "- The spooled backlog drains first; after that each delivery prints as it arrives, one event block line per\n"
    "  message (type msg, the sender in `from`).\n"
    "- Bodies carry `<br>` for line breaks and the entities `&lt;`, `&gt;` and `&quot;`; undo `&amp;` last.\n"
    "- Attribute values write line breaks as `&#10;`; decode those first. Only the composed attributes\n"
    "  `trust-warning` and `mnemonics-json` need it.\n"
    "- An oversized delivery arrives as `EVENT-PART` lines: join them in seq order.\n"
    "\n"
    "## Fallback: one cycle at a time\n"
    "\n"
    "When no long-running task is possible, run:\n"
    "\n"
    "    kiv ready <id> --once\n"
    "\n"
    "It drains the backlog, waits for one live delivery and exits. Run it again after every exit.\n"
    "\n"
    "## Replying\n"
    "\n"
    "Pipe your reply to `kiv send <sender>`, the sender being the envelope's `from`. An empty `from` is anonymous\n"
    "and cannot be answered.\n"
    "\n"
    "## Going offline\n"
    "\n"
    "    kiv endpoint stop <id>\n"
    "\n"
    "The spool is kept; messages queue until your next `ready`.\n";

constexpr std::string_view kSend =
    "# how-to: send — deliver messages\n"
    "\n"
    "## Fire and forget\n"
    "\n"
    "The body is read from standard input:\n"
    "\n"
    "    kiv send <target>\n"
    "\n"
    "- `SENT:<target>` means it was delivered live.\n"
    "- `QUEUED:<target>` means it was spooled for the target's next `kiv ready`. That is success: do not retry.\n"
    "\n"
    "## Replying\n"
    "\n"
    "Send to the `from` of the message you received. There is no reply mode.\n"
    "\n"
    "## Send and wait for the reply\n"
    "\n"
    "    kiv ring <target> --timeout 30\n"
    "\n"
    "The reply is printed on standard output. The wait is in minutes unless a suffix `s` or `m` sets the unit\n"
    "(`90s`, `2m`). `TIMEOUT` after the wait is exit code 0: the message landed, and the reply will go to your\n"
    "listener.\n"
    "\n"
    "## Who you are\n"
    "\n"
    "The sender id is detected in most sessions; `--from <id>` overrides it.\n";

constexpr std::string_view kSubnet =
    "# how-to: subnet — pair machines so agents can reach across nodes\n"
    "\n"
    "A subnet is the trust boundary that lets agents on different machines reach each other; messaging on one\n"
    "machine needs none. One machine mints the subnet, and every other machine joins it with a 6-digit code.\n"
    "\n"
    "## On the first machine\n"
    "\n"
    "    kiv subnet create <name>\n"
    "\n"
    "It prints the current code, an otpauth URI and a terminal QR code, and needs elevation. Show the code again\n"
    "with `kiv subnet show-code [<name>]` (the name may be left out when the node holds one subnet). The code rotates\n"
    "with the clock (TOTP): read a fresh one right before joining.\n"
    "\n"
    "## On each joining machine\n"
    "\n"
    "    kiv subnet join <name> --code <6-digit>\n"
    "\n"
    "It finds a member over the local network and relay rendezvous and runs the code-authenticated ceremony. In an\n"
    "interactive terminal a missing name or code is prompted for. It needs elevation; success makes the machine a\n"
    "full member.\n"
    "\n"
    "## Checking membership\n"
    "\n"
    "`kiv subnet status [--nodes]`, or the bare `kiv subnet`, shows membership without printing seeds or codes.\n"
    "\n"
    "## Reaching a remote agent\n"
    "\n"
    "    kiv send <id>@<node>\n"
    "\n"
    "`kiv endpoint list` shows the subnet roster. To leave: `kiv subnet leave <name>`.\n";

constexpr std::string_view kLive =
    "# how-to: live — run as a live agent (a Self + a Psyche companion)\n"
    "\n"
    "A live agent is a Self (the endpoint) with a Psyche companion that carries its context across resets. A ready\n"
    "agent is the lighter form, without a Psyche.\n"
    "\n"
    "## Bring-up: the persistent relay loop\n"
    "\n"
    "    kiv api listen <id> --manifest <manifest>\n"
    "\n"
    "Fire it through your harness's long-running listener mechanism. It binds the live perch, brings up the Psyche\n"
    "and streams event lines for the session's life; standard error shows `BOUND:<id>` and then `READY:<id>`. With\n"
    "`--adapter <name:profile>` the manifest is resolved from the registered adapter and `--manifest` may be left\n"
    "out.\n"
    "\n"
    "## --once is not for live agents\n"
    "\n"
    "It forwards one delivery and exits.\n"
    "\n"
    "## What makes an agent live\n"
    "\n"
    "The manifest's `[session.psyche_init]` section: its presence is the gate, and the core never spawns it. Without\n"
    "it a ready agent comes up. The daemon drives the Psyche as one bounded `[session.psyche_resume]` turn per event.\n"
    "\n"
    "## Boundaries and going offline\n"
    "\n"
    "On a session boundary fire the same `kiv api listen <id>` again; the relay resumes. Going offline is ending the\n"
    "listen process; `kiv endpoint shutdown <id>` ends the Psyche with the perch.\n";

}  // namespace

const std::vector<HowToTopic>& how_to_topics() {
  static const std::vector<HowToTopic> topics = {
      {"ready", "receive messages: listener guidance + the --once fallback loop", kReady},
      {"send", "deliver messages: send vs ring, replies, SENT vs QUEUED", kSend},
      {"subnet", "pair machines: create vs join, the 6-digit code, reaching remote agents", kSubnet},
      {"live", "run as a live agent: the persistent listen relay, --once is NOT it, the Psyche seam", kLive},
  };
  return topics;
}

std::string how_to_topic_list() {
  std::vector<ListingRow> rows;
  std::size_t width = 0;
  for (const auto& t : how_to_topics()) {
    rows.emplace_back(t.topic, std::string(t.summary));
    width = std::max(width, t.topic.size());
  }
  return help_listing_lines(rows, width);
}

std::vector<std::string_view> how_to_topic_names() {
  std::vector<std::string_view> out;
  for (const auto& t : how_to_topics()) out.push_back(t.topic);
  return out;
}

std::optional<HowToTopic> find_how_to_topic(std::string_view name) {
  for (const auto& t : how_to_topics()) {
    if (t.topic == name) return t;
  }
  return std::nullopt;
}

}  // namespace kiv::cli
