/*
 * Translates between the device model and the netlink messages of the kernel's WireGuard family;
 * sending and receiving are left to the caller. Reading merges one message of a dump at a time
 * into a Device that the caller keeps for the whole dump, since a peer may be spread over several
 * messages. Writing splits a DeviceConfig over as many bounded messages as it needs, and a peer
 * with many allowed IPs may go on in the next one. Those messages must be sent in order, because
 * the flags that clear old lists travel only at the start.
 */
#include "wgctl/kernel.hpp"

#include <linux/genetlink.h>
#include <linux/time_types.h>
#include <linux/wireguard.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "netlink/genl.hpp"
#include "wgctl/address.hpp"

namespace quorvel::wgctl::kernel {

namespace {

using netlink::Message;

std::optional<Key> readKey(const nlattr* attribute) {
  const auto bytes = netlink::payload(attribute);
  Key::Bytes key;
  // A key of another length is refused before the copy, which reads exactly the size of a Key.
  if (bytes.size() != key.size()) return std::nullopt;
  std::memcpy(key.data(), bytes.data(), key.size());
  return Key(key);
}

std::optional<Endpoint> readEndpoint(const nlattr* attribute) {
  const auto bytes = netlink::payload(attribute);
  sa_family_t family;
  // The family field comes first in both socket address types, so it is read alone to tell which
  // of the two follows.
  if (bytes.size() < sizeof family) return std::nullopt;
  std::memcpy(&family, bytes.data(), sizeof family);
  if (family == AF_INET && bytes.size() == sizeof(sockaddr_in)) {
    sockaddr_in address;
    std::memcpy(&address, bytes.data(), sizeof address);
    // The address bytes are already in network order, as util::IP holds them; only the port needs
    // converting.
    const auto* ip = reinterpret_cast<const uint8_t*>(&address.sin_addr);
    return Endpoint{{ip, ip + 4}, ntohs(address.sin_port)};
  }
  if (family == AF_INET6 && bytes.size() == sizeof(sockaddr_in6)) {
    sockaddr_in6 address;
    std::memcpy(&address, bytes.data(), sizeof address);
    const auto* ip = reinterpret_cast<const uint8_t*>(&address.sin6_addr);
    return Endpoint{{ip, ip + 16}, ntohs(address.sin6_port)};
  }
  return std::nullopt;
}

// The result converts to a Status as well as to any Result, so each reader can return it directly.
std::unexpected<Error> malformed(std::string_view what) {
  return fail("malformed WireGuard netlink answer: bad {}", what);
}

Result<IpNetwork> readAllowedIp(const nlattr* nest) {
  // The attributes are collected first and checked together after the loop, so their order in the
  // nest does not matter.
  std::optional<uint16_t> family;
  std::optional<uint8_t> prefixLength;
  std::vector<uint8_t> address;
  auto status = netlink::forEachNested(nest, [&](const nlattr* attribute) -> Status {
    switch (netlink::attributeType(attribute)) {
      case WGALLOWEDIP_A_FAMILY:
        family = netlink::readU16(attribute);
        return family ? Status{} : malformed("allowed IP family");
      case WGALLOWEDIP_A_IPADDR: {
        const auto bytes = netlink::payload(attribute);
        address.assign(bytes.begin(), bytes.end());
        return {};
      }
      case WGALLOWEDIP_A_CIDR_MASK:
        prefixLength = netlink::readU8(attribute);
        return prefixLength ? Status{} : malformed("allowed IP prefix length");
    }
    // Attributes of other types are skipped, not refused.
    return {};
  });
  if (!status) return std::unexpected(status.error());
  // A missing or unknown family gives 0 and is refused below; otherwise the size also bounds the
  // prefix, 4 * 8 = 32 or 16 * 8 = 128.
  const size_t expectedSize = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
  if (expectedSize == 0 || address.size() != expectedSize || !prefixLength ||
      *prefixLength > expectedSize * 8) {
    return malformed("allowed IP");
  }
  return IpNetwork{std::move(address), *prefixLength};
}

Result<Peer> readPeer(const nlattr* nest) {
  Peer peer;
  // A key left at its default could not be told from one that was sent, so its arrival is noted
  // apart.
  bool hasPublicKey = false;
  auto status = netlink::forEachNested(nest, [&](const nlattr* attribute) -> Status {
    switch (netlink::attributeType(attribute)) {
      case WGPEER_A_PUBLIC_KEY: {
        auto key = readKey(attribute);
        if (!key) return malformed("peer public key");
        peer.publicKey = *key;
        hasPublicKey = true;
        return {};
      }
      case WGPEER_A_PRESHARED_KEY: {
        auto key = readKey(attribute);
        if (!key) return malformed("preshared key");
        peer.presharedKey = *key;
        return {};
      }
      case WGPEER_A_ENDPOINT: {
        auto endpoint = readEndpoint(attribute);
        if (!endpoint) return malformed("endpoint");
        peer.endpoint = std::move(*endpoint);
        return {};
      }
      case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL: {
        auto interval = netlink::readU16(attribute);
        if (!interval) return malformed("persistent keepalive interval");
        peer.persistentKeepaliveInterval = std::chrono::seconds(*interval);
        return {};
      }
      case WGPEER_A_LAST_HANDSHAKE_TIME: {
        const auto bytes = netlink::payload(attribute);
        __kernel_timespec time;
        if (bytes.size() != sizeof time) return malformed("last handshake time");
        // Copied rather than cast: netlink aligns attributes to 4 bytes only, while this struct
        // holds 64-bit fields.
        std::memcpy(&time, bytes.data(), sizeof time);
        const auto handshake = handshakeTime(time.tv_sec, time.tv_nsec);
        // A peer without a handshake passes, since zero seconds and nanoseconds give the epoch,
        // which stands for none.
        if (!handshake) return malformed("last handshake time");
        peer.lastHandshakeTime = *handshake;
        return {};
      }
      case WGPEER_A_RX_BYTES:
      case WGPEER_A_TX_BYTES: {
        auto count = netlink::readU64(attribute);
        if (!count) return malformed("transfer count");
        (netlink::attributeType(attribute) == WGPEER_A_RX_BYTES ? peer.receiveBytes
                                                                 : peer.transmitBytes) = *count;
        return {};
      }
      case WGPEER_A_PROTOCOL_VERSION: {
        auto version = netlink::readU32(attribute);
        if (!version) return malformed("protocol version");
        peer.protocolVersion = *version;
        return {};
      }
      case WGPEER_A_ALLOWEDIPS:
        return netlink::forEachNested(attribute, [&](const nlattr* entry) -> Status {
          auto network = readAllowedIp(entry);
          if (!network) return std::unexpected(network.error());
          peer.allowedIps.push_back(std::move(*network));
          return {};
        });
    }
    return {};
  });
  if (!status) return std::unexpected(status.error());
  if (!hasPublicKey) return malformed("peer without public key");
  return peer;
}

// Clears `fits` when the message has no room. An address of neither 4 nor 16 bytes puts nothing
// and leaves `fits` as it was.
void putEndpoint(Message& message, const Endpoint& given, bool& fits) {
  const Endpoint endpoint = canonicalEndpoint(given);
  if (endpoint.address.size() == 4) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    std::memcpy(&address.sin_addr, endpoint.address.data(), 4);
    fits = message.put(WGPEER_A_ENDPOINT, {reinterpret_cast<const uint8_t*>(&address), sizeof address});
  } else if (endpoint.address.size() == 16) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(endpoint.port);
    std::memcpy(&address.sin6_addr, endpoint.address.data(), 16);
    fits = message.put(WGPEER_A_ENDPOINT, {reinterpret_cast<const uint8_t*>(&address), sizeof address});
  }
}

