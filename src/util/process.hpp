#pragma once
// The one way the program runs another program (iptables, the package manager, the init system's
// commands): never through a shell, so no value we pass can change what is run, and in a clean
// child: standard input from the null device, no descriptor of ours beyond 0-2, no blocked or
// ignored signal inherited from a process that runs as a service.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quorvel::util {

// Where the child's standard error goes.
enum class ErrorOutput { Discard, WithOutput };

struct RunOptions {
  bool captureOutput = true;  // false: standard output goes to the null device
  ErrorOutput errors = ErrorOutput::Discard;
  // Output beyond this is read (so the child never blocks on a full pipe) and dropped.
  std::size_t outputLimit = 1 << 20;
  // Zero waits for as long as the child runs; otherwise the child is killed at the limit and the
  // run fails with ETIMEDOUT.
  std::chrono::milliseconds timeout{0};
};

struct ProcessResult {
  int exitStatus = 0;  // when it exited
  int signal = 0;      // when a signal ended it
  std::string output;

  bool succeeded() const { return signal == 0 && exitStatus == 0; }
  // "exit status 3" or "signal: terminated", as a failed run is shown.
  std::string failureText() const;
};

// The search path of the process (PATH), or the standard one when PATH is unset.
std::string ProcessSearchPath();

// The executable regular file `name` in the folders of `searchPath` (":"-separated). Only
// absolute folders are searched: an empty or relative element would make the result depend on
// the working directory, so it is skipped. A name with a "/" is taken as it is. The error keeps
// ENOENT when nothing was found.
Result<std::string> LookPath(std::string_view name, std::string_view searchPath);

// Runs the program file `program` with `argv` (argv[0] included) and the process environment,
// and waits for it. Failing to start, read or wait is an error with its errno; a non-zero exit
// or a signal is not: it is in the result.
Result<ProcessResult> RunProgram(const std::string& program, const std::vector<std::string>& argv,
                                 const RunOptions& options = {});

}  // namespace quorvel::util
