#include "http/byte_ranges.hpp"

#include <charconv>
#include <optional>

namespace quorvel::http {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<uint64_t> parseNumber(std::string_view text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One range of the header ("first-last", "first-" or "-suffix"); nothing for a malformed one, a
// zero-length range for one that does not overlap a body of `size` bytes.
std::optional<ByteRange> parseRange(std::string_view part, uint64_t size) {
  auto dash = part.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view first = trim(part.substr(0, dash));
  std::string_view last = trim(part.substr(dash + 1));
  if (first.empty()) {
    // "-N": the last N bytes; "-0" asks for none of them.
    auto suffix = parseNumber(last);
    if (!suffix) return std::nullopt;
    uint64_t length = std::min(*suffix, size);
    return ByteRange{size - length, length};
  }
  auto start = parseNumber(first);
  if (!start) return std::nullopt;
  if (last.empty()) return ByteRange{*start, *start < size ? size - *start : 0};
  auto end = parseNumber(last);
  if (!end || *start > *end) return std::nullopt;
  if (*start >= size) return ByteRange{*start, 0};
  return ByteRange{*start, std::min(*end, size - 1) - *start + 1};
}

}  // namespace

RangePlan planByteRanges(std::string_view header, uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) return {};
  header.remove_prefix(unit.size());

  RangePlan plan{RangePlan::Answer::partial, {}};
  size_t parts = 0;
  while (true) {
    auto comma = header.find(',');
    std::string_view part = trim(header.substr(0, comma));
    if (!part.empty()) {
      // Many ranges are how an answer is made larger than the body: serve the body once instead.
      if (++parts > kMaxByteRanges) return {};
      auto range = parseRange(part, size);
      if (!range) return {RangePlan::Answer::invalid, {}};
      if (range->length > 0) {
        if (!plan.ranges.empty()) {
          const ByteRange& previous = plan.ranges.back();
          if (range->start < previous.start + previous.length) return {};
        }
        plan.ranges.push_back(*range);
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (plan.ranges.empty()) {
    return {parts == 0 ? RangePlan::Answer::invalid : RangePlan::Answer::unsatisfiable, {}};
  }
  return plan;
}

}  // namespace quorvel::http
