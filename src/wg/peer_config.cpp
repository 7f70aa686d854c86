// GetPeerConfig: the WireGuard configuration document a client is set up with.

#include <algorithm>

#include <fmt/format.h>

#include "util/key.hpp"
#include "wg/peer_store.hpp"
#include "wg/wg.hpp"

namespace quorvel::wg {

Result<PeerDocument> WgIface::GetPeerConfig(const std::string& id) {
  std::lock_guard lock(mu);
  auto peers = loadPeers();
  if (!peers) return fail(peers.error());
  auto settings = config::LoadOrCreate();
  if (!settings) return fail(settings.error());
  const int prefixLength = Address.Network.PrefixLength;

  auto peer = std::ranges::find(*peers, id, &Peer::Id);
  if (peer == peers->end()) return PeerDocument{};

  auto serverKey = util::Key::Parse(settings->WgPrivateKey);
  if (!serverKey) return fail(serverKey.error());
  auto serverPublicKey = serverKey->PublicKey();
  if (!serverPublicKey) return fail(serverPublicKey.error());

  std::string document = fmt::format(
      "[Interface]\n"
      "PrivateKey = {}\n"
      "Address = {}/{}\n"
      "DNS = {}\n"
      "MTU = {}\n"
      "\n"
      "[Peer]\n"
      "PublicKey = {}\n"
      "AllowedIPs = {}\n"
      "PersistentKeepalive = {}\n"
      "Endpoint = {}:{}",
      peer->PrivateKey, peer->Address, prefixLength, settings->WgDNS, settings->WgMTU,
      serverPublicKey->ToBase64(), peer->AllowedIPs, settings->WgPersistentKeepalive,
      settings->Host, settings->WgPort);
  return PeerDocument{peer->Name, std::move(document)};
}

}  // namespace quorvel::wg
