#pragma once
// The process logger: one leveled logger shared by every subsystem. Until InitLog has run it
// writes to standard error at level info. Messages are formatted with {fmt}; the calling
// source location is captured so that the debug level can report it.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <source_location>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "util/error.hpp"

namespace quorvel::log {

enum class Level { Panic, Fatal, Error, Warn, Info, Debug, Trace };

// A format string together with the place of the logging call.
template <class... Args>
struct FormatAt {
  template <class Text>
    requires std::is_convertible_v<const Text&, std::string_view>
  consteval FormatAt(const Text& text, std::source_location where = std::source_location::current())
      : format(text), location(where) {}

  fmt::format_string<Args...> format;
  std::source_location location;
};

// Writes one message if `level` is enabled. Thread-safe.
void write(Level level, std::string_view message);
void write(Level level, std::string_view message, const std::source_location& location);
bool enabled(Level level);

// Parses a level name without regard to case: panic, fatal, error, warn or warning, info,
// debug, trace.
Result<Level> ParseLevel(std::string_view name);

// Sets the level and, unless `path` is empty or "console", sends the log to the rotating file
// at `path` (the log file of the program). A bad level name changes nothing and is returned.
Status InitLog(std::string_view level, std::string_view path);

template <class... Args>
void error(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (enabled(Level::Error))
    write(Level::Error, fmt::format(f.format, std::forward<Args>(args)...), f.location);
}
template <class... Args>
void warn(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (enabled(Level::Warn))
    write(Level::Warn, fmt::format(f.format, std::forward<Args>(args)...), f.location);
}
template <class... Args>
void info(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (enabled(Level::Info))
    write(Level::Info, fmt::format(f.format, std::forward<Args>(args)...), f.location);
}
template <class... Args>
void debug(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (enabled(Level::Debug))
    write(Level::Debug, fmt::format(f.format, std::forward<Args>(args)...), f.location);
}
template <class... Args>
void trace(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (enabled(Level::Trace))
    write(Level::Trace, fmt::format(f.format, std::forward<Args>(args)...), f.location);
}

// A line for a failure that can come thousands of times a second (an accept loop out of
// descriptors): written at most once per interval, with the number held back since the last one,
// so that a flood neither fills the disk nor costs a write per failure. Thread-safe.
class RateLimitedLine {
 public:
  explicit RateLimitedLine(Level level, std::chrono::steady_clock::duration interval = std::chrono::seconds(10))
      : level_(level), interval_(interval) {}
  void write(std::string_view message, const std::source_location& location = std::source_location::current());

 private:
  const Level level_;
  const std::chrono::steady_clock::duration interval_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point next_{};
  std::uint64_t held_ = 0;
};

// Writes the message at fatal level and ends the process with exit status 1.
[[noreturn]] void fatalMessage(std::string_view message);
[[noreturn]] void fatalMessage(std::string_view message, const std::source_location& location);
template <class... Args>
[[noreturn]] void fatal(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  fatalMessage(fmt::format(f.format, std::forward<Args>(args)...), f.location);
}

}  // namespace quorvel::log
