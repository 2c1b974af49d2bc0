#include "daemon/firewall.hpp"

#include <cstdlib>

#include "base/utf8.hpp"
#include "store/mechanics/textcase.hpp"

namespace kiv::firewall {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string fix_command(std::string_view exe) {
  const std::string name = "\"" + std::string(kRuleName) + "\"";
  return "netsh advfirewall firewall delete rule name=" + name + " & netsh advfirewall firewall add rule name=" +
         name + " dir=in action=allow protocol=UDP program=\"" + std::string(exe) + "\"   (run elevated)";
}

std::string normalize_program_path(std::string_view path) {
  std::string p(utf8::trim(path));
  if (p.starts_with("\\\\?\\")) p.erase(0, 4);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return textcase::lower(p);
}

InboundVerdict probe_rule(const ShowResult& shown, std::string_view exe) {
  return std::visit(
      Overload{
          [](const shown::NotRun&) -> InboundVerdict { return verdict::Unknown{}; },
          [&](const shown::Absent&) -> InboundVerdict { return verdict::Missing{fix_command(exe)}; },
          [&](const shown::Listed& l) -> InboundVerdict {
            const std::string want = normalize_program_path(exe);
            for (const auto& p : l.programs) {
              if (normalize_program_path(p) == want) return verdict::Ok{};
            }
            if (l.programs.empty()) return verdict::Unknown{};
            return verdict::PathMismatch{l.programs.front(), std::string(exe), fix_command(exe)};
          },
      },
      shown);
}

RepairPlan plan_repair(const ShowResult& shown, std::string_view exe, bool elevated) {
  InboundVerdict v = probe_rule(shown, exe);
  if (std::holds_alternative<verdict::Ok>(v) || std::holds_alternative<verdict::Unknown>(v)) return plan::Nothing{};
  if (!elevated) return plan::NotElevated{std::move(v)};
  if (auto* m = std::get_if<verdict::Missing>(&v)) return plan::Create{m->fix};
  auto& pm = std::get<verdict::PathMismatch>(v);
  return plan::Repoint{pm.rule, pm.fix};
}

FirewallOutcome install_firewall_rule(std::string_view exe) {
  if (std::getenv("KIV_INSTALL_NO_FIREWALL") != nullptr) return outcome::Gated{};
  // Linux hosts admit the program without a rule of its own: nothing to do.
  (void)exe;
  return outcome::Unchanged{};
}

InboundVerdict ensure_inbound_rule(std::string_view exe) {
  // As for the install step: the host needs no rule, so the program is admitted.
  (void)exe;
  return verdict::Ok{};
}

}  // namespace kiv::firewall
