/*
 * Appends log data to a file under mu_, moves it aside under a time-stamped name when it is full,
 * and leaves pruning and compression to a worker thread. Write goes through openExistingOrNew at
 * first use and through rotate later; both reach openNew when a fresh file is needed. The worker
 * learns of work by a flag under workMu_ and finds rotated files by listing the directory and
 * parsing their names, so the names rotatedName makes and those maintain accepts must stay in
 * step.
 */
#include "util/rotating_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "netlink/error.hpp"

namespace quorvel::util {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::string_view kCompressedSuffix = ".gz";
constexpr auto kRotationRetry = std::chrono::seconds(1);

std::unexpected<Error> failErrno(std::string_view what, const std::string& path) {
  return fail("{} {}: {}", what, path, netlink::errnoText(errno));
}

Status makeDirectories(const std::string& directory) {
  // The search starts at 1 so that the root's own slash yields no empty prefix. For /var/log/q
  // this makes /var, /var/log and then, with no slash left, the whole path.
  for (std::size_t slash = 1;; ++slash) {
    slash = directory.find('/', slash);
    std::string prefix = directory.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
      return failErrno("can't make directories for new logfile:", prefix);
    if (slash == std::string::npos) return {};
  }
}

// "2026-03-01T13-05-09.042" in UTC.
std::string stampOf(Clock::time_point time) {
  auto millis = std::chrono::floor<std::chrono::milliseconds>(time);
  auto seconds = std::chrono::floor<std::chrono::seconds>(millis);
  std::time_t t = Clock::to_time_t(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, (millis - seconds).count());
}

std::optional<Clock::time_point> parseStamp(std::string_view text) {
  int year, month, day, hour, minute, second, millis;
  char tail;
  std::string terminated(text);
  // A stamp has exactly 23 characters, and seven conversions with nothing for the final %c mean
  // that no text follows the milliseconds. A file whose name only shares the prefix is turned away
  // here, so maintain does not touch it.
  if (text.size() != 23 ||
      std::sscanf(terminated.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &year, &month, &day, &hour,
                  &minute, &second, &millis, &tail) != 7)
    return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                   std::chrono::day(day)};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second) + std::chrono::milliseconds(millis);
}

Status compressFile(const std::string& source, const std::string& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return failErrno("failed to open log file", source);
  struct stat info {};
  ::fstat(in, &info);
  // The partial file lies beside the target, so the rename stays within one filesystem and puts
  // the archive in place in one step.
  std::string partial = target + ".tmp-XXXXXX";
  int out = ::mkostemp(partial.data(), O_CLOEXEC);
  if (out < 0) {
    ::close(in);
    return failErrno("failed to open compressed log file", partial);
  }
  ::fchmod(out, info.st_mode & 07777);
  if (::fchown(out, info.st_uid, info.st_gid) != 0) {
    // Not fatal: only a process that is not root fails here, and then it owns both files.
  }
  gzFile gz = gzdopen(out, "wb");
  bool ok = gz != nullptr;
  char buffer[65536];
  for (ssize_t n; ok && (n = ::read(in, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    ok = gzwrite(gz, buffer, static_cast<unsigned>(n)) == n;
  }
  ::close(in);
  // gzclose stands left of && so that it runs even after a failed read or write. It flushes what
  // zlib still holds, so its result counts, and it closes the descriptor; without a gzFile the
  // descriptor is still ours to close.
  if (gz) ok = gzclose(gz) == Z_OK && ok;
  else ::close(out);
  // Only a complete archive takes the final name, so an interrupted run leaves no half file.
  if (!ok || ::rename(partial.c_str(), target.c_str()) != 0) {
    ::unlink(partial.c_str());
    // The source is still there, so the next maintenance pass can list it again and retry.
    return fail("failed to compress log file {}", source);
  }
  ::unlink(source.c_str());
  return {};
}

}  // namespace

RotatingFile::RotatingFile(std::string path, RotationSettings settings)
    : path_(std::move(path)), settings_(settings) {
  auto slash = path_.rfind('/');
  // A file directly under the root, such as /quorvel.log, has its slash at 0; the max keeps that
  // one character, so the directory is / and not empty.
  directory_ = slash == std::string::npos ? "." : path_.substr(0, std::max<std::size_t>(slash, 1));
  std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  auto dot = base.rfind('.');
  stem_ = dot == std::string::npos ? base : base.substr(0, dot);
  extension_ = dot == std::string::npos ? "" : base.substr(dot);
}

// The flag is set under workMu_ so that a worker about to sleep can't miss the wakeup. The join
// must come before the members go away, since the worker uses them. mu_ is not taken, so no other
// thread may still be in Write.
RotatingFile::~RotatingFile() {
  {
    std::lock_guard lock(workMu_);
    stopping_ = true;
  }
  work_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (fd_ >= 0) ::close(fd_);
}

Status RotatingFile::Open() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) return {};
  return openExistingOrNew(0);
}

