// libFuzzer harness: RFC 3339 timestamps as the client file stores them; a time that is read must
// be written back as the same instant.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/time.hpp"

using namespace quorvel::util;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto time = ParseRfc3339(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!time) return 0;
  auto again = ParseRfc3339(FormatRfc3339Nano(*time));
  if (!again || *again != *time) __builtin_trap();
  (void)FormatRfc3339(*time);
  return 0;
}
