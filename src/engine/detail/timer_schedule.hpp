#pragma once
// The protocol's timers: deadlines that any thread sets, and one thread that sleeps until the
// earliest of them instead of looking at them on a fixed tick.
//
// The sleeping thread publishes the deadline it sleeps towards. A thread that sets an earlier
// deadline wakes it; one that sets a later deadline or clears one leaves it asleep (at worst it
// then wakes once for nothing). Both sides store first and load second, sequentially consistent,
// so that of a deadline set during a pass and the plan published after it, at least one sees the
// other: either the pass counts the deadline or the setter sees the plan and wakes the thread.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>

#include "engine/detail/clock.hpp"

namespace quorvel::engine {

class TimerSchedule {
 public:
  // Runs the timers due at `now` and returns the earliest deadline still set, or
  // Clock::time_point::max() for none.
  using Pass = std::function<Clock::time_point(Clock::time_point now)>;

  explicit TimerSchedule(const EngineClock& clock) : clock_(clock) {}

  // Before the timer thread starts: run() goes on until the next stop().
  void start();
  // Timer thread: passes, sleeping in between until the earliest deadline or a wake-up.
  void run(const Pass& pass);
  void stop();

  // A deadline was set to `when`: wakes the thread if it sleeps towards a later time.
  void armed(Clock::time_point when) {
    if (when.time_since_epoch().count() < planned_.load()) wake();
  }
  // Makes the thread pass again at once (the clock moved).
  void wake();

 private:
  static constexpr Clock::rep kNothingPlanned = std::numeric_limits<Clock::rep>::max();

  const EngineClock& clock_;
  // What the sleeping thread waits for; kNothingPlanned during a pass, so that every deadline
  // set then wakes it once more.
  std::atomic<Clock::rep> planned_{kNothingPlanned};
  std::mutex mutex_;
  std::condition_variable wait_;
  bool wakeRequested_ = false;
  bool stopping_ = false;
};

// A timer: a deadline on the engine's clock in nanoseconds, 0 when it is off. The data path sets
// and clears them with a store; only a deadline earlier than every other costs a wake-up.
class Deadline {
 public:
  explicit Deadline(TimerSchedule& schedule) : schedule_(schedule) {}

  void set(Clock::time_point when) {
    at_.store(when.time_since_epoch().count() | 1);
    schedule_.armed(when);
  }
  void clear() { at_.store(0, std::memory_order_relaxed); }
  bool pending() const { return at_.load(std::memory_order_relaxed) != 0; }
  // The deadline, or Clock::time_point::max() when off.
  Clock::time_point due() const {
    Clock::rep at = at_.load();
    return at == 0 ? Clock::time_point::max() : Clock::time_point(Clock::duration(at));
  }
  // True once when the deadline has passed; clears it.
  bool fire(Clock::time_point now) {
    Clock::rep at = at_.load(std::memory_order_relaxed);
    if (at == 0 || at > now.time_since_epoch().count()) return false;
    return at_.compare_exchange_strong(at, 0, std::memory_order_relaxed);
  }

 private:
  TimerSchedule& schedule_;
  std::atomic<Clock::rep> at_{0};
};

}  // namespace quorvel::engine
