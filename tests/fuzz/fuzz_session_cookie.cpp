// libFuzzer harness: the session cookie. Half the inputs are Cookie headers as any client may send
// them; the other half are payloads the harness signs with the store's key, as only a cookie the
// server issued would be, so that the stamp and values behind the signature are reached too.
#include <cstddef>
#include <cstdint>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/hmac.h>

#include "admin/auth/session.hpp"
#include "util/base64url.hpp"

using namespace quorvel::admin;
namespace http = quorvel::http;

namespace {

const std::string kKey(32, 'k');

std::string sign(const std::string& payload) {
  std::string message = std::string(SessionStore::cookieName) + "|" + payload;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  return payload + "|" + quorvel::util::base64UrlEncode({reinterpret_cast<const char*>(digest), length});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SessionStore store(kKey);
  const auto now = SessionStore::Clock::time_point(std::chrono::seconds(1'800'000'000));
  FuzzedDataProvider input(data, size);
  bool signedByUs = input.ConsumeBool();
  std::string text = input.ConsumeRemainingBytesAsString();
  if (signedByUs) {
    (void)store.decode(sign(text), now);
    return 0;
  }
  Request request;
  request.headers.insert(http::field::cookie, text);
  (void)store.read(request, now);
  return 0;
}
