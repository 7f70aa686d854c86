#pragma once
// The process logger: one leveled logger shared by every subsystem. Until InitLog has run it
// writes to standard error. Messages are formatted with {fmt}.

#include <string_view>

#include <fmt/format.h>

#include "util/error.hpp"

namespace quorvel::log {

enum class Level { Panic, Fatal, Error, Warn, Info, Debug, Trace };

// Writes one message if `level` is enabled. Thread-safe.
void write(Level level, std::string_view message);
bool enabled(Level level);

// Sets the level and sends the log to the rotating file at `path` (the log file of the program).
Status InitLog(std::string_view level, std::string_view path);

template <class... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Error)) write(Level::Error, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Warn)) write(Level::Warn, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Info)) write(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Debug)) write(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void trace(fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Trace)) write(Level::Trace, fmt::format(f, std::forward<Args>(args)...));
}
// Writes the message at fatal level and ends the process with exit status 1.
[[noreturn]] void fatalMessage(std::string_view message);
template <class... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> f, Args&&... args) {
  fatalMessage(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace quorvel::log
