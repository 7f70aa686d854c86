#pragma once
// The "Range: bytes=..." request header (RFC 9110, section 14).

#include <cstdint>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quorvel::web {

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

enum class RangeError { invalid, noOverlap };

// The ranges of `header` within a body of `size` bytes, in the order given. Ranges that start
// past the end are dropped; when that leaves none, the error is noOverlap.
std::expected<std::vector<ByteRange>, RangeError> parseByteRanges(std::string_view header,
                                                                  uint64_t size);

}  // namespace quorvel::web
