/*
 * Runs posted jobs on threads that all drive one io_context, while an atomic count of accepted,
 * unfinished jobs enforces the capacity.
 */
#include "http/work_queue.hpp"

#include <boost/asio/post.hpp>

#include "util/thread_guard.hpp"

namespace quorvel::http {

WorkQueue::WorkQueue(unsigned threads, size_t capacity) : capacity_(capacity) {
  try {
    for (unsigned i = 0; i < threads; ++i)
      threads_.emplace_back([this] { util::RunIoContext(io_, "web work queue"); });
  } catch (...) {
    // No destructor runs for a constructor that throws: the threads made so far are joined here.
    stopAndJoin();
    throw;
  }
}

WorkQueue::~WorkQueue() { stopAndJoin(); }

void WorkQueue::stopAndJoin() {
  work_.reset();
  // Makes the threads return without taking further jobs; otherwise the joins would wait for the
  // whole queue.
  io_.stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

bool WorkQueue::tryPost(std::function<void()> job) {
  // A failed exchange reloads pending, so the capacity is checked again: at 7 of 8, two racing
  // callers get one acceptance and one refusal.
  size_t pending = pending_.load();
  do {
    if (pending >= capacity_) return false;
  } while (!pending_.compare_exchange_weak(pending, pending + 1));
  boost::asio::post(io_, [this, job = std::move(job)] {
    util::RunGuarded("web work queue", job);
    pending_.fetch_sub(1);
  });
  return true;
}

}  // namespace quorvel::http
