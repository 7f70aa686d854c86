#pragma once
// The engine's steady time.

#include <atomic>
#include <chrono>

namespace quorvel::engine {

using Clock = std::chrono::steady_clock;

// Runs with the system's steady clock; a test moves it forward to run the protocol's
// minutes-long timers in moments.
class EngineClock {
 public:
  Clock::time_point now() const { return Clock::now() + Clock::duration(skew_.load(std::memory_order_relaxed)); }
  void advance(Clock::duration by) { skew_.fetch_add(by.count(), std::memory_order_relaxed); }
  // The system's steady time at which this clock shows `time`.
  Clock::time_point steadyAt(Clock::time_point time) const {
    return time - Clock::duration(skew_.load(std::memory_order_relaxed));
  }

 private:
  std::atomic<Clock::rep> skew_{0};
};

}  // namespace quorvel::engine
