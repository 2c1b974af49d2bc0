#include "cli/verbs/brain.hpp"

#include "cli/dispatch.hpp"
#include "daemon/brainproc/main.hpp"
#include "proto/emit.hpp"

namespace kiv::cli {

namespace {
constexpr int kBrainExitCode = 1;
}  // namespace

int node_brain_verb(const Invocation& inv) {
  const auto generation = inv.here.number("generation").value_or(0);
  const auto reason = inv.here.text("start_reason").value_or("cold");
  const brain::Error ended = brainproc::run_brain(generation, reason);
  emit::emit_line("BRAIN_EXIT: " + ended.text());
  return kBrainExitCode;
}

}  // namespace kiv::cli
