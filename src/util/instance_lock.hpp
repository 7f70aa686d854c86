#pragma once
// One running copy per program directory: an exclusive flock(2) on a lock file, held for the
// life of the process. The kernel releases it however the process ends, so a crash never leaves
// a stale lock behind, and the file's content means nothing.

#include <optional>
#include <string>

#include "util/error.hpp"

namespace quorvel::util {

class InstanceLock {
 public:
  // Takes the lock on `path` (created with mode 0600 when missing). Nothing when another open
  // file holds it, in this process or another; an error when the file cannot be opened.
  static Result<std::optional<InstanceLock>> TryAcquire(const std::string& path);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quorvel::util
