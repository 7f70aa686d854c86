// libFuzzer target: the client's reader of control-socket answers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wgctl/uapi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t end = quorvel::wgctl::uapi::answerEnd(text);
  // An end past the text would be unusable: callers pass it to remove_prefix, which must not
  // exceed the view's size. An end equal to size is fine, and npos means no end was found.
  if (end != std::string_view::npos && end > size) __builtin_trap();
  (void)quorvel::wgctl::uapi::parseGetAnswer(text);
  (void)quorvel::wgctl::uapi::parseSetAnswer(text);
  return 0;
}
