// The timer thread sleeps until the earliest deadline: deadlines set while it sleeps, earlier than
// what it sleeps towards, from several threads at once, and a clock that a test moves. Run under
// ThreadSanitizer too.

#include "engine/detail/timer_schedule.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::engine {
namespace {

using namespace std::chrono_literals;

// A timer thread over a fixed set of deadlines that counts what fires. `afterLooking` runs at the
// end of each pass, when the deadlines have been read: what another thread does at that moment.
class TimerThread {
 public:
  explicit TimerThread(size_t count, std::function<void(TimerThread&)> afterLooking = {})
      : afterLooking_(std::move(afterLooking)) {
    for (size_t i = 0; i < count; ++i) {
      deadlines_.push_back(std::make_unique<Deadline>(schedule_));
      fired_.push_back(std::make_unique<std::atomic<int>>(0));
    }
    schedule_.start();
    thread_ = std::thread([this] {
      schedule_.run([this](Clock::time_point now) {
        passes_.fetch_add(1);
        Clock::time_point next = Clock::time_point::max();
        for (size_t i = 0; i < deadlines_.size(); ++i) {
          if (deadlines_[i]->fire(now)) fired_[i]->fetch_add(1);
          next = std::min(next, deadlines_[i]->due());
        }
        if (afterLooking_) afterLooking_(*this);
        return next;
      });
    });
  }
  ~TimerThread() {
    schedule_.stop();
    thread_.join();
  }

  Deadline& deadline(size_t i) { return *deadlines_[i]; }
  int fired(size_t i) const { return fired_[i]->load(); }
  int passes() const { return passes_.load(); }
  Clock::time_point now() const { return clock_.now(); }
  void advance(Clock::duration by) {
    clock_.advance(by);
    schedule_.wake();
  }
  // Waits (a generous while, not a timing requirement) until deadline i has fired `times` times.
  // Spinning, the caller sets its next deadline the moment the last one fired, in the middle of
  // the pass that fired it: where a wake-up is easiest to lose.
  bool firesWithin(size_t i, int times = 1, bool spin = false, std::chrono::milliseconds wait = 5s) const {
    for (auto until = Clock::now() + wait; Clock::now() < until;) {
      if (fired(i) >= times) return true;
      if (spin)
        std::this_thread::yield();
      else
        std::this_thread::sleep_for(1ms);
    }
    return fired(i) >= times;
  }
  void waitForSleep() const {
    // The first pass has run once the thread counted it; it then sleeps.
    while (passes() == 0) std::this_thread::sleep_for(1ms);
  }

 private:
  std::function<void(TimerThread&)> afterLooking_;
  EngineClock clock_;
  TimerSchedule schedule_{clock_};
  std::vector<std::unique_ptr<Deadline>> deadlines_;
  std::vector<std::unique_ptr<std::atomic<int>>> fired_;
  std::atomic<int> passes_{0};
  std::thread thread_;
};

TEST(TimerSchedule, NothingDueMeansNoWakeUps) {
  TimerThread timers(1);
  timers.waitForSleep();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(timers.passes(), 1);
}

// The thread sleeps with nothing planned, or towards a deadline an hour away, when a deadline
// due in a moment is set: it must wake for the new one and leave the far one alone.
TEST(TimerSchedule, ADeadlineSetWhileTheThreadSleepsWakesIt) {
  for (bool farDeadline : {false, true}) {
    SCOPED_TRACE(farDeadline ? "sleeping towards an hour from now" : "sleeping with nothing planned");
    TimerThread timers(2);
    if (farDeadline) timers.deadline(1).set(timers.now() + 1h);
    timers.waitForSleep();
    std::this_thread::sleep_for(20ms);  // asleep by now, or the test proves less but still passes
    timers.deadline(0).set(timers.now() + 10ms);
    EXPECT_TRUE(timers.firesWithin(0));
    EXPECT_EQ(timers.fired(1), 0);
    EXPECT_EQ(timers.deadline(1).pending(), farDeadline);
  }
}

// The pass has read every deadline and found none when one is set: the plan it is about to
// publish misses it, so the setter's wake-up must survive until the thread sleeps.
TEST(TimerSchedule, ADeadlineSetDuringAPassAfterItWasReadWakesTheThread) {
  std::atomic<bool> setOnce{false};
  TimerThread timers(1, [&](TimerThread& self) {
    if (!setOnce.exchange(true)) self.deadline(0).set(self.now() + 1ms);
  });
  EXPECT_TRUE(timers.firesWithin(0));
}

TEST(TimerSchedule, MovingTheClockRunsWhatBecameDue) {
  TimerThread timers(2);
  timers.deadline(0).set(timers.now() + 180s);
  timers.deadline(1).set(timers.now() + 540s);
  timers.waitForSleep();
  timers.advance(181s);
  EXPECT_TRUE(timers.firesWithin(0));
  EXPECT_EQ(timers.fired(1), 0);
  timers.advance(360s);
  EXPECT_TRUE(timers.firesWithin(1));
}

// Threads set their own deadlines, each a moment ahead, and wait for each to fire before setting
// the next, while the timer thread passes and sleeps: a wake-up lost between a pass and the sleep
// after it leaves a deadline unfired.
TEST(TimerSchedule, NoDeadlineIsMissedWhileOthersAreSetConcurrently) {
  constexpr size_t kSetters = 2;
  constexpr int kRounds = 1000;
  TimerThread timers(kSetters);
  std::vector<std::thread> setters;
  std::atomic<int> missed{0};
  for (size_t s = 0; s < kSetters; ++s)
    setters.emplace_back([&, s] {
      std::mt19937 random(static_cast<unsigned>(s));
      for (int round = 1; round <= kRounds; ++round) {
        timers.deadline(s).set(timers.now() + std::chrono::microseconds(random() % 200));
        if (!timers.firesWithin(s, round, true)) {
          missed.fetch_add(1);
          return;
        }
      }
    });
  for (auto& setter : setters) setter.join();
  EXPECT_EQ(missed.load(), 0);
}

}  // namespace
}  // namespace quorvel::engine
