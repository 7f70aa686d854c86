/*
 * Runs the task on a private thread, first at once and then after each pause, until the destructor
 * sets the flag, wakes the loop and joins.
 */
#include "admin/housekeeping.hpp"

#include <exception>

#include "util/log.hpp"

namespace quorvel::admin {

// thread_ is declared last in the class, so the mutex, the condition and the flag exist before
// loop() uses them.
Housekeeping::Housekeeping(std::chrono::milliseconds interval, std::function<void()> task)
    : interval_(interval), task_(std::move(task)), thread_([this] { loop(); }) {}

Housekeeping::~Housekeeping() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Housekeeping::loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // The task runs without the lock, so the destructor can set stopping_ during a long run.
    lock.unlock();
    try {
      task_();
    } catch (const std::exception& fault) {
      log::error("housekeeping failed: {}", fault.what());
    }
    lock.lock();
    // The pause counts from the end of a run. The predicate catches a stop set while the task ran,
    // when the notification had no waiter.
    wake_.wait_for(lock, interval_, [this] { return stopping_; });
  }
}

}  // namespace quorvel::admin
