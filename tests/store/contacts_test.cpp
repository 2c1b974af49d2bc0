#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "proto/emit.hpp"
#include "store/trust/contacts.hpp"
#include "support/support.hpp"

namespace kiv::contacts {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kT0 = 1'800'000'000'000;

class Contacts : public ::testing::Test {
 protected:
  fs::path path() const { return tmp_.path() / "identity" / "trust" / "contacts.json"; }
  test::TempDir tmp_;
};

TEST_F(Contacts, FirstNoteCreatesTheLedger) {
  note_contact_at(path(), ContactDirection::Outbound, "far", "nodeF", kT0);
  EXPECT_EQ(test::read_file(path()), R"({"rows":[{"direction":"outbound","endpoint":"far","node":"nodeF","last_seen_ms":)" +
                                         std::to_string(kT0) + "}]}");
}

TEST_F(Contacts, OneRowPerDirectionEndpointNode) {
  ContactLedger l;
  touch_contact(l, ContactDirection::Inbound, "far", "nodeF", kT0);
  touch_contact(l, ContactDirection::Inbound, "far", "nodeF", kT0 + 5);
  touch_contact(l, ContactDirection::Outbound, "far", "nodeF", kT0 + 6);
  ASSERT_EQ(l.rows.size(), 2u);
  EXPECT_EQ(l.rows[0].last_seen_ms, kT0 + 5);
}

TEST_F(Contacts, FourteenDayWindow) {
  ContactLedger l;
  touch_contact(l, ContactDirection::Inbound, "edge", "n", kT0);
  touch_contact(l, ContactDirection::Inbound, "old", "n", kT0 - 1);
  touch_contact(l, ContactDirection::Inbound, "new", "n", kT0 + kContactWindowMs);
  ASSERT_EQ(l.rows.size(), 2u);  // exactly 14 days old survives, one millisecond more does not
  EXPECT_EQ(l.rows[0].endpoint, "edge");
  EXPECT_EQ(recent_contacts(l, kT0 + kContactWindowMs).size(), 2u);
  EXPECT_TRUE(recent_contacts(l, kT0 + 10 * kContactWindowMs).empty());
  EXPECT_EQ(recent_contacts(l, 0).size(), 2u);  // a time in the future is age 0
}

TEST_F(Contacts, KeepsThe512Newest) {
  ContactLedger l;
  for (std::uint64_t i = 0; i <= kMaxContactRows; ++i)
    touch_contact(l, ContactDirection::Inbound, "e" + std::to_string(i), "n", kT0 + (i == 3 ? 0 : 100 + i));
  ASSERT_EQ(l.rows.size(), kMaxContactRows);
  EXPECT_TRUE(std::ranges::none_of(l.rows, [](const ContactRow& r) { return r.endpoint == "e3"; }));
}

TEST_F(Contacts, UnreadableLedgerIsSetAsideAndReplaced) {
  for (const std::string& bad : {std::string("{not json"), std::string(R"({"rows":[{"direction":"inbound","endpoint":"e","node":"n"}]})")}) {
    fs::remove_all(path().parent_path());
    fs::create_directories(path().parent_path());
    test::write_file(path(), bad);
    emit::Capture notices;
    EXPECT_TRUE(load_contact_ledger_from(path()).rows.empty());
    ASSERT_EQ(notices.lines().size(), 1u);
    note_contact_at(path(), ContactDirection::Inbound, "x", "n", kT0);
    EXPECT_EQ(load_contact_ledger_from(path()).rows.size(), 1u);
    int aside = 0;
    for (const auto& e : fs::directory_iterator(path().parent_path()))
      if (e.path().filename().string().starts_with("contacts.json.corrupt-")) {
        ++aside;
        EXPECT_EQ(test::read_file(e.path()), bad);
      }
    EXPECT_EQ(aside, 1);
  }
}

}  // namespace
}  // namespace kiv::contacts
