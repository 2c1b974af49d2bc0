// The node's inbound firewall rule for its UDP (QUIC) endpoint.
//
// The judging of a rule is kept whole: the rule's name, the fix command an
// operator pastes, how program paths are compared, the verdict of a probe and
// the repair plan. What sits behind a probe is a backend. On Linux a host has
// no per-program inbound rule by default, so the Linux backend reports the
// rule as not needed: the check answers `ok` and an install changes nothing;
// `KIV_INSTALL_NO_FIREWALL` still turns the install step off. Stateless and
// safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kiv::firewall {

inline constexpr std::string_view kRuleName = "kiv-core inbound UDP";

// The verdict of a probe.
namespace verdict {
struct Ok {};
struct Missing {
  std::string fix;
};
struct PathMismatch {
  std::string rule;
  std::string running;
  std::string fix;
};
struct Unknown {};
}  // namespace verdict
using InboundVerdict = std::variant<verdict::Ok, verdict::Missing, verdict::PathMismatch, verdict::Unknown>;

// What showing the rule gave: the firewall could not be asked, the rule is
// listed (with the program paths the listing names, in listing order), or it
// is absent.
namespace shown {
struct NotRun {};
struct Listed {
  std::vector<std::string> programs;
};
struct Absent {};
}  // namespace shown
using ShowResult = std::variant<shown::NotRun, shown::Listed, shown::Absent>;

// The repair plan.
namespace plan {
struct Nothing {};
struct Create {
  std::string fix;
};
struct Repoint {
  std::string previous;
  std::string fix;
};
struct NotElevated {
  InboundVerdict verdict;
};
}  // namespace plan
using RepairPlan = std::variant<plan::Nothing, plan::Create, plan::Repoint, plan::NotElevated>;

// The outcome of the install step.
namespace outcome {
struct Unchanged {};
struct Gated {};
struct Created {};
struct Repointed {
  std::string previous;
};
struct Skipped {
  std::string fix;
  InboundVerdict verdict;
};
struct Unrepaired {
  std::string fix;
};
}  // namespace outcome
using FirewallOutcome = std::variant<outcome::Unchanged, outcome::Gated, outcome::Created, outcome::Repointed,
                                     outcome::Skipped, outcome::Unrepaired>;

// The one-line command an operator runs elevated to (re)create the rule for
// the executable at `exe`.
std::string fix_command(std::string_view exe);
// Trimmed, without a leading `\\?\`, "/" as "\", lower case: two paths name
// the same program when these are equal.
std::string normalize_program_path(std::string_view path);
InboundVerdict probe_rule(const ShowResult& shown, std::string_view exe);
RepairPlan plan_repair(const ShowResult& shown, std::string_view exe, bool elevated);

// The install step for the executable at `exe` on this host.
FirewallOutcome install_firewall_rule(std::string_view exe);
// The background check for the executable at `exe` on this host.
InboundVerdict ensure_inbound_rule(std::string_view exe);

}  // namespace kiv::firewall
