// The role-template checks and the dead-key warnings of retired roles.
#include <gtest/gtest.h>

#include "proto/emit.hpp"
#include "runtime/manifest/manifest.hpp"
#include "runtime/manifest_support.hpp"

namespace kiv::manifest::testing {
namespace {

struct Case {
  std::string tables;   // after the header
  std::string message;  // "" when the check passes
};

std::string check(const std::string& tables) {
  const Manifest m = read_ok(kHeader + tables);
  auto r = check_role_templates(m);
  return r ? "" : r.error().detail;
}

TEST(ManifestTemplates, RolesAndEnv) {
  const std::string not_key = "` is not a substitution key kiv-core can fill for this role — retired or misspelled? "
                              "(`adapter add`/`update` refuses it before registering)";
  const Case cases[] = {
      {"[session.self]\ncommand = 'h {id} {adapter_dir}'\n", ""},
      {"[session.notif]\ncommand = 'toast {notif_body}'\n", ""},
      {"[session.self]\ncommand = 'toast {notif_body}'\n", "[session.self] command: `{notif_body" + std::string("}") + not_key},
      {"[session.self]\ncommand = 'h {}'\n", "[session.self] command: `{}" + not_key},
      {"[session.self]\ncommand = 'h }'\n", ""},
      {"[session.self]\ncommand = 'h {bad} {'\n",
       "[session.self] command: unterminated `{` — every placeholder needs a closing `}`"},
      {"[session.resume]\ncommand = 'h'\ncwd = '{nope}'\n", "[session.resume] cwd: `{nope}" + not_key},
      {"[session.notif]\ncommand = 'h'\nkeys = ['notif_id']\n", ""},
      {"[session.self]\ncommand = 'h'\nkeys = ['id', 'notif_id']\n",
       "[session.self] keys: declared `{notif_id}` is not a substitution key kiv-core can fill for this role"},
      {"[env.V]\ndirection = 'read'\n[session.echo_commune]\ncommand = 'h'\nenv_remove = ['W', 'V']\n",
       "[session.echo_commune] env_remove strips `V`, but [env.V] is direction = \"read\" (captured + threaded onto the "
       "spawn env) — a var cannot be both stripped and threaded"},
      {"[env.V]\ndirection = 'inject'\nvalue = 'v'\n[session.self]\ncommand = 'h'\nenv_remove = ['V', 'W']\n", ""},
      {"[env.V]\ndirection = 'inject'\nvalue = '{notif_id}'\n",
       "[env.V] value: `{notif_id}` is not a substitution key kiv-core can fill (retired or misspelled?)"},
      {"[env.V]\ndirection = 'inject'\nvalue = '{id'\n",
       "[env.V] value: unterminated `{` — every placeholder needs a closing `}`"},
      {"[env.V]\ndirection = 'inject'\n", ""},
      {"[session.notif]\ncommand = '{x}'\n[session.self]\ncommand = '{y}'\n", "[session.self] command: `{y}" + not_key},
      {"[session.self]\ncommand = 'h'\n[env.A]\ndirection = 'inject'\nvalue = '{a}'\n",
       "[env.A] value: `{a}` is not a substitution key kiv-core can fill (retired or misspelled?)"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.tables), c.message) << c.tables;
}

TEST(ManifestTemplates, RetiredRoleOnlyWarns) {
  emit::Capture capture;
  EXPECT_EQ(check("[session.psyche_init]\ncommand = 'p {x} {x} {'\ncwd = '{id}'\nkeys = ['k']\n"
                  "[session.psyche_resume]\ncommand = '{bad}'\n"),
            "[session.psyche_resume] command: `{bad}` is not a substitution key kiv-core can fill for this role — "
            "retired or misspelled? (`adapter add`/`update` refuses it before registering)");
  const std::string prefix = "MANIFEST_DEAD_KEY:a: [session.psyche_init] ";
  const std::string dead = "`, not a fillable key — this role is retired (never spawned); remove the dead reference";
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                prefix + "references `{x}" + dead, prefix + "references `{x}" + dead, prefix + "references `{k}" + dead,
                prefix + "has an unterminated `{` — this role is retired (never spawned); fix or remove the template"}));
}

TEST(ManifestTemplates, RolesInTheirFixedOrder) {
  const Manifest m = read_ok(kHeader + "[session.notif]\ncommand = 'n'\n[session.self]\ncommand = 's'\n");
  const auto roles = session_roles(m.session);
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(roles[0].name, "self");
  EXPECT_EQ(roles[0].role->command, "s");
  EXPECT_EQ(roles[1].name, "notif");
}

TEST(ManifestTemplates, InvocationBudget) {
  SessionRole role;
  EXPECT_EQ(invocation_budget(nullptr).count(), 90);
  EXPECT_EQ(invocation_budget(&role).count(), 90);
  const std::pair<uint64_t, int64_t> cases[] = {{0, 0}, {300, 300}, {301, 300}, {UINT64_MAX, 300}, {45, 45}};
  for (const auto& [declared, granted] : cases) {
    role.invocation_budget_secs = declared;
    EXPECT_EQ(invocation_budget(&role).count(), granted) << declared;
  }
}

}  // namespace
}  // namespace kiv::manifest::testing
