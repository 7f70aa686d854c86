#pragma once
// Throttling of password guesses. Every attempt counts as a failure until it succeeds; past a few
// failures, an address must wait before its next attempt, twice as long after each further
// failure. The same rule, with a larger allowance and a shorter longest wait, applies to the
// failures of all addresses together, for guesses spread over many addresses. A success clears
// its address's record, so the administrator logging in from elsewhere is held up only by the
// global rule. Addresses count by addressGroup (an IPv6 host by its /64).

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace quorvel::admin {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Rule {
    unsigned freeFailures;            // failures before the first wait
    std::chrono::seconds firstWait;   // after the first failure past them; doubled after each
    std::chrono::seconds longestWait;
  };
  struct Settings {
    Rule perAddress{5, std::chrono::seconds(1), std::chrono::minutes(15)};
    Rule global{50, std::chrono::seconds(1), std::chrono::minutes(1)};
    // A record with no failure for this long is forgotten.
    std::chrono::seconds forgetAfter = std::chrono::hours(1);
    // At most this many addresses are remembered; the stalest one makes room for a new one.
    size_t maxAddresses = 4096;
  };

  LoginThrottle() : LoginThrottle(Settings{}) {}
  explicit LoginThrottle(Settings settings) : settings_(settings) {}

  // Starts an attempt from `address`, counted as a failure until `succeeded`. Nothing when it may
  // go ahead; else how long to wait (at least a second), and the attempt is not counted.
  std::optional<std::chrono::seconds> begin(const boost::asio::ip::address& address,
                                            Clock::time_point now = Clock::now());
  // How long `address` must still wait, without counting an attempt; nothing when it need not.
  std::optional<std::chrono::seconds> waitFor(const boost::asio::ip::address& address,
                                              Clock::time_point now = Clock::now());
  // The attempt begun from `address` was right: its failures are forgotten.
  void succeeded(const boost::asio::ip::address& address);

 private:
  struct Record {
    unsigned failures = 0;
    Clock::time_point lastFailure{};
    Clock::time_point blockedUntil{};
  };
  using Key = boost::asio::ip::address;

  void fail(Record& record, const Rule& rule, Clock::time_point now) const;
  bool isStale(const Record& record, Clock::time_point now) const;
  void forgetIfStale(Record& record, Clock::time_point now) const;
  Record& recordFor(const Key& key, Clock::time_point now);

  const Settings settings_;
  std::mutex mu_;
  std::map<Key, Record> addresses_;
  Record global_;
};

}  // namespace quorvel::admin
