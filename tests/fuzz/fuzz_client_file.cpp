// libFuzzer harness: the client file conf/peers.json (timestamps included) as the server reads
// it, and the text it would write back: read again, that text must give the same clients.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wg/peer_store.hpp"

using namespace quorvel::wg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto peers = decodePeers(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!peers) return 0;
  auto text = encodePeers(*peers);
  if (!text) return 0;
  auto again = decodePeers(*text);
  if (!again) __builtin_trap();
  auto textAgain = encodePeers(*again);
  if (!textAgain || *textAgain != *text) __builtin_trap();
  return 0;
}
