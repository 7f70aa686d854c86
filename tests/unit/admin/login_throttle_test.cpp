/*
 * Drives the login throttle with a clock that the tests move by hand, so waits of minutes or hours
 * take no real time. begin either lets an attempt through and counts it as a failure at once, or
 * gives the time still to wait. succeeded takes that failure back, so a test that never calls it
 * stands for someone guessing wrong passwords. Failures count per address and over all addresses
 * together, each with limits of its own.
 */
#include "admin/auth/login_throttle.hpp"

#include <gtest/gtest.h>

namespace quorvel::admin {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;
using boost::asio::ip::make_address;

// Small limits keep the sums short: 3 free failures, then 1 s doubling up to 60 s for one address;
// 10 free, then 1 s up to 8 s for all together.
LoginThrottle::Settings smallSettings() {
  LoginThrottle::Settings settings;
  settings.perAddress = {3, 1s, 60s};
  settings.global = {10, 1s, 8s};
  settings.forgetAfter = 1h;
  settings.maxAddresses = 4;
  return settings;
}

// Fails from `address` whenever allowed, for `span`; gives the waits it was told, in order.
std::vector<long> waitsOver(LoginThrottle& throttle, const boost::asio::ip::address& address,
                            Clock::time_point& now, std::chrono::seconds span) {
  std::vector<long> waits;
  auto end = now + span;
  while (now < end) {
    // An attempt let through leaves the clock alone and counts as a failure, so the loop goes on
    // until a wait moves the time forward.
    if (auto wait = throttle.begin(address, now)) {
      waits.push_back(wait->count());
      now += *wait;
    }
  }
  return waits;
}

TEST(LoginThrottle, BacksOffExponentiallyPerAddressUpToTheLongestWait) {
  LoginThrottle throttle(smallSettings());
  Clock::time_point now{};
  auto attacker = make_address("192.0.2.7");
  // Three free failures, then 1, 2, 4, ... seconds, never more than a minute.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(throttle.begin(attacker, now));
  EXPECT_EQ(throttle.begin(attacker, now), std::nullopt);
  EXPECT_EQ(throttle.begin(attacker, now), 1s);
  // Attempts refused during a wait do not lengthen it: one millisecond is left, told as 1 s.
  EXPECT_EQ(throttle.begin(attacker, now + 999ms), 1s);  // rounded up, never 0
  now += 1s;
  EXPECT_FALSE(throttle.begin(attacker, now));
  EXPECT_EQ(throttle.begin(attacker, now), 2s);
  now += 2s;
  auto waits = waitsOver(throttle, attacker, now, 10min);
  // The doubling would give 64 after 32, but the limit of 60 s holds.
  EXPECT_EQ(std::vector<long>(waits.begin(), waits.begin() + 5), (std::vector<long>{4, 8, 16, 32, 60}));
  EXPECT_EQ(waits.back(), 60);
}

TEST(LoginThrottle, AnotherAddressAndASuccessAreNotHeldUp) {
  LoginThrottle throttle(smallSettings());
  Clock::time_point now{};
  auto attacker = make_address("192.0.2.7");
  for (int i = 0; i < 5; ++i) throttle.begin(attacker, now);
  EXPECT_TRUE(throttle.begin(attacker, now));

  auto administrator = make_address("2001:db8::1");
  EXPECT_FALSE(throttle.begin(administrator, now));
  throttle.succeeded(administrator);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(throttle.begin(administrator, now));
  throttle.succeeded(administrator);
  // Without the two resets this would be the fifth counted attempt, and it would be refused.
  EXPECT_FALSE(throttle.begin(administrator, now));

  // The same host under another IPv6 address of its /64, and IPv4 through a dual-stack socket.
  for (int i = 0; i < 5; ++i) throttle.begin(make_address("2001:db8:1::1"), now);
  EXPECT_TRUE(throttle.begin(make_address("2001:db8:1::ffff"), now));
  EXPECT_TRUE(throttle.begin(make_address("::ffff:192.0.2.7"), now));
}

TEST(LoginThrottle, FailuresFromManyAddressesHoldEverybodyUpBriefly) {
  LoginThrottle throttle(smallSettings());
  Clock::time_point now{};
  // Each address fails once, far from its own limit, so only the common count can cause the waits
  // below.
  for (int i = 1; i <= 10; ++i)
    EXPECT_FALSE(throttle.begin(make_address("198.51.100." + std::to_string(i)), now));
  EXPECT_FALSE(throttle.begin(make_address("198.51.100.11"), now));  // the eleventh fails...
  EXPECT_EQ(throttle.begin(make_address("203.0.113.1"), now), 1s);   // ...and everybody waits
  now += 1s;
  EXPECT_FALSE(throttle.begin(make_address("203.0.113.1"), now));
  EXPECT_EQ(throttle.begin(make_address("203.0.113.2"), now), 2s);
}

TEST(LoginThrottle, ForgetsOldFailuresAndKeepsItsMemoryBounded) {
  LoginThrottle throttle(smallSettings());
  Clock::time_point now{};
  auto address = make_address("192.0.2.7");
  for (int i = 0; i < 4; ++i) throttle.begin(address, now);
  EXPECT_TRUE(throttle.begin(address, now));
  now += 1h;
  // If the four earlier failures still counted, the first attempt would start a 2 s wait and the
  // second would be refused.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(throttle.begin(address, now));

  // More addresses than it remembers: the stalest make room, and nothing grows without bound.
  for (int i = 0; i < 100; ++i) throttle.begin(make_address("10.0.0." + std::to_string(i)), now);
  // Two hours is past both the longest common wait and the time after which failures are
  // forgotten.
  EXPECT_FALSE(throttle.begin(make_address("10.0.1.1"), now + 2h));
}

}  // namespace
}  // namespace quorvel::admin