// Puts the items of `peer` that travel once, where the peer starts. False when they do not fit.
bool putPeerItems(Message& message, const PeerConfig& peer) {
  uint32_t flags = 0;
  if (peer.remove) flags |= WGPEER_F_REMOVE_ME;
  if (peer.updateOnly) flags |= WGPEER_F_UPDATE_ONLY;
  if (peer.replaceAllowedIps) flags |= WGPEER_F_REPLACE_ALLOWEDIPS;
  bool fits = true;
  // From here each step runs only while the ones before it fitted; after a failure the caller
  // cancels the whole peer, so no half-written peer remains.
  if (fits && peer.presharedKey) fits = message.put(WGPEER_A_PRESHARED_KEY, peer.presharedKey->bytes());
  if (fits && peer.endpoint) putEndpoint(message, *peer.endpoint, fits);
  if (fits && peer.persistentKeepaliveInterval) {
    fits = message.putU16(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL,
                          static_cast<uint16_t>(peer.persistentKeepaliveInterval->count()));
  }
  if (fits && flags) fits = message.putU32(WGPEER_A_FLAGS, flags);
  return fits;
}

// An IPv4 entry takes 28 bytes, 4 for the nest header and 8 for each of its three attributes; an
// IPv6 entry takes 40, as its address attribute grows to 20.
bool putAllowedIp(Message& message, const IpNetwork& given) {
  const IpNetwork network = canonicalNetwork(given);
  // The entries are a plain list, so the nest carries no attribute type of its own.
  nlattr* nest = message.beginNest(0);
  if (!nest) return false;
  const uint16_t family = network.address.size() == 4 ? AF_INET : AF_INET6;
  if (message.putU16(WGALLOWEDIP_A_FAMILY, family) &&
      message.put(WGALLOWEDIP_A_IPADDR, network.address) &&
      message.putU8(WGALLOWEDIP_A_CIDR_MASK, network.prefixLength)) {
    message.endNest(nest);
    return true;
  }
  // Takes back the partly written entry, so that the message ends after the last complete one and
  // can still be sent.
  message.cancelNest(nest);
  return false;
}

