#include "cli/verbs/ready.hpp"

#include <span>

#include "base/out.hpp"
#include "cli/verbs/send.hpp"
#include "msg/compose.hpp"
#include "msg/listener.hpp"
#include "msg/ready.hpp"

namespace kiv::cli {

namespace {

// Prints the messages held from the spool, delivering each for good once it
// is flushed: a process killed while printing leaves the rest (and the one
// it was printing) to the next take, and a reader too slow for a whole
// batch still sees it progress.
void print_held(const listener::ReadyAgent& agent, const std::vector<spool::MessageRow>& messages) {
  for (const auto& m : messages) {
    print_received_message(agent.id, m.from, m.body);
    ready::confirm(agent, std::span(&m, 1));
  }
}

// One receive on the listener, acknowledged once printed, then one drain of
// the spool.
void cycle(listener::ReadyAgent& agent) {
  if (auto got = ready::recv(agent)) {
    print_received_message(agent.id, got->frame.from, got->frame.body);
    got->ack();
  }
  print_held(agent, ready::drain_spool(agent));
}

}  // namespace

void print_received_message(std::string_view receiver, std::string_view from, std::string_view body) {
  for (const auto& chunk : compose::compose_msg_event_chunks(receiver, from, body)) out::println(chunk);
  out::flush();
}

int cmd_ready(const ReadyArgs& a) {
  auto agent = listener::register_ready_agent(a.id, a.subnet);
  if (!agent) {
    out::eprintln("READY_FAIL:" + std::string(a.id) + ": " + agent.error());
    return 1;
  }
  print_status_line("READY:" + agent->id);
  print_held(*agent, agent->backlog);
  if (a.once) {
    cycle(*agent);
    ready::close(*agent);
    return 0;
  }
  for (;;) cycle(*agent);
}

int ready_entry(const Invocation& inv) {
  return cmd_ready(ReadyArgs{
      .id = inv.here.text("id").value_or(""), .once = inv.here.flag("once"), .subnet = inv.here.text("subnet")});
}

}  // namespace kiv::cli
