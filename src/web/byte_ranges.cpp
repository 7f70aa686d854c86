/*
 * Turns a Range header into start and length pairs clipped to the body. The header is split at
 * commas, each part at its first dash, and blank parts are skipped. A part found malformed fails
 * the whole header, whereas one that starts past the end is only dropped.
 */
#include "web/byte_ranges.hpp"

#include <charconv>
#include <optional>

namespace quorvel::web {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<uint64_t> parseNumber(std::string_view text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so the end check refuses "5x"; a number beyond 64
  // bits comes back as an error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<std::vector<ByteRange>, RangeError> parseByteRanges(std::string_view header,
                                                                  uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) return std::unexpected(RangeError::invalid);
  header.remove_prefix(unit.size());

  std::vector<ByteRange> ranges;
  bool droppedPastEnd = false;
  while (true) {
    auto comma = header.find(',');
    std::string_view part = trim(header.substr(0, comma));
    if (!part.empty()) {
      auto dash = part.find('-');
      if (dash == std::string_view::npos) return std::unexpected(RangeError::invalid);
      std::string_view first = trim(part.substr(0, dash));
      std::string_view last = trim(part.substr(dash + 1));
      if (first.empty()) {
        // "-N": the last N bytes.
        auto suffix = parseNumber(last);
        if (!suffix) return std::unexpected(RangeError::invalid);
        // With size 1000, "-200" gives start 800 and length 200, and "-5000" gives the whole body.
        uint64_t length = std::min(*suffix, size);
        ranges.push_back({size - length, length});
      } else {
        auto start = parseNumber(first);
        if (!start) return std::unexpected(RangeError::invalid);
        // Tested first, so an empty body never reaches `size - 1` below, where it would wrap
        // around.
        if (*start >= size) {
          droppedPastEnd = true;
        } else if (last.empty()) {
          ranges.push_back({*start, size - *start});
        } else {
          auto end = parseNumber(last);
          if (!end || *start > *end) return std::unexpected(RangeError::invalid);
          // With size 1000, "900-2000" ends at byte 999 and has length 100; both ends are
          // inclusive, hence the + 1.
          uint64_t lastByte = std::min(*end, size - 1);
          ranges.push_back({*start, lastByte - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // A header with nothing but blank parts gives an empty list and no error.
  if (droppedPastEnd && ranges.empty()) return std::unexpected(RangeError::noOverlap);
  return ranges;
}

}  // namespace quorvel::web
