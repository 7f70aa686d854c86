#include "http/byte_ranges.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::http {
namespace {

using Answer = RangePlan::Answer;

TEST(ByteRanges, PlansTheAnswerToARangeHeader) {
  struct Case {
    std::string header;
    Answer answer;
    std::vector<ByteRange> ranges;  // start, length
  };
  const Case cases[] = {
      {"bytes=0-9", Answer::partial, {{0, 10}}},
      {"bytes=5-", Answer::partial, {{5, 95}}},
      {"bytes=-10", Answer::partial, {{90, 10}}},
      {"bytes=-500", Answer::partial, {{0, 100}}},
      {"bytes=90-200", Answer::partial, {{90, 10}}},
      {"bytes=0-0, 99-99", Answer::partial, {{0, 1}, {99, 1}}},
      {"bytes= 1-2 ,, 3-4", Answer::partial, {{1, 2}, {3, 2}}},
      {"bytes=100-200, 0-1", Answer::partial, {{0, 2}}},  // the first starts past the end
      // Past the end, or empty: nothing to send.
      {"bytes=100-", Answer::unsatisfiable, {}},
      {"bytes=-0", Answer::unsatisfiable, {}},
      {"bytes=-0, 200-300", Answer::unsatisfiable, {}},
      // Overlapping, out of order or too many: the whole body, once.
      {"bytes=0-50, 40-60", Answer::whole, {}},
      {"bytes=0-, 0-", Answer::whole, {}},
      {"bytes=50-59, 0-9", Answer::whole, {}},
      {"bytes=0-0,2-2,4-4,6-6,8-8,10-10,12-12,14-14", Answer::partial,
       {{0, 1}, {2, 1}, {4, 1}, {6, 1}, {8, 1}, {10, 1}, {12, 1}, {14, 1}}},
      {"bytes=0-0,2-2,4-4,6-6,8-8,10-10,12-12,14-14,16-16", Answer::whole, {}},
      // Another unit is not ours to interpret.
      {"items=0-1", Answer::whole, {}},
      // Malformed.
      {"bytes=", Answer::invalid, {}},
      {"bytes=5-4", Answer::invalid, {}},
      {"bytes=a-b", Answer::invalid, {}},
      {"bytes=-", Answer::invalid, {}},
      {"bytes=1", Answer::invalid, {}},
      {"bytes=--1", Answer::invalid, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    RangePlan plan = planByteRanges(c.header, 100);
    EXPECT_EQ(plan.answer, c.answer);
    EXPECT_EQ(plan.ranges, c.ranges);
  }
}

// What the issue measured: a 16 KB header of overlapping ranges made an answer fifty times the
// file. Whatever the header, the ranges served never add up to more than the body.
TEST(ByteRanges, NoHeaderMakesTheRangesLargerThanTheBody) {
  const uint64_t size = 533680;
  std::string overlapping = "bytes=0-";
  for (int i = 0; overlapping.size() < 16000; ++i) overlapping += ",0-" + std::to_string(size);
  std::string spread = "bytes=0-0";
  for (uint64_t start = 2; start < size && spread.size() < 16000; start += 2)
    spread += "," + std::to_string(start) + "-" + std::to_string(start);
  for (const std::string& header : {overlapping, spread}) {
    RangePlan plan = planByteRanges(header, size);
    uint64_t total = 0;
    for (const ByteRange& range : plan.ranges) total += range.length;
    EXPECT_LE(total, size);
    EXPECT_LE(plan.ranges.size(), kMaxByteRanges);
  }
}

}  // namespace
}  // namespace quorvel::http
