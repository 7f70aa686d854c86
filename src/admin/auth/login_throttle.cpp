/*
 * Keeps failure counts per address group and one for all addresses together, and turns them into
 * growing waits. begin books a failure in both records up front and succeeded takes it back, so
 * attempts running side by side are all counted. The public methods lock mu_; the private helpers
 * rely on that and lock nothing.
 */
#include "admin/auth/login_throttle.hpp"

#include <algorithm>

#include "admin/http_names.hpp"
#include "http/peer_address.hpp"

namespace quorvel::admin {
namespace {

std::chrono::seconds waitUntil(LoginThrottle::Clock::time_point until,
                               LoginThrottle::Clock::time_point now) {
  // Rounds up, so 1.2 s left is told as 2 s and a caller that waits that long is not early.
  auto wait = std::chrono::ceil<std::chrono::seconds>(until - now);
  return std::max(wait, std::chrono::seconds(1));
}

}  // namespace

bool LoginThrottle::isStale(const Record& record, Clock::time_point now) const {
  return now - record.lastFailure >= settings_.forgetAfter && now >= record.blockedUntil;
}

void LoginThrottle::forgetIfStale(Record& record, Clock::time_point now) const {
  if (record.failures > 0 && isStale(record, now)) record = Record{};
}

void LoginThrottle::fail(Record& record, const Rule& rule, Clock::time_point now) const {
  ++record.failures;
  record.lastFailure = now;
  if (record.failures <= rule.freeFailures) return;
  // With the default perAddress rule the 6th failure gives 0 doublings and a wait of 1 s, the 7th
  // 2 s, the 15th 512 s, and the 16th 1024 s cut to 900 s. The limit of 30 keeps the shift in
  // range.
  unsigned doublings = std::min(record.failures - rule.freeFailures - 1, 30u);
  auto wait = std::min<std::chrono::seconds>(rule.firstWait * (1LL << doublings), rule.longestWait);
  record.blockedUntil = now + wait;
}

LoginThrottle::Record& LoginThrottle::recordFor(const Key& key, Clock::time_point now) {
  if (auto found = addresses_.find(key); found != addresses_.end()) return found->second;
  // The sweep walks the whole map, so it runs only when the map is full. If it frees nothing, the
  // record with the oldest lastFailure goes instead.
  if (addresses_.size() >= settings_.maxAddresses) {
    std::erase_if(addresses_, [&](const auto& entry) { return isStale(entry.second, now); });
  }
  if (addresses_.size() >= settings_.maxAddresses) {
    auto stalest = std::min_element(addresses_.begin(), addresses_.end(), [](auto& a, auto& b) {
      return a.second.lastFailure < b.second.lastFailure;
    });
    addresses_.erase(stalest);
  }
  return addresses_[key];
}

std::optional<std::chrono::seconds> LoginThrottle::begin(const boost::asio::ip::address& address,
                                                         Clock::time_point now) {
  std::lock_guard lock(mu_);
  Record& record = recordFor(addressGroup(address), now);
  forgetIfStale(record, now);
  forgetIfStale(global_, now);
  auto until = std::max(record.blockedUntil, global_.blockedUntil);
  if (now < until) return waitUntil(until, now);
  fail(record, settings_.perAddress, now);
  fail(global_, settings_.global, now);
  return std::nullopt;
}

std::optional<std::chrono::seconds> LoginThrottle::waitFor(const boost::asio::ip::address& address,
                                                           Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto until = global_.blockedUntil;
  if (auto found = addresses_.find(addressGroup(address)); found != addresses_.end())
    until = std::max(until, found->second.blockedUntil);
  if (now < until) return waitUntil(until, now);
  return std::nullopt;
}

void LoginThrottle::succeeded(const boost::asio::ip::address& address) {
  std::lock_guard lock(mu_);
  // The address loses its whole record, but the global count gives back only the one failure that
  // begin added. A global block already set stays.
  addresses_.erase(addressGroup(address));
  // The attempt was counted globally as a failure when it began.
  if (global_.failures > 0) --global_.failures;
}

}  // namespace quorvel::admin
