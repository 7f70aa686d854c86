/*
 * Lifts the soft RLIMIT_NOFILE to the hard limit, which needs no privilege, and skips setrlimit
 * when the two already agree.
 */
#include "util/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace quorvel::util {

Result<unsigned long> RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return failErrno(errno, "getrlimit");
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  rlimit raised{limit.rlim_max, limit.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return failErrno(errno, "setrlimit");
  return raised.rlim_cur;
}

}  // namespace quorvel::util
