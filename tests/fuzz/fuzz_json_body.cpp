// libFuzzer harness: JSON request bodies: the document reader, and the API's string-member
// decoding on top of it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/request_body.hpp"
#include "util/json.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  if (auto value = util::json::Parse(body)) (void)util::json::TypeName(*value);
  http::Request request;
  request.method = http::verb::post;
  request.headers.set(http::field::content_type, "application/json");
  request.body = std::move(body);
  (void)http::decodeStringMember(request, "password");
  return 0;
}
