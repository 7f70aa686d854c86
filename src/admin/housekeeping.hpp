#pragma once
// A thread of its own that runs a task at once and then every `interval` until destroyed: the
// work that must happen whether or not anybody uses the API (expired clients disabled, token use
// times written out, spent links forgotten).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quorvel::admin {

class Housekeeping {
 public:
  Housekeeping(std::chrono::milliseconds interval, std::function<void()> task);
  // Waits for a run under way to end.
  ~Housekeeping();
  Housekeeping(const Housekeeping&) = delete;
  Housekeeping& operator=(const Housekeeping&) = delete;

 private:
  void loop();

  const std::chrono::milliseconds interval_;
  const std::function<void()> task_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quorvel::admin