Status RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (data.size() > settings_.maxSize)
    return fail("write length {} exceeds maximum file size {}", data.size(), settings_.maxSize);
  if (fd_ < 0) {
    if (auto status = openExistingOrNew(data.size()); !status) return status;
  } else if (size_ + data.size() > settings_.maxSize && Clock::now() >= nextRotation_) {
    // A rotation that fails (no descriptor to be had) leaves the current file open and taking
    // messages; it is tried again a little later, not at every message.
    if (auto status = rotate(); !status) {
      nextRotation_ = Clock::now() + kRotationRetry;
      std::fprintf(stderr, "Failed to rotate log, %s\n", status.error().what().c_str());
    }
  }
  // A call may take only part of the data; size_ grows by each part, so it stays right even if a
  // later part fails.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("write", path_);
    }
    size_ += static_cast<std::uint64_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status RotatingFile::openExistingOrNew(std::size_t writeLength) {
  requestMaintenance();
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) {
    if (errno == ENOENT) return openNew();
    return failErrno("error getting log file info:", path_);
  }
  if (static_cast<std::uint64_t>(info.st_size) + writeLength >= settings_.maxSize) return rotate();
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd_ < 0) return openNew();  // an unusable old file is set aside, not given up on
  size_ = static_cast<std::uint64_t>(info.st_size);
  return {};
}

// Moves an existing file aside and opens a new one under the log path. The current descriptor is
// given up only once the new file is open; when that fails, the old file gets its name back.
Status RotatingFile::openNew() {
  if (auto status = makeDirectories(directory_); !status) return status;
  mode_t mode = 0600;
  struct stat old {};
  bool existed = ::stat(path_.c_str(), &old) == 0;
  std::string rotated;
  if (existed) {
    mode = old.st_mode & 07777;
    rotated = rotatedName();
    if (::rename(path_.c_str(), rotated.c_str()) != 0)
      return failErrno("can't rename log file:", path_);
  }
  // The umask cuts the mode given here, which is why fchmod sets it again below. fd_ still refers
  // to the renamed file until the swap, and mu_ is held throughout, so no write falls in between.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) {
    // Built before the rename back, which could change errno.
    auto failure = failErrno("can't open new logfile:", path_);
    if (existed) ::rename(rotated.c_str(), path_.c_str());
    return failure;
  }
  ::fchmod(fd, mode);
  if (existed && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    // Only possible when not root; the file then belongs to this process, which can write it.
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = 0;
  return {};
}

Status RotatingFile::rotate() {
  if (auto status = openNew(); !status) return status;
  requestMaintenance();
  return {};
}

std::string RotatingFile::rotatedName() const {
  // Two rotations within one millisecond must not overwrite each other: step the stamp on.
  for (auto time = Clock::now();; time += std::chrono::milliseconds(1)) {
    std::string name = fmt::format("{}/{}-{}{}", directory_, stem_, stampOf(time), extension_);
    struct stat ignored {};
    // The plain name is tested before the archive. compressFile puts the archive in place before
    // it removes the plain file, so while it works at least one of the two tests finds the name
    // taken.
    if (::stat(name.c_str(), &ignored) != 0 &&
        ::stat((name + std::string(kCompressedSuffix)).c_str(), &ignored) != 0)
      return name;
  }
}

// Called with mu_ held, so the lock order is mu_, then workMu_; the worker takes only workMu_.
// Requests made before the worker wakes merge into one pass, which is enough because a pass lists
// the whole directory.
void RotatingFile::requestMaintenance() {
  {
    std::lock_guard lock(workMu_);
    maintenancePending_ = true;
    try {
      if (!worker_.joinable()) worker_ = std::thread([this] { maintenanceLoop(); });
    } catch (const std::system_error&) {
      // No thread to be had (a task limit): the work stays pending, and the next rotation tries again.
    }
  }
  work_.notify_all();
}

void RotatingFile::maintenanceLoop() {
  std::unique_lock lock(workMu_);
  for (;;) {
    work_.wait(lock, [this] { return maintenancePending_ || stopping_; });
    // Pending work is looked at before stopping_, so a pass requested before destruction still
    // runs.
    if (!maintenancePending_) return;
    // Cleared before the pass, so a request made during it causes another one. The lock is
    // released meanwhile, or a rotation would have to wait for the compression.
    maintenancePending_ = false;
    lock.unlock();
    maintain();
    lock.lock();
  }
}

// Needs no lock: of the object it reads only the settings and name parts, which do not change
// after construction.
void RotatingFile::maintain() {
  struct Rotated {
    std::string name;
    Clock::time_point time;
    bool compressed;
  };
  std::vector<Rotated> files;
  DIR* dir = ::opendir(directory_.c_str());
  if (!dir) return;
  std::string prefix = stem_ + "-";
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    bool compressed = name.ends_with(kCompressedSuffix);
    std::string_view rest = name.substr(prefix.size());
    if (compressed) rest.remove_suffix(kCompressedSuffix.size());
    if (!rest.ends_with(extension_)) continue;
    rest.remove_suffix(extension_.size());
    if (auto time = parseStamp(rest)) files.push_back({std::string(name), *time, compressed});
  }
  ::closedir(dir);
  std::sort(files.begin(), files.end(),
            [](const Rotated& a, const Rotated& b) { return a.time > b.time; });

  auto cutoff = Clock::now() - settings_.maxAge;
  std::set<std::string> kept;  // by uncompressed name: a log and its archive count once
  for (const auto& file : files) {
    std::string full = directory_ + "/" + file.name;
    std::string plain = file.compressed ? file.name.substr(0, file.name.size() - 3) : file.name;
    // With maxBackups 2 and stamps 3, 2, 2.gz and 1, newest first, the set holds 3 and 2 after
    // three files, and 1 is deleted. The second file of stamp 2 passes because its plain name is
    // already in the set.
    bool withinCount = kept.contains(plain) || kept.size() < settings_.maxBackups;
    if (!withinCount || file.time < cutoff) {
      ::unlink(full.c_str());
      continue;
    }
    kept.insert(plain);
    if (!file.compressed) (void)compressFile(full, full + std::string(kCompressedSuffix));
  }
}

}  // namespace quorvel::util
