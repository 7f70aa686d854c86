#pragma once
// A log file that rotates itself by size. Before a write would make the file larger than the
// largest size, it is renamed to NAME-<UTC time>.EXT (quorvel.log becomes
// quorvel-2026-03-01T13-05-09.042.log) and a new file is started. In the background, rotated
// files beyond the newest `maxBackups` or older than `maxAge` are deleted and the rest are
// gzip-compressed (".gz" appended).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "util/error.hpp"

namespace quorvel::util {

struct RotationSettings {
  std::uint64_t maxSize = 100ull * 1024 * 1024;
  std::size_t maxBackups = 10;
  std::chrono::hours maxAge{30 * 24};
};

class RotatingFile {
 public:
  explicit RotatingFile(std::string path, RotationSettings settings = {});
  // Closes the file and waits for maintenance that is under way or requested.
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Opens the file (appending to an existing one) unless it is open. The file then stays open:
  // a process that later runs out of descriptors can still log.
  Status Open();
  // Writes `data` whole to the current file, rotating first when it would not fit. The file is
  // opened at the first write unless Open ran. Thread-safe.
  Status Write(std::string_view data);

 private:
  Status openExistingOrNew(std::size_t writeLength);
  Status openNew();
  Status rotate();
  std::string rotatedName() const;

  void requestMaintenance();
  void maintenanceLoop();
  void maintain();

  const std::string path_;
  const RotationSettings settings_;
  std::string directory_, stem_, extension_;

  std::mutex mu_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::chrono::system_clock::time_point nextRotation_{};

  std::mutex workMu_;
  std::condition_variable work_;
  bool maintenancePending_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace quorvel::util
