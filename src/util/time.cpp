/*
 * Converts between TimePoint, whole seconds plus nanoseconds, and RFC 3339 text. Formatting shifts
 * the instant to local time, prints date and clock by calendar arithmetic and appends the offset;
 * parsing reads fixed columns, then an optional fraction and the zone, and shifts back to UTC.
 * Both directions share the bounds of years 1 to 9999.
 */
#include "util/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace quorvel::util {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// Offset of local time from UTC at `when`, in seconds, as the zone database says.
long localOffsetSeconds(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return local.tm_gmtoff;
}

// Reads exactly `count` digits, with neither sign nor space allowed. On failure `out` may hold a
// partial number, so callers must look at the result first.
bool parseDigits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// The first and the last second that a four-digit year can write.
constexpr std::chrono::sys_seconds kFirstSecond =
    std::chrono::sys_days(std::chrono::year(1) / 1 / 1);
constexpr std::chrono::sys_seconds kLastSecond =
    std::chrono::sys_days(std::chrono::year(9999) / 12 / 31) + std::chrono::hours(24) - seconds(1);

std::string formatRfc3339(TimePoint time, bool withFraction) {
  long long fraction = time.nanoseconds;
  long offset = localOffsetSeconds(static_cast<std::time_t>(time.seconds.time_since_epoch().count()));
  // Near either end of the years, local time could fall outside them; UTC never does.
  const auto local = time.seconds + seconds(offset);
  if (local < kFirstSecond || local > kLastSecond) offset = 0;

  std::chrono::sys_seconds localSeconds = time.seconds + seconds(offset);
  // Rounds down before 1970 as well: one second before the epoch is day -1 at 23:59:59, not a
  // negative clock.
  auto days = std::chrono::floor<std::chrono::days>(localSeconds);
  std::chrono::year_month_day date{days};
  std::chrono::hh_mm_ss clock{localSeconds - days};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()),
                                 static_cast<unsigned>(date.day()), clock.hours().count(),
                                 clock.minutes().count(), clock.seconds().count());
  if (withFraction && fraction != 0) {
    // Padded to nine digits before the trailing zeros go: 42000000 becomes 042000000, then .042.
    // Being nonzero, the fraction keeps at least one digit.
    std::string digits = fmt::format("{:09}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += "." + digits;
  }
  if (offset == 0) {
    text += 'Z';
  } else {
    // The sign is printed on its own, so the division works on a positive number: -12600 seconds
    // give 210 minutes and -03:30.
    long minutes = (offset < 0 ? -offset : offset) / 60;
    text += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return text;
}

}  // namespace

// Rounding down keeps the nanoseconds from 0 to 999999999 before 1970 too: -0.25 s becomes second
// -1 and 750000000. The second initializer reads the member `seconds`, which must therefore be
// declared first.
TimePoint::TimePoint(std::chrono::system_clock::time_point time)
    : seconds(std::chrono::floor<std::chrono::seconds>(time)),
      nanoseconds(static_cast<std::int32_t>(duration_cast<std::chrono::nanoseconds>(time - seconds).count())) {}

std::string FormatRfc3339Nano(TimePoint time) { return formatRfc3339(time, true); }
std::string FormatRfc3339(TimePoint time) { return formatRfc3339(time, false); }

Result<TimePoint> ParseRfc3339(std::string_view text) {
  auto invalid = [&] { return fail("parsing time \"{}\": not an RFC 3339 time", text); };
  int year, month, day, hour, minute, second;
  // The length test comes before the first fixed index; 20 is the shortest form, as in
  // 2026-03-01T13:05:09Z.
  if (!parseDigits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !parseDigits(text, 5, 2, month) || text[7] != '-' || !parseDigits(text, 8, 2, day) ||
      text[10] != 'T' || !parseDigits(text, 11, 2, hour) || text[13] != ':' ||
      !parseDigits(text, 14, 2, minute) || text[16] != ':' || !parseDigits(text, 17, 2, second))
    return invalid();

  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                   std::chrono::day(day)};
  // Catches days such as 30 February; a leap second written as 60 is refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return invalid();

  std::size_t at = 19;
  long long fraction = 0;
  if (at < text.size() && text[at] == '.') {
    std::size_t digits = 0;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
      // Digits past the ninth are counted but not added, so a long run can't overflow before it is
      // refused below.
      if (digits < 9) fraction = fraction * 10 + (text[at] - '0');
    }
    if (digits == 0 || digits > 9) return invalid();
    // For .042 the loop has read 42 from three digits; six more steps make it 42000000
    // nanoseconds.
    for (; digits < 9; ++digits) fraction *= 10;
  }

  long offset = 0;
  if (at + 1 == text.size() && text[at] == 'Z') {
    offset = 0;
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    int offsetHours, offsetMinutes;
    if (!parseDigits(text, at + 1, 2, offsetHours) || !parseDigits(text, at + 4, 2, offsetMinutes) ||
        offsetHours > 23 || offsetMinutes > 59)
      return invalid();
    offset = (offsetHours * 60L + offsetMinutes) * 60L * (text[at] == '-' ? -1 : 1);
  } else {
    return invalid();
  }

  std::chrono::sys_seconds local = std::chrono::sys_days(date) + std::chrono::hours(hour) +
                                   std::chrono::minutes(minute) + seconds(second);
  // 13:05:09+02:00 has offset 7200 and becomes 11:05:09 UTC.
  const std::chrono::sys_seconds utc = local - seconds(offset);
  // An offset can carry the instant past the years a file can hold, and it could not be written
  // back the same way.
  if (utc < kFirstSecond || utc > kLastSecond) return invalid();
  return TimePoint(utc, static_cast<std::int32_t>(fraction));
}

}  // namespace quorvel::util
