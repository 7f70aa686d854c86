/*
 * Repeats a pass on the thread that calls run, sleeping until the time the pass returned, or until
 * wake or stop. After a stop, start must come before the next run, which would otherwise return at
 * once.
 */
#include "engine/detail/timer_schedule.hpp"

namespace quorvel::engine {

void TimerSchedule::start() {
  std::lock_guard lock(mutex_);
  stopping_ = false;
}

void TimerSchedule::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  wait_.notify_all();
}

void TimerSchedule::wake() {
  std::lock_guard lock(mutex_);
  wakeRequested_ = true;
  wait_.notify_all();
}

void TimerSchedule::run(const Pass& pass) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      // Requests made before the pass are answered by it; those made during it are not cleared.
      wakeRequested_ = false;
    }
    planned_.store(kNothingPlanned);
    Clock::time_point next = pass(clock_.now());
    planned_.store(next.time_since_epoch().count());
    std::unique_lock lock(mutex_);
    // Checked under the mutex before sleeping, so a wake during the pass is not lost.
    auto woken = [&] { return wakeRequested_ || stopping_; };
    if (next == Clock::time_point::max()) {
      wait_.wait(lock, woken);
    } else {
      wait_.wait_until(lock, clock_.steadyAt(next), woken);
    }
  }
}

}  // namespace quorvel::engine