// Puts as much of `peer` as fits, its allowed IPs from `nextAllowedIp` on, and advances
// `nextAllowedIp` past those put. True when the peer is complete. A peer that goes on from the
// message before repeats only its key: a second replace flag would drop the allowed IPs already
// sent. A peer that is not `first` in the message and has no room for one allowed IP is left out
// whole, for the next message.
bool putPeer(Message& message, const PeerConfig& peer, size_t& nextAllowedIp, bool first) {
  nlattr* nest = message.beginNest(0);
  if (!nest) return false;
  if (!message.put(WGPEER_A_PUBLIC_KEY, peer.publicKey.bytes()) ||
      (nextAllowedIp == 0 && !putPeerItems(message, peer))) {
    message.cancelNest(nest);
    return false;
  }
  // Complete without a list: a peer to remove needs none, and an empty list is done at once
  // because 0 == 0.
  if (peer.remove || nextAllowedIp == peer.allowedIps.size()) {
    message.endNest(nest);
    return true;
  }
  const size_t firstPut = nextAllowedIp;
  nlattr* allowed = message.beginNest(WGPEER_A_ALLOWEDIPS);
  // Stops at the first entry without room. With 300 allowed IPs and room for 100, `nextAllowedIp`
  // ends at 100, the call returns false, and the next message goes on from index 100.
  while (allowed && nextAllowedIp < peer.allowedIps.size() &&
         putAllowedIp(message, peer.allowedIps[nextAllowedIp])) {
    ++nextAllowedIp;
  }
  if (nextAllowedIp == firstPut && !first) {
    // Cancelling the outer nest discards the allowed IP nest inside it too. `nextAllowedIp` has
    // not moved, so the next message starts this peer from the same place.
    message.cancelNest(nest);
    return false;
  }
  if (allowed) message.endNest(allowed);
  message.endNest(nest);
  return nextAllowedIp == peer.allowedIps.size();
}

// Every message names the device, since the kernel handles each one as a request of its own.
Message setDeviceHeader(uint16_t family, std::string_view name, size_t capacity) {
  auto message = netlink::genericRequest(family, WG_CMD_SET_DEVICE, kFamilyVersion, 0, capacity);
  message.putString(WGDEVICE_A_IFNAME, name);
  return message;
}

// Goes into the first message only: the replace flag in a later one would drop the peers that
// earlier messages had added. The four items take at most 60 bytes (36 for the key, 8 for each of
// the others), well within the smallest capacity.
void putDeviceItems(Message& message, const DeviceConfig& config) {
  if (config.privateKey) message.put(WGDEVICE_A_PRIVATE_KEY, config.privateKey->bytes());
  if (config.listenPort) message.putU16(WGDEVICE_A_LISTEN_PORT, *config.listenPort);
  if (config.firewallMark) message.putU32(WGDEVICE_A_FWMARK, *config.firewallMark);
  if (config.replacePeers) message.putU32(WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS);
}

}  // namespace

