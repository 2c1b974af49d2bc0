// The subnets through which admission knows a remote node, as the node
// context reads them from this home's subnet store and roster.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "proto/emit.hpp"
#include "store/node/perch.hpp"
#include "store/node/roster.hpp"
#include "store/node/subnet.hpp"
#include "store/scoped_home.hpp"
#include "store/trust/access_admit.hpp"
#include "support/support.hpp"

namespace kiv::access {
namespace {

namespace fs = std::filesystem;

const std::string kRemote(64, 'b');
const std::string kOther(64, 'c');

// A roster row as its author writes it.
std::string row(std::string_view subnet, std::string_view key) {
  return R"({"pubkey_hex":")" + std::string(key) + R"(","subnet":")" + std::string(subnet) +
         R"(","label":"n","machine_id":"m","last_seen":"1","lease_epoch":1})";
}
std::string tomb(std::string_view subnet, std::string_view key) {
  return R"({"pubkey_hex":")" + std::string(key) + R"(","subnet":")" + std::string(subnet) + R"(","stamp":"2"})";
}
std::string roster_doc(const std::vector<std::string>& members, const std::vector<std::string>& tombstones = {}) {
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
  };
  return R"({"members":[)" + join(members) + R"(],"tombstones":[)" + join(tombstones) + "]}";
}
std::string subnet_doc(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names)
    out += (out.empty() ? "" : ",") + (R"({"name":")" + n + R"(","seed_hex":"","epoch":1,"created":"0"})");
  return R"({"subnets":[)" + out + "]}";
}

bool has_set_aside(const fs::path& doc) {
  if (!fs::exists(doc.parent_path())) return false;
  for (const auto& e : fs::directory_iterator(doc.parent_path()))
    if (e.path().filename().string().starts_with(doc.filename().string() + ".corrupt-")) return true;
  return false;
}

struct LiveCase {
  const char* what;
  std::optional<std::string> subnets;  // none: no document
  std::optional<std::string> roster;
  std::vector<std::string> expected;
  bool roster_set_aside = false;
  bool subnets_set_aside = false;
};

TEST(LiveSubnets, FromTheSubnetStoreAndTheRoster) {
  const std::vector<LiveCase> cases = {
      {"no documents", std::nullopt, std::nullopt, {}},
      {"no roster", subnet_doc({"lab"}), std::nullopt, {}},
      {"no subnet store", std::nullopt, roster_doc({row("lab", kRemote)}), {}},
      {"a member of one held subnet", subnet_doc({"den", "lab"}), roster_doc({row("lab", kRemote)}), {"lab"}},
      {"in the subnet store's order", subnet_doc({"lab", "den", "ops"}),
       roster_doc({row("ops", kRemote), row("den", kRemote), row("lab", kRemote)}),
       {"lab", "den", "ops"}},
      {"a tombstoned pair is no member", subnet_doc({"den", "lab"}),
       roster_doc({row("den", kRemote), row("lab", kRemote)}, {tomb("lab", kRemote)}), {"den"}},
      {"another key's tombstone does not count", subnet_doc({"lab"}),
       roster_doc({row("lab", kRemote)}, {tomb("lab", kOther)}), {"lab"}},
      {"a tombstone without its row", subnet_doc({"lab"}), roster_doc({}, {tomb("lab", kRemote)}), {}},
      {"another key's row", subnet_doc({"lab"}), roster_doc({row("lab", kOther)}), {}},
      {"a row of a subnet not held", subnet_doc({"lab"}), roster_doc({row("ops", kRemote)}), {}},
      {"names compare as exact bytes", subnet_doc({"Lab"}), roster_doc({row("lab", kRemote)}), {}},
      {"a damaged roster reads as empty", subnet_doc({"lab"}), std::string("{\"members\":[{"), {}, true},
      {"a damaged subnet store reads as empty", std::string("not json"), roster_doc({row("lab", kRemote)}), {},
       false, true},
      {"a roster whose members are no list", subnet_doc({"lab"}), std::string(R"({"members":{}})"), {}, true},
      {"a roster row missing its fields sets the roster aside", subnet_doc({"lab"}),
       roster_doc({R"({"pubkey_hex":")" + kRemote + R"(","subnet":"lab"})"}), {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScopedHome home;
    fs::create_directories(perch::subnet_path().parent_path());
    if (c.subnets) test::write_file(perch::subnet_path(), *c.subnets);
    if (c.roster) test::write_file(perch::roster_path(), *c.roster);
    emit::Capture notices;
    EXPECT_EQ(node_context().live_subnets_of(kRemote), c.expected);
    EXPECT_EQ(has_set_aside(perch::roster_path()), c.roster_set_aside);
    EXPECT_EQ(has_set_aside(perch::subnet_path()), c.subnets_set_aside);
    EXPECT_EQ(notices.lines().size(), (c.roster_set_aside ? 1u : 0u) + (c.subnets_set_aside ? 1u : 0u));
  }
}

}  // namespace
}  // namespace kiv::access
