#pragma once
// Points in time as the system's files write them: RFC 3339 with up to nine fractional digits,
// trailing zeros dropped, and the local offset ("Z" when the offset is zero).

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quorvel::util {

using TimePoint = std::chrono::system_clock::time_point;

// Every nanosecond time point (years 1677 to 2262) has a four-digit year, so this cannot fail.
std::string FormatRfc3339Nano(TimePoint time);
// Whole seconds only, as log lines carry them: 2026-03-01T14:05:09+01:00.
std::string FormatRfc3339(TimePoint time);
// Accepts the full RFC 3339 date-time: "T", optional fraction of 1 to 9 digits, "Z" or +hh:mm.
Result<TimePoint> ParseRfc3339(std::string_view text);

}  // namespace quorvel::util
