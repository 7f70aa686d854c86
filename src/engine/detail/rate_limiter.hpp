#pragma once
// Per-source-address token buckets for handshakes under load.

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engine/detail/endpoint.hpp"

namespace quorvel::engine {

class RateLimiter {
 public:
  // True when a handshake from this address (its port ignored) may be processed now.
  bool allow(const Endpoint& source);

 private:
  struct Bucket {
    int64_t tokens;
    std::chrono::steady_clock::time_point last;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::chrono::steady_clock::time_point lastSweep_{};
};

}  // namespace quorvel::engine
