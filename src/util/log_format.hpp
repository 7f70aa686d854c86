#pragma once
// The layout of log lines. The file gets key=value lines:
//   time="2026-03-01T14:05:09+01:00" level=info msg="using kernel WireGuard"
// with file="name.cpp:42" after msg when the calling location is reported. A terminal gets a
// coloured layout instead; colour codes never reach the file.

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

#include "util/log.hpp"

namespace quorvel::log {

struct Entry {
  Level level;
  std::chrono::system_clock::time_point time;
  std::string_view message;
  const std::source_location* location;  // null when not reported
};

// The word a line carries for a level: panic, fatal, error, warning, info, debug, trace.
std::string_view LevelName(Level level);

// Appends `value` bare when it has only ASCII letters, digits and - . / ^ _ + @, else quoted
// with backslash escapes.
void AppendValue(std::string& out, std::string_view value);

std::string FormatText(const Entry& entry);

// `elapsed` is printed in place of the time stamp when `fullTimestamp` is off.
std::string FormatColoured(const Entry& entry, bool fullTimestamp, std::chrono::seconds elapsed);

}  // namespace quorvel::log
