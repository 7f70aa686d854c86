/*
 * Reads whole files and replaces them by way of a temporary file beside the target. A replacement
 * sets mode and owner, writes, syncs, closes and renames in that order; a failure on the way
 * removes the temporary file and leaves the target as it was. Temporary names share one suffix, by
 * which the cleanup finds those an interrupted run left.
 */
#include "util/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "netlink/error.hpp"

namespace quorvel::util {
namespace {

// Reads errno itself, so it must be called before anything else can change it.
std::unexpected<Error> failErrno(std::string_view operation, const std::string& path) {
  return fail("{} {}: {}", operation, path, netlink::errnoText(errno));
}

Status writeAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    // write may take only part of the content; the loop drops what was taken and sends the rest.
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("write", path);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Gives up ownership: the destructor then sees -1 and closes nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

constexpr std::string_view kTemporarySuffix = ".tmp-";
constexpr std::size_t kTemporaryRandomLength = 6;  // mkostemp's XXXXXX

}  // namespace

int RemoveStaleReplacements(const std::string& path) {
  const std::string directory = directoryOf(path);
  // For "/etc/a.conf" the prefix is "a.conf.tmp-"; without a slash, npos + 1 wraps to 0 and the
  // whole path is the name.
  const std::string prefix = path.substr(path.rfind('/') + 1) + std::string(kTemporarySuffix);
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return 0;
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    // The exact length spares other files: "a.conf.tmp-Ab12Cd" matches, "a.conf.tmp-old" does not.
    if (name.size() != prefix.size() + kTemporaryRandomLength || !name.starts_with(prefix)) continue;
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return failErrno("open", path);
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("read", path);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(content));
}

Status ReplaceFile(const std::string& path, std::string_view content, mode_t newFileMode) {
  struct stat old {};
  bool exists = ::stat(path.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return failErrno("stat", path);

  // mkostemp creates the file with mode 0600: the content is never readable by others, not even
  // before the mode below is set.
  std::string temporary = path + std::string(kTemporarySuffix) + "XXXXXX";
  // mkostemp writes the chosen name into the string, which the rename and unlink below rely on.
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return failErrno("open", temporary);

  auto written = [&]() -> Status {
    if (::fchmod(fd.get(), exists ? (old.st_mode & 07777) : newFileMode) != 0)
      return failErrno("chmod", temporary);
    // EPERM is let pass because an unprivileged process may not give a file to another owner.
    if (exists && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM)
      return failErrno("chown", temporary);
    if (auto status = writeAll(fd.get(), content, path); !status) return status;
    // The content must be on disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (::fsync(fd.get()) != 0) return failErrno("sync", path);
    // Closed by hand to see its error; release() comes first so that the destructor does not close
    // the number again.
    if (::close(fd.release()) != 0) return failErrno("close", path);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return failErrno("rename", path);
    return {};
  }();
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  // The rename itself must reach the disk before the old content can be considered gone.
  (void)SyncDirectory(directoryOf(path));
  return {};
}

Status SyncDirectory(const std::string& directory) {
  FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return failErrno("open", directory);
  if (::fsync(dir.get()) != 0) return failErrno("sync", directory);
  return {};
}

}  // namespace quorvel::util
