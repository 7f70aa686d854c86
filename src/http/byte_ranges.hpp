#pragma once
// The "Range: bytes=..." request header (RFC 9110, section 14), and what to answer to it. Only a
// few disjoint ranges in ascending order are served as such: anything more (many ranges, ranges
// that overlap or come out of order) is answered with the whole body, so an answer is never
// larger than the body plus the part headers of a few ranges.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::http {

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

inline constexpr size_t kMaxByteRanges = 8;

struct RangePlan {
  enum class Answer {
    whole,          // 200 with the whole body: Range ignored
    partial,        // 206 with `ranges`
    unsatisfiable,  // 416: no range overlaps the body ("-0" included)
    invalid,        // 416: a malformed byte-range set
  };
  Answer answer = Answer::whole;
  std::vector<ByteRange> ranges;  // ascending, disjoint, at most kMaxByteRanges
};

// The answer to the Range header `header` for a body of `size` bytes. Ranges that start past the
// end are dropped; ranges that reach past it are cut at the end. A unit other than "bytes" is
// ignored (whole).
RangePlan planByteRanges(std::string_view header, uint64_t size);

}  // namespace quorvel::http
