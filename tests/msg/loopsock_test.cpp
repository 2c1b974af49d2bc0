#include "msg/loopsock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace kiv::loopsock {
namespace {

using namespace std::chrono_literals;

struct AddressCase {
  const char* text;
  bool loopback;
};

class LoopbackAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(LoopbackAddress, OnlyLoopbackSocketAddressesAreAccepted) {
  EXPECT_EQ(is_loopback_address(GetParam().text), GetParam().loopback) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Cases, LoopbackAddress,
                         ::testing::Values(AddressCase{"127.0.0.1:80", true}, AddressCase{"127.9.8.7:1", true},
                                           AddressCase{"[::1]:5", true}, AddressCase{"10.0.0.1:80", false},
                                           AddressCase{"8.8.8.8:53", false}, AddressCase{"[::2]:5", false},
                                           AddressCase{"localhost:80", false}, AddressCase{"127.0.0.1", false},
                                           AddressCase{"127.0.0.1:", false}, AddressCase{"127.0.0.1:70000", false},
                                           AddressCase{"127.0.0.1:8x", false}, AddressCase{"", false}));

TEST(LoopsockConnect, NonLoopbackAddressIsRefusedBeforeAnyTraffic) {
  auto c = connect("192.0.2.1:9", 2s);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(EINVAL));
}

TEST(LoopsockConnect, NothingListeningIsRefused) {
  std::string address;
  {
    auto l = bind_loopback();
    ASSERT_TRUE(l);
    address = *l->local_address();
  }
  auto c = connect(address, 2s);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ECONNREFUSED)) << c.error().text();
}

TEST(LoopsockListener, AddressIsLoopbackWithTheChosenPort) {
  auto l = bind_loopback();
  ASSERT_TRUE(l);
  auto a = l->local_address();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->starts_with("127.0.0.1:"));
  EXPECT_NE(*a, "127.0.0.1:0");
}

TEST(LoopsockListener, NoPendingConnectionWaitsOutTheTimeout) {
  auto l = bind_loopback();
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->wait_pending(20ms));
  auto a = l->accept();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is(EAGAIN));
}

TEST(LoopsockConn, AcceptedEndKnowsThePeersUser) {
  auto l = bind_loopback();
  ASSERT_TRUE(l);
  auto c = connect(*l->local_address(), 2s);
  ASSERT_TRUE(c);
  ASSERT_TRUE(l->wait_pending(2s));
  auto s = l->accept();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->peer_uid(), std::optional<unsigned>(::geteuid()));
}

TEST(LoopsockConn, ReadPastTheDeadlineTimesOut) {
  auto l = bind_loopback();
  ASSERT_TRUE(l);
  auto c = connect(*l->local_address(), 2s);
  ASSERT_TRUE(c);
  ASSERT_TRUE(l->wait_pending(2s));
  auto s = l->accept();
  ASSERT_TRUE(s);
  s->set_deadline(Clock::now() + 30ms);
  std::byte b[4];
  auto r = s->read_exact(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ETIMEDOUT));
}

}  // namespace
}  // namespace kiv::loopsock
