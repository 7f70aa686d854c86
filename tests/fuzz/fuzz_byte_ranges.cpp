// libFuzzer harness: the Range request header against a body size, and the answer planned for
// it.
#include <cstddef>
#include <cstdint>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "http/byte_ranges.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  uint64_t bodySize = input.ConsumeBool() ? input.ConsumeIntegral<uint64_t>()
                                          : input.ConsumeIntegralInRange<uint64_t>(0, 100'000);
  std::string header = input.ConsumeRemainingBytesAsString();
  auto plan = quorvel::http::planByteRanges(header, bodySize);
  if (plan.answer != quorvel::http::RangePlan::Answer::partial) return 0;
  // What is served must be a few disjoint, ascending, non-empty ranges within the body.
  if (plan.ranges.empty() || plan.ranges.size() > quorvel::http::kMaxByteRanges) __builtin_trap();
  uint64_t end = 0;
  for (const auto& range : plan.ranges) {
    if (range.length == 0 || range.start < end || range.start >= bodySize ||
        range.length > bodySize - range.start)
      __builtin_trap();
    end = range.start + range.length;
  }
  return 0;
}
