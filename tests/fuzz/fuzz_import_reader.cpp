// libFuzzer harness: a wg-quick file of another server, read for the clients to import. Every
// client it gives has a key (a public key that is one) and a name of letters and digits; its
// problems stay within their cap.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/key.hpp"
#include "wg/wg_quick.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto file = wg::parseWgQuickPeers(std::string_view(reinterpret_cast<const char*>(data), size));
  if (file.problems.first().size() > util::kMostListed) __builtin_trap();
  for (const wg::QuickPeer& peer : file.peers) {
    if (peer.publicKey.empty() && peer.privateKey.empty()) __builtin_trap();
    if (!peer.publicKey.empty() && !util::Key::Parse(peer.publicKey)) __builtin_trap();
    if (peer.name.empty()) __builtin_trap();
    for (unsigned char c : peer.name)
      if (!std::isalnum(c)) __builtin_trap();
  }
  return 0;
}
