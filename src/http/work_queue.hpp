#pragma once
// A few threads of their own and a bounded queue, for request handlers that may block (a client
// operation waiting on the interface lock or the WireGuard control socket, a password hash that
// is slow on purpose): they never hold an I/O thread, so the rest of the server keeps answering
// while they wait, and a full queue is refused at once instead of piling up.

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace quorvel::http {

class WorkQueue {
 public:
  // `capacity` counts the jobs running and waiting. Throws std::system_error, with no thread left
  // running, when the threads cannot all be made.
  WorkQueue(unsigned threads, size_t capacity);
  // Jobs still waiting are dropped; running ones are waited for.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues the job; false (and the job dropped) when the queue is full.
  bool tryPost(std::function<void()> job);

 private:
  void stopAndJoin();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  const size_t capacity_;
  std::atomic<size_t> pending_{0};
};

}  // namespace quorvel::http
