#pragma once
// Running the init system's own commands through the program's one process runner: standard
// input from the null device, standard error discarded, standard output captured on request.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quorvel::service {

struct CommandResult {
  // The exit status (1 to 255) of a command that ran and failed, -1 when a signal ended it,
  // 0 otherwise: a 0 beside an error means the command could not be run or read.
  int code = 0;
  std::string output;
  std::optional<Error> error;

  bool exitError() const { return error && code != 0; }
};

// Runs `name` (searched on PATH when it holds no "/") with `args` to completion. The exit error
// reads "exit status N" or "signal: NAME"; failures to run read "\"name\" failed: cause".
CommandResult runCommand(std::string_view name, bool readStdout, const std::vector<std::string>& args = {});

// Go-style quoting of a command name for messages: "name" with backslash escapes.
std::string quoted(std::string_view text);

}  // namespace quorvel::service
