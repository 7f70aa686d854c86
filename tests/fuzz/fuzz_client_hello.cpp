// libFuzzer harness: the inspection of the first bytes of a TLS connection (server name and
// offered protocols), as the listener does before it picks a certificate.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "acme/client_hello.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto hello = quorvel::acme::InspectClientHello(std::string_view(reinterpret_cast<const char*>(data), size));
  if (hello && *hello) {
    for (const auto& protocol : (*hello)->protocols)
      if (protocol.empty() || protocol.size() > 255) __builtin_trap();
  }
  return 0;
}
