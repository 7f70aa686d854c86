#pragma once
// Runs host programs (iptables, the package manager) directly, never through a shell, so no
// value we pass can change what is run.

#include <string>
#include <vector>

#include "util/error.hpp"

namespace quorvel::wg {

struct ProgramOutput {
  int exitStatus = 0;  // when it exited
  int signal = 0;      // when a signal ended it
  std::string output;  // standard output and standard error together

  bool succeeded() const { return signal == 0 && exitStatus == 0; }
  // "exit status N" or "signal: N", as a failed run is shown.
  std::string failureText() const;
};

// The program file for `name` on the search path (":"-separated; an empty element is the
// current folder). A name with a "/" is taken as it is.
Result<std::string> lookPath(const std::string& name, const std::string& searchPath);

// The search path of the process environment.
std::string processSearchPath();

// Runs argv[0] (a path) with argv and waits for it. Failing to start it is an error; a non-zero
// exit is not: it is in the result.
Result<ProgramOutput> runProgram(const std::vector<std::string>& argv);

}  // namespace quorvel::wg
