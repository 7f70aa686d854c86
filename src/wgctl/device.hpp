#pragma once
// The WireGuard configuration model shared by both transports: a device as read back (Device,
// Peer) and a change to apply (DeviceConfig, PeerConfig). An item given as nullopt in a change
// leaves the device's value as it is.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/ip.hpp"
#include "util/key.hpp"

namespace quorvel::wgctl {

using util::Key;

// An IP network: 4 address bytes with a prefix length up to 32, or 16 bytes up to 128. An
// IPv4-mapped address (the 16-byte form util::ParseIP gives) with a prefix up to 32 is sent as
// the IPv4 network it is.
struct IpNetwork {
  util::IP address;
  uint8_t prefixLength = 0;
  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

// A UDP endpoint: 4 or 16 address bytes (IPv4-mapped ones are sent as IPv4) and a port.
struct Endpoint {
  util::IP address;
  uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// A handshake time from its seconds and nanoseconds since the epoch, or nullopt when the two do
// not make a time the clock can hold (nanoseconds beyond a second, seconds beyond the year 2255).
inline std::optional<std::chrono::system_clock::time_point> handshakeTime(int64_t seconds,
                                                                         int64_t nanoseconds) {
  constexpr int64_t kLatestSecond = 9'000'000'000;
  if (seconds < 0 || seconds > kLatestSecond || nanoseconds < 0 || nanoseconds >= 1'000'000'000) {
    return std::nullopt;
  }
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
}

struct Peer {
  Key publicKey;
  Key presharedKey;  // all zero: none
  std::optional<Endpoint> endpoint;
  std::chrono::seconds persistentKeepaliveInterval{0};  // 0: off
  // The epoch (zero) when no handshake has completed.
  std::chrono::system_clock::time_point lastHandshakeTime{};
  uint64_t receiveBytes = 0;
  uint64_t transmitBytes = 0;
  uint32_t protocolVersion = 0;
  std::vector<IpNetwork> allowedIps;
};

struct Device {
  std::string name;
  Key privateKey;  // all zero: none set
  Key publicKey;   // all zero when there is no private key
  uint16_t listenPort = 0;
  uint32_t firewallMark = 0;
  std::vector<Peer> peers;
};

struct PeerConfig {
  Key publicKey;
  bool remove = false;             // remove the peer; the other items are ignored
  bool updateOnly = false;         // change the peer only if it exists already
  std::optional<Key> presharedKey;  // all zero removes it
  std::optional<Endpoint> endpoint;
  std::optional<std::chrono::seconds> persistentKeepaliveInterval;  // 0 turns it off
  bool replaceAllowedIps = false;  // the list below replaces the peer's allowed IPs
  std::vector<IpNetwork> allowedIps;
};

struct DeviceConfig {
  std::optional<Key> privateKey;  // all zero removes it
  std::optional<uint16_t> listenPort;
  std::optional<uint32_t> firewallMark;  // 0 removes it
  bool replacePeers = false;  // the peers below replace every peer of the device
  std::vector<PeerConfig> peers;
};

}  // namespace quorvel::wgctl
