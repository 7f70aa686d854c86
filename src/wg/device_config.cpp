// Every change to the live interface goes through configureDevice: the server key, port and
// enabled clients at creation (configure), one client at a time afterwards (updatePeer,
// removePeer). The client's private key never reaches a log line or an error text; its public
// key names it there.

#include <algorithm>
#include <chrono>
#include <optional>

#include "config/check.hpp"
#include "util/ip.hpp"
#include "util/key.hpp"
#include "util/log.hpp"
#include "wg/address_pool.hpp"
#include "wg/client_record.hpp"
#include "wg/peer_store.hpp"
#include "wg/wg.hpp"
#include "wgctl/address.hpp"

namespace quorvel::wg {
namespace {

// A client's IPv6 address, when it holds one that parses.
std::optional<util::IP> ipv6Of(const Peer& peer) {
  auto ip = util::ParseIP(peer.Address6);
  if (!ip || util::IsIPv4(*ip)) return std::nullopt;
  return ip;
}

// The enabled clients of the file that pass the record's gate. One it refuses (a hand edit, or a
// file written before the gate refused that value) stays in the file, so nothing is lost, but off
// the interface: it costs that client its tunnel, not the server its start.
std::vector<const Peer*> liveClients(const std::vector<Peer>& peers) {
  std::vector<const Peer*> live;
  for (const Peer& peer : peers) {
    if (!peer.Enabled) continue;
    auto record = ClientRecord::parse(peer);
    if (record) {
      live.push_back(&peer);
      continue;
    }
    for (const Refusal& refused : record.error())
      log::warn("client {} stays off the interface until its {} is mended: {}", peer.Id, refused.field,
                refused.message);
  }
  return live;
}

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

std::string WgIface::allowedIPsOf(const Peer& peer) const {
  std::string networks = peer.Address + "/32";
  if (Address6 && ipv6Of(peer)) networks += "," + peer.Address6 + "/128";
  for (std::string_view text : config::SplitList(peer.Networks)) {
    if (auto own = wgctl::parseNetwork(text)) networks += "," + wgctl::formatNetwork(*own);
  }
  return networks;
}

// Clients stored while IPv6 was off get an IPv6 address once, at the start that turns it on. A
// pool too small for them all leaves the rest IPv4-only rather than stopping the server.
Status WgIface::assignMissingAddresses6(std::vector<Peer>& peers) {
  if (!Address6 || std::ranges::none_of(peers, &std::string::empty, &Peer::Address6)) return {};
  AddressPool pool(*Address6, peers, &Peer::Address6);
  bool assigned = false;
  for (auto& peer : peers) {
    if (!peer.Address6.empty()) continue;
    auto address = pool.Next();
    if (!address) {
      log::warn("the IPv6 pool {} is full: some clients stay without an IPv6 address",
                Address6->Network.String());
      break;
    }
    peer.Address6 = std::move(*address);
    assigned = true;
  }
  return assigned ? savePeers(peers) : Status{};
}

Status WgIface::configure() {
  auto serverKey = util::Key::Parse(privateKey);
  if (!serverKey) return fail(serverKey.error());
  auto peers = loadPeers();
  if (!peers) return fail(peers.error());
  if (auto assigned = assignMissingAddresses6(*peers); !assigned) return assigned;

  const std::vector<const Peer*> live = liveClients(*peers);
  wgctl::DeviceConfig config;
  for (const Peer* stored : live) {
    const Peer& peer = *stored;
    auto network = wgctl::parseNetwork(peer.Address + "/32");
    if (!network) return fail(network.error());
    auto publicKey = publicKeyOf(peer.PrivateKey);
    if (!publicKey) return fail(publicKey.error());
    wgctl::PeerConfig client;
    client.publicKey = *publicKey;
    client.allowedIps = {*network};
    if (Address6) {
      // A hand-edited IPv6 address never stops the server: one outside the pool still applies.
      auto ip = ipv6Of(peer);
      if (ip) client.allowedIps.push_back(wgctl::IpNetwork{*ip, 128});
      if (!ip || !Address6->Network.Contains(*ip)) {
        log::warn("client {} has the IPv6 address \"{}\", which is not in {}", publicKey->ToBase64(),
                  peer.Address6, Address6->Network.String());
      }
    }
    // A client's own settings survive a restart; the server's keepalive is set by the operations.
    for (std::string_view text : config::SplitList(peer.Networks)) {
      if (auto own = wgctl::parseNetwork(text)) client.allowedIps.push_back(*own);
    }
    if (peer.Keepalive) client.persistentKeepaliveInterval = std::chrono::seconds(*peer.Keepalive);
    if (!peer.PreSharedKey.empty()) {
      auto psk = util::Key::Parse(peer.PreSharedKey);
      if (!psk) return fail("client {}: preshared key: {}", publicKey->ToBase64(), psk.error());
      client.presharedKey = *psk;
    }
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
  for (const Peer* peer : live) {
    // A network that cannot be routed costs that client its site, not the server its start.
    if (auto routed = routeNetworks(*peer, true); !routed) log::error("{}", routed.error());
  }
  return {};
}

Status WgIface::updatePeer(const std::string& privateKey, const std::string& allowedIPs,
                           int64_t keepaliveSeconds, const std::string& presharedKey) {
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
  // Always set: an all-zero key takes away one the peer had.
  peer.presharedKey = util::Key{};
  if (!presharedKey.empty()) {
    auto psk = util::Key::Parse(presharedKey);
    if (!psk) return fail("preshared key of peer {}: {}", publicKey->ToBase64(), psk.error());
    peer.presharedKey = *psk;
  }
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
