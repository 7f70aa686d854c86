#pragma once
// Points in time as the system's files write them: RFC 3339 with up to nine fractional digits,
// trailing zeros dropped, and the local offset ("Z" when the offset is zero).

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quorvel::util {

// A point in time as whole seconds and the nanoseconds within the second. Unlike a nanosecond
// count of the system clock, which ends at the years 1677 and 2262, it holds every time a file
// can carry (years 0001 to 9999) exactly, so a record read and written back keeps its dates.
struct TimePoint {
  std::chrono::sys_seconds seconds{};
  std::int32_t nanoseconds = 0;  // 0 to 999,999,999

  TimePoint() = default;
  TimePoint(std::chrono::sys_seconds whole, std::int32_t fraction) : seconds(whole), nanoseconds(fraction) {}
  // A reading of the system clock; implicit, so that now() can be stored as it is.
  TimePoint(std::chrono::system_clock::time_point time);

  auto operator<=>(const TimePoint&) const = default;
};

// `time` moved by whole seconds (hours, days), as deadlines are reckoned from now.
inline TimePoint operator+(TimePoint time, std::chrono::seconds by) {
  return {time.seconds + by, time.nanoseconds};
}

std::string FormatRfc3339Nano(TimePoint time);
// Whole seconds only, as log lines carry them: 2026-03-01T14:05:09+01:00.
std::string FormatRfc3339(TimePoint time);
// Accepts the full RFC 3339 date-time: "T", optional fraction of 1 to 9 digits, "Z" or +hh:mm.
Result<TimePoint> ParseRfc3339(std::string_view text);

}  // namespace quorvel::util
