#include "cli/verbs/ready.hpp"

#include "base/out.hpp"
#include "cli/verbs/send.hpp"
#include "msg/compose.hpp"
#include "msg/listener.hpp"
#include "msg/ready.hpp"

namespace kiv::cli {

namespace {

void print_drained(std::string_view receiver, const std::vector<spool::Message>& messages) {
  for (const auto& m : messages) print_received_message(receiver, m.from, m.body);
}

// One receive on the listener, then one drain of the spool.
void cycle(listener::ReadyAgent& agent) {
  if (auto frame = ready::recv(agent)) print_received_message(agent.id, frame->from, frame->body);
  print_drained(agent.id, ready::drain_spool(agent));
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
  print_drained(agent->id, agent->backlog);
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
