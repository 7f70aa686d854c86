#pragma once
// What an accept loop does when accept fails. Only a failure of the listener itself ends the loop:
// a client that gave up before it was accepted costs nothing, and running out of descriptors or
// memory is waited out with growing pauses while the pending clients wait in the backlog. Header
// only, so that the engine's control socket, which links nothing of util, can use it too.

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace quorvel::util {

enum class AcceptFailure {
  Retry,    // accept again at once
  BackOff,  // pause (AcceptBackoff), then accept again
  Fatal,    // the listener is closed or broken
};

constexpr AcceptFailure ClassifyAcceptFailure(int code) {
  switch (code) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::BackOff;
    // accept(2) on Linux passes on the pending connection's network errors.
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return AcceptFailure::Retry;
    default:
      return AcceptFailure::Fatal;
  }
}

// Pauses that double from 5 ms up to 1 s while accepts keep failing for want of resources.
class AcceptBackoff {
 public:
  std::chrono::milliseconds next() {
    auto pause = pause_;
    pause_ = std::min<std::chrono::milliseconds>(pause_ * 2, kLongest);
    return pause;
  }
  void reset() { pause_ = kShortest; }

 private:
  static constexpr std::chrono::milliseconds kShortest{5};
  static constexpr std::chrono::milliseconds kLongest{1000};
  std::chrono::milliseconds pause_ = kShortest;
};

}  // namespace quorvel::util
