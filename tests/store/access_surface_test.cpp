#include <gtest/gtest.h>

#include <algorithm>

#include "store/trust/surface.hpp"

namespace kiv::access {
namespace {

TEST(Surfaces, FindIgnoresAsciiCaseOnly) {
  EXPECT_EQ(find_surface("msg"), "MSG");
  EXPECT_EQ(find_surface("Shell_Link"), "SHELL_LINK");
  for (std::string_view bad : {"SHELL-LINK", "MSG ", "", " MSG"}) EXPECT_FALSE(find_surface(bad)) << bad;
}

TEST(Surfaces, Flags) {
  for (std::string_view s : {"web", "DISCOVER", "Web", "dIsCoVeR"}) EXPECT_TRUE(surface_implicit_open(s)) << s;
  EXPECT_FALSE(surface_implicit_open("MSG"));
  EXPECT_FALSE(surface_implicit_open("NOPE"));
  EXPECT_TRUE(surface_default_open("mSg"));
  for (const auto& row : surfaces()) {
    if (row.code != "MSG") {
      EXPECT_FALSE(surface_default_open(row.code)) << row.code;
    }
  }
  EXPECT_EQ(surface_code_list().size(), 11u);
  EXPECT_EQ(non_implicit_surface_codes().size(), 9u);
}

TEST(Surfaces, Listing) {
  EXPECT_EQ(format_surface_list({}), "");
  const ControlSurface web = surfaces()[9];
  EXPECT_EQ(format_surface_list(std::span(&web, 1)),
            "  WEB \u2014 reading served resources over HTTP (a grant admits the whole machine)\n");
  const std::string table = surface_table_rows();
  EXPECT_TRUE(table.starts_with("Control surfaces:\n  MSG \u2014 direct messages (a grant binds the single sender)\n"));
  EXPECT_TRUE(table.ends_with("  FORK \u2014 forking this endpoint, mind and all (a grant admits the whole machine)\n"));
  EXPECT_EQ(std::ranges::count(table, '\n'), 12);
}

TEST(Surfaces, DeadSubjectSurface) {
  const std::vector<std::string> msg_only{"MSG"}, mixed{"msg", "WAKE", "DIGEST"};
  EXPECT_FALSE(dead_subject_surface(msg_only));
  EXPECT_EQ(dead_subject_surface(mixed), "WAKE");
  EXPECT_EQ(dead_subject_surface({}), "RC_VIEW");  // every surface, in table order
}

}  // namespace
}  // namespace kiv::access
