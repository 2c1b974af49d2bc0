#include <gtest/gtest.h>

#include <filesystem>

#include "store/trust/grants.hpp"
#include "support/support.hpp"

namespace kiv::grants {
namespace {

namespace fs = std::filesystem;

TEST(Grants, RowsMatchExactly) {
  GrantStore s;
  add_grant(s, "spawn-shell", "A", "N", std::nullopt);
  add_grant(s, "spawn-shell", "A", "N", std::nullopt);
  EXPECT_EQ(s.rows.size(), 1u);
  add_grant(s, "spawn-shell", "A", "N", "X");
  EXPECT_EQ(grant_rows_iter(s).size(), 2u);
  EXPECT_TRUE(has_grant(s, "spawn-shell", "A", "N", std::nullopt));
  EXPECT_TRUE(has_grant(s, "spawn-shell", "A", "N", "X"));
  EXPECT_FALSE(has_grant(s, "spawn-shell", "A", "N", "Y"));
  EXPECT_FALSE(remove_grant(s, "owner-shutdown", "A", "N", std::nullopt));
  EXPECT_TRUE(remove_grant(s, "spawn-shell", "A", "N", std::nullopt));
  EXPECT_TRUE(has_grant(s, "spawn-shell", "A", "N", "X"));
}

TEST(Grants, Document) {
  test::TempDir tmp;
  const auto path = tmp.path() / "identity" / "trust" / "grants.json";
  EXPECT_TRUE(load_grant_store_from(path).rows.empty());
  auto r = update_grant_store_at(path, [](GrantStore& s) {
    add_grant(s, "spawn-shell", "A", "N", std::nullopt);
    add_grant(s, "spawn-shell", "A", "N", "bash");
    return true;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(test::read_file(path), R"({
  "rows": [
    {
      "capability": "spawn-shell",
      "agent": "A",
      "node": "N"
    },
    {
      "capability": "spawn-shell",
      "agent": "A",
      "node": "N",
      "qualifier": "bash"
    }
  ]
})");
  EXPECT_EQ(load_grant_store_from(path).rows.size(), 2u);
  test::write_file(path, R"({"rows":[{"capability":"c","agent":"a"}]})");
  EXPECT_TRUE(load_grant_store_from(path).rows.empty());
}

}  // namespace
}  // namespace kiv::grants
