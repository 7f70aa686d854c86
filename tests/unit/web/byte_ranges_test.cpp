/*
 * Checks how a Range header is turned into start and length pairs for content of 100 bytes, and
 * which of two errors a refused header gives.
 */
#include "web/byte_ranges.hpp"

#include <gtest/gtest.h>

namespace quorvel::web {
namespace {

TEST(ByteRanges, ParsesLikeTheStandardServers) {
  struct Case {
    const char* header;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // start, length
    std::optional<RangeError> error;
  };
  // Ends are inclusive and clipped to the content: 90-200 becomes 90-99, ten bytes. A suffix
  // longer than the content, -500, takes all of it. A range starting at 100 is dropped if another
  // overlaps, and gives noOverlap when it stands alone. Nothing after "bytes=" is an empty list,
  // not an error.
  const Case cases[] = {
      {"bytes=0-9", {{0, 10}}, {}},
      {"bytes=5-", {{5, 95}}, {}},
      {"bytes=-10", {{90, 10}}, {}},
      {"bytes=-500", {{0, 100}}, {}},
      {"bytes=90-200", {{90, 10}}, {}},
      {"bytes=0-0, 99-99", {{0, 1}, {99, 1}}, {}},
      {"bytes= 1-2 ,, 3-4", {{1, 2}, {3, 2}}, {}},
      {"bytes=", {}, {}},
      {"bytes=100-", {}, RangeError::noOverlap},
      {"bytes=100-200, 0-1", {{0, 2}}, {}},
      {"bytes=5-4", {}, RangeError::invalid},
      {"bytes=a-b", {}, RangeError::invalid},
      {"bytes=-", {}, RangeError::invalid},
      {"bytes=1", {}, RangeError::invalid},
      {"bytes=--1", {}, RangeError::invalid},
      {"items=0-1", {}, RangeError::invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto parsed = parseByteRanges(c.header, 100);
    if (c.error) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(parsed);
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const ByteRange& range : *parsed) got.emplace_back(range.start, range.length);
    EXPECT_EQ(got, c.ranges);
  }
}

}  // namespace
}  // namespace quorvel::web
