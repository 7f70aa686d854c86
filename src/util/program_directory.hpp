#pragma once
// The directory that holds the running executable, followed by "/". Every file of the system is
// named by appending a relative name to it (conf/config.json, quorvel.log, ...).

#include <string>

#include "util/error.hpp"

namespace quorvel::util {

// Fixes the program directory from the path the kernel reports for the running executable
// (symbolic links resolved). Called once at process start, before any other thread runs.
Status InitProgramDirectory();

// Fixes the program directory to `directory` (a trailing "/" is added when missing): for
// programs that embed the subsystems, and for tests.
void SetProgramDirectory(std::string directory);

const std::string& ProgramDirectory();

}  // namespace quorvel::util
