// libFuzzer target: the "set=1" body parser, and the formatting of what it accepted.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/detail/uapi_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto request = quorvel::engine::parseSetRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (request) {
    for (auto& peer : request->peers) {
      for (auto& network : peer.allowedIps) (void)quorvel::engine::formatNetwork(network);
      if (peer.endpoint) (void)quorvel::engine::Endpoint::parse(peer.endpoint->toString());
    }
  }
  return 0;
}
