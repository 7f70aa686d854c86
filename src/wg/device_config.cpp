// Every change to the live interface goes through configureDevice: the server key, port and
// enabled clients at creation (configure), one client at a time afterwards (updatePeer,
// removePeer). The client's private key never reaches a log line or an error text; its public
// key names it there.

#include <chrono>

#include "util/key.hpp"
#include "util/log.hpp"
#include "wg/peer_store.hpp"
#include "wg/wg.hpp"
#include "wgctl/address.hpp"

namespace quorvel::wg {
namespace {

Result<util::Key> publicKeyOf(const std::string& privateKey) {
  auto key = util::Key::Parse(privateKey);
  if (!key) return fail(key.error());
  return key->PublicKey();
}

}  // namespace

Status WgIface::configureDevice(const wgctl::DeviceConfig& config) {
  auto client = host_.openClient();
  if (!client) return fail(client.error());
  if (auto device = (*client)->Device(Name); !device) {
    (void)(*client)->Close();
    return fail(device.error());
  }
  log::debug("got Wireguard device {}", Name);
  Status applied = (*client)->ConfigureDevice(Name, config);
  (void)(*client)->Close();
  return applied;
}

Status WgIface::configure() {
  auto serverKey = util::Key::Parse(privateKey);
  if (!serverKey) return fail(serverKey.error());
  auto peers = loadPeers();
  if (!peers) return fail(peers.error());

  wgctl::DeviceConfig config;
  for (const auto& peer : *peers) {
    if (!peer.Enabled) continue;
    auto network = wgctl::parseNetwork(peer.Address + "/32");
    if (!network) return fail(network.error());
    auto publicKey = publicKeyOf(peer.PrivateKey);
    if (!publicKey) return fail(publicKey.error());
    wgctl::PeerConfig client;
    client.publicKey = *publicKey;
    client.allowedIps = {*network};
    config.peers.push_back(std::move(client));
  }
  if (Port < 0 || Port > 65535) return fail("invalid listen port {}", Port);
  config.privateKey = *serverKey;
  config.listenPort = static_cast<uint16_t>(Port);
  config.firewallMark = 0;
  config.replacePeers = true;
  if (auto configured = configureDevice(config); !configured) {
    return fail("received error \"{}\" while configuring interface {} with port {}",
                configured.error(), Name, Port);
  }
  return {};
}

Status WgIface::updatePeer(const std::string& privateKey, const std::string& allowedIPs,
                           int64_t keepaliveSeconds) {
  std::vector<wgctl::IpNetwork> networks;
  for (size_t start = 0;;) {
    size_t comma = allowedIPs.find(',', start);
    auto network = wgctl::parseNetwork(allowedIPs.substr(start, comma - start));
    if (!network) return fail(network.error());
    networks.push_back(*network);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  auto publicKey = publicKeyOf(privateKey);
  if (!publicKey) return fail(publicKey.error());
  log::debug("updating interface {} peer {}", Name, publicKey->ToBase64());

  wgctl::PeerConfig peer;
  peer.publicKey = *publicKey;
  peer.persistentKeepaliveInterval = std::chrono::seconds(keepaliveSeconds);
  peer.replaceAllowedIps = true;
  peer.allowedIps = std::move(networks);
  wgctl::DeviceConfig config;
  config.peers.push_back(std::move(peer));
  if (auto configured = configureDevice(config); !configured) {
    return fail("received error \"{}\" while updating peer on interface {} with settings: allowed ips {}",
                configured.error(), Name, allowedIPs);
  }
  return {};
}

Status WgIface::removePeer(const std::string& privateKey) {
  auto publicKey = publicKeyOf(privateKey);
  if (!publicKey) return fail(publicKey.error());
  log::debug("Removing peer {} from interface {} ", publicKey->ToBase64(), Name);

  wgctl::PeerConfig peer;
  peer.publicKey = *publicKey;
  peer.remove = true;
  wgctl::DeviceConfig config;
  config.peers.push_back(std::move(peer));
  if (auto configured = configureDevice(config); !configured) {
    return fail("received error \"{}\" while removing peer {} from interface {}", configured.error(),
                publicKey->ToBase64(), Name);
  }
  return {};
}

}  // namespace quorvel::wg
