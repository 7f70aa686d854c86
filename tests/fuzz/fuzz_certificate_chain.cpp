// libFuzzer harness: an issued chain as the authority sends it (PEM, for the harness's fixed key
// and name) and the certificate cache's form of a certificate (key and chain in PEM).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <openssl/pem.h>

#include "acme/certificate.hpp"

using namespace quorvel::acme;

namespace {

constexpr std::string_view kName = "vpn.example.test";

// A fixed key, so that the chains of the seed corpus (made for it) get past the key check. It
// protects nothing: it exists only here.
constexpr std::string_view kKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgjvUBYuQJlJNdE5S+\n"
    "7NXLPLJt0Omg/wY00JUiz5679xShRANCAASaPq7B43CZHOvtfCEnxbn0gNnJZe7n\n"
    "ibGDLRXP/HfeNYZXfRH29lQ+osbATDmjO0uHtAf8zM2CL19rBZpE+iXE\n"
    "-----END PRIVATE KEY-----\n";

// Decoded once: OpenSSL's decoder set-up costs more than a whole input's parsing.
PKeyPtr fixedKey() {
  static EVP_PKEY* const key = [] {
    BioPtr bio(BIO_new_mem_buf(kKeyPem.data(), static_cast<int>(kKeyPem.size())));
    return PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  }();
  if (!key || EVP_PKEY_up_ref(key) != 1) __builtin_trap();
  return PKeyPtr(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto certificate = certificateFromChain(fixedKey(), text, kName)) (void)cacheText(*certificate);
  if (auto cached = parseCacheText(text, kName)) {
    if (cached->chain.empty() || !cached->key) __builtin_trap();
  }
  return 0;
}
