/*
 * Limits packets per source address with token buckets counted in nanoseconds, so elapsed time is
 * the refill. A packet costs 50 ms and a bucket holds 250 ms: a burst of five, then 20 a second.
 */
#include "engine/detail/rate_limiter.hpp"

namespace quorvel::engine {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kPacketsPerSecond = 20;
constexpr int64_t kBurst = 5;
constexpr int64_t kPacketCost = 1'000'000'000 / kPacketsPerSecond;  // nanoseconds per token
constexpr int64_t kMaxTokens = kPacketCost * kBurst;

std::string addressKey(const Endpoint& source) {
  uint8_t bytes[18];
  size_t length = source.cookieSource(bytes);
  // Changing the port does not get a sender a fresh bucket.
  return std::string(reinterpret_cast<char*>(bytes), length - 2);  // without the port
}

}  // namespace

bool RateLimiter::allow(const Endpoint& source) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (now - lastSweep_ > 1s) {
    // Dropping a bucket idle for over a second loses nothing, as it would have refilled within 250
    // ms.
    std::erase_if(buckets_, [&](const auto& item) { return now - item.second.last > 1s; });
    lastSweep_ = now;
  }
  auto [it, inserted] = buckets_.try_emplace(addressKey(source), Bucket{kMaxTokens - kPacketCost, now});
  if (inserted) return true;
  Bucket& bucket = it->second;
  bucket.tokens += std::chrono::duration_cast<std::chrono::nanoseconds>(now - bucket.last).count();
  bucket.last = now;
  if (bucket.tokens > kMaxTokens) bucket.tokens = kMaxTokens;
  if (bucket.tokens < kPacketCost) return false;
  bucket.tokens -= kPacketCost;
  return true;
}

}  // namespace quorvel::engine
