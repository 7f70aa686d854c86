#include "acme/cache.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "util/file.hpp"

namespace quorvel::acme {

CertCache::CertCache(std::string directory) : directory_(std::move(directory)) {
  while (directory_.size() > 1 && directory_.ends_with('/')) directory_.pop_back();
}

// Entries are names chosen by the manager (a host name, the account key); anything that could
// leave the directory is refused all the same.
Result<std::string> CertCache::pathOf(std::string_view entry) const {
  if (entry.empty() || entry.starts_with('.') || entry.find('/') != std::string_view::npos ||
      entry.find('\0') != std::string_view::npos)
    return fail("invalid certificate cache entry \"{}\"", entry);
  return directory_ + "/" + std::string(entry);
}

Result<std::optional<std::string>> CertCache::Read(std::string_view entry) const {
  auto path = pathOf(entry);
  if (!path) return fail(path.error());
  return util::ReadFileIfExists(*path);
}

Status CertCache::Write(std::string_view entry, std::string_view content) const {
  auto path = pathOf(entry);
  if (!path) return fail(path.error());
  if (::mkdir(directory_.c_str(), 0700) == 0) {
    // The process umask must not widen or narrow what the cache directory allows.
    if (::chmod(directory_.c_str(), 0700) != 0)
      return fail("chmod {}: {}", directory_, std::strerror(errno));
  } else if (errno != EEXIST) {
    return fail("mkdir {}: {}", directory_, std::strerror(errno));
  }
  return util::ReplaceFile(*path, content, 0600);
}

}  // namespace quorvel::acme
