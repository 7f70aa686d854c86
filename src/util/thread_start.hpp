#pragma once
// Threads made where the system may refuse them: a service manager's task limit or a pids cgroup
// makes std::thread throw, and a set of threads unwound while some of them run ends the process
// through std::terminate. Callers get the refusal as an error instead, and stop and join what they
// had already started, so that a start fails with its reason and leaves nothing behind.

#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace quorvel::util {

// Adds a thread running `body` to `threads`; `what` names it in the error ("cannot start WHAT").
template <class Body>
Status StartThread(std::vector<std::thread>& threads, std::string_view what, Body&& body) {
  try {
    threads.emplace_back(std::forward<Body>(body));
    return {};
  } catch (const std::system_error& error) {
    // Without {fmt}: the engine, which links no formatting library, starts its threads here too.
    const int code = error.code().value();
    return fail(Error("cannot start " + std::string(what) + ": " + errnoText(code), code));
  }
}

// Runs body(1) to body(count - 1) on threads of their own and body(0) on this one, and returns once
// all have returned. When a thread cannot be made, body(0) does not run: `stop` makes the started
// ones return, and the reason is returned.
template <class Body, class Stop>
Status RunOnThreads(unsigned count, std::string_view what, Body body, Stop stop) {
  std::vector<std::thread> threads;
  Status started;
  for (unsigned i = 1; i < count && started; ++i)
    started = StartThread(threads, what, [&body, i] { body(i); });
  if (started) {
    body(0u);
  } else {
    stop();
  }
  for (auto& thread : threads) thread.join();
  return started;
}

}  // namespace quorvel::util