netlink::Message getDeviceRequest(uint16_t family, std::string_view name) {
  auto message = netlink::genericRequest(family, WG_CMD_GET_DEVICE, kFamilyVersion);
  message.putString(WGDEVICE_A_IFNAME, name);
  return message;
}

// Call it for each message of one dump with the same `device`, which must start out empty: peers
// are appended, so a repeated dump needs a new Device. Fields without an attribute in the message
// keep their value.
Status mergeDeviceMessage(const nlmsghdr& message, Device& device) {
  return netlink::forEachAttribute(&message, sizeof(genlmsghdr), [&](const nlattr* attribute) -> Status {
    switch (netlink::attributeType(attribute)) {
      case WGDEVICE_A_IFNAME: {
        auto name = netlink::readString(attribute);
        if (!name) return malformed("device name");
        device.name = *name;
        return {};
      }
      case WGDEVICE_A_PRIVATE_KEY:
      case WGDEVICE_A_PUBLIC_KEY: {
        auto key = readKey(attribute);
        if (!key) return malformed("device key");
        (netlink::attributeType(attribute) == WGDEVICE_A_PRIVATE_KEY ? device.privateKey
                                                                      : device.publicKey) = *key;
        return {};
      }
      case WGDEVICE_A_LISTEN_PORT: {
        auto port = netlink::readU16(attribute);
        if (!port) return malformed("listen port");
        device.listenPort = *port;
        return {};
      }
      case WGDEVICE_A_FWMARK: {
        auto mark = netlink::readU32(attribute);
        if (!mark) return malformed("firewall mark");
        device.firewallMark = *mark;
        return {};
      }
      case WGDEVICE_A_PEERS:
        return netlink::forEachNested(attribute, [&](const nlattr* nest) -> Status {
          auto peer = readPeer(nest);
          if (!peer) return std::unexpected(peer.error());
          // A peer that goes on from the message before comes first in the next, so comparing with
          // the last one is enough. Only its allowed IPs are taken: 3 in one message and 2 in the
          // next make 5, and the other fields stay as first read.
          if (!device.peers.empty() && device.peers.back().publicKey == peer->publicKey) {
            auto& allowed = device.peers.back().allowedIps;
            allowed.insert(allowed.end(), peer->allowedIps.begin(), peer->allowedIps.end());
          } else {
            device.peers.push_back(std::move(*peer));
          }
          return {};
        });
    }
    return {};
  });
}

std::vector<netlink::Message> setDeviceRequests(uint16_t family, std::string_view name,
                                                const DeviceConfig& config, size_t capacity) {
  // Room for the header, the device items and the largest single peer start, so that every
  // message makes progress.
  capacity = std::max<size_t>(capacity, 512);
  std::vector<Message> messages;
  // Made even when there are no peers, so that a change of device items alone is still sent.
  messages.push_back(setDeviceHeader(family, name, capacity));
  putDeviceItems(messages.back(), config);

  size_t peerIndex = 0;
  size_t nextAllowedIp = 0;  // where the current peer's allowed IPs go on
  while (peerIndex < config.peers.size()) {
    // Taken anew in each round, because the push_back at the end of the loop may move the messages
    // and leave an old reference dangling.
    Message& message = messages.back();
    nlattr* peers = message.beginNest(WGDEVICE_A_PEERS);
    bool first = true;
    while (peers && peerIndex < config.peers.size() &&
           putPeer(message, config.peers[peerIndex], nextAllowedIp, first)) {
      // Reached only when the peer is complete. After a partial one both counters stay, and the
      // next message resumes the same peer at `nextAllowedIp`.
      ++peerIndex;
      nextAllowedIp = 0;
      first = false;
    }
    if (peers) message.endNest(peers);
    // Adds a message only while peers remain, so the last one is not an empty request.
    if (peerIndex < config.peers.size()) messages.push_back(setDeviceHeader(family, name, capacity));
  }
  return messages;
}

}  // namespace quorvel::wgctl::kernel
