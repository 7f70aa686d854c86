// libFuzzer harness: the configuration file conf/config.json as the server reads it, and the
// text it would write back for what it read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config = quorvel::config::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;
  auto text = quorvel::config::Encode(*config);
  if (!text) return 0;
  // What the server writes, it must read back as the same settings.
  auto again = quorvel::config::Decode(*text);
  if (!again) __builtin_trap();
  auto textAgain = quorvel::config::Encode(*again);
  if (!textAgain || *textAgain != *text) __builtin_trap();
  return 0;
}
