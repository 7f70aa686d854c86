#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "util/connection_limiter.hpp"

namespace quorvel::util {
namespace {

using boost::asio::ip::make_address;

// One client is one IPv4 address, whether it comes mapped into IPv6 or not, or one IPv6 /64.
TEST(ConnectionLimiter, CountsPerClientAndInAllAndGivesPlacesBack) {
  ConnectionLimiter limiter({.total = 4, .perAddress = 2});
  std::vector<ConnectionLimiter::Ticket> held;
  auto admit = [&](const char* address) {
    auto ticket = limiter.Admit(make_address(address));
    if (ticket) held.push_back(std::move(*ticket));
    return ticket.has_value();
  };
  EXPECT_TRUE(admit("192.0.2.1"));
  EXPECT_TRUE(admit("::ffff:192.0.2.1"));
  EXPECT_FALSE(admit("192.0.2.1"));
  EXPECT_TRUE(admit("2001:db8:1:2::1"));
  EXPECT_TRUE(admit("2001:db8:1:2:ffff::7"));
  EXPECT_FALSE(admit("192.0.2.9")) << "beyond the total";
  EXPECT_EQ(limiter.Count(), 4u);

  held.erase(held.begin());
  EXPECT_EQ(limiter.Count(), 3u);
  EXPECT_FALSE(admit("2001:db8:1:2::3")) << "that /64 still has two";
  EXPECT_TRUE(admit("2001:db8:1:3::1"));
  held.clear();
  EXPECT_EQ(limiter.Count(), 0u);
}

// A moved place is held by its new holder alone and given back once; an empty ticket holds none.
TEST(ConnectionLimiter, AMovedPlaceIsGivenBackOnce) {
  ConnectionLimiter limiter({.total = 4, .perAddress = 1});
  auto first = limiter.Admit(make_address("192.0.2.1"));
  ASSERT_TRUE(first);
  ConnectionLimiter::Ticket moved = std::move(*first);
  first.reset();
  EXPECT_FALSE(limiter.Admit(make_address("192.0.2.1")));
  EXPECT_EQ(limiter.Count(), 1u);
  moved = ConnectionLimiter::Ticket();
  EXPECT_EQ(limiter.Count(), 0u);
  EXPECT_TRUE(limiter.Admit(make_address("192.0.2.1")));
}

}  // namespace
}  // namespace quorvel::util
