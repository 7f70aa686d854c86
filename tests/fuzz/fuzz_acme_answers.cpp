// libFuzzer harness: every reader of the certificate authority's answers, on one body: problem
// documents, the directory, orders, authorizations, and the header values and Retry-After the
// client takes from them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "acme/answers.hpp"

using namespace quorvel::acme;
using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)DescribeProblem(400, body);
  (void)ProblemType(body);
  (void)ReadDirectoryUrl(body, "newOrder");
  (void)ReadStatus(body);
  if (auto authorization = ReadAuthorization(body))
    (void)HeaderToken(authorization->challengeUrl);
  if (auto order = ReadOrder(body))
    for (const auto& url : order->authorizations) (void)HeaderToken(url);
  (void)HeaderToken(body);
  if (RetryAfter(body.substr(0, 8), 1s) < 1s) __builtin_trap();
  return 0;
}
