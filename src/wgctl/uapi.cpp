#include "wgctl/uapi.hpp"

#include <charconv>
#include <limits>

#include "netlink/error.hpp"
#include "wgctl/address.hpp"

namespace quorvel::wgctl::uapi {

namespace {

std::optional<Key> parseHexKey(std::string_view text) {
  auto key = Key::ParseHex(text);
  return key ? std::optional<Key>(*key) : std::nullopt;
}

template <class T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  const auto* end = text.data() + text.size();
  auto [next, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || next != end) return std::nullopt;
  return value;
}

std::unexpected<Error> malformed(std::string_view key) {
  return fail("malformed answer from the WireGuard control socket at \"{}\"", key);
}

// Walks the lines of one answer up to its empty line and checks the final errno. `apply` gets
// every other line and reports false for a bad one.
template <class Apply>
Status walkAnswer(std::string_view answer, Apply&& apply) {
  std::optional<int64_t> errnoValue;
  size_t position = 0;
  for (;;) {
    const size_t newline = answer.find('\n', position);
    if (newline == std::string_view::npos) return fail("truncated answer from the WireGuard control socket");
    const std::string_view line = answer.substr(position, newline - position);
    position = newline + 1;
    if (line.empty()) break;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return fail("malformed line in answer from the WireGuard control socket");
    }
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (key == "errno") {
      errnoValue = parseNumber<int64_t>(value);
      if (!errnoValue) return malformed(key);
      continue;
    }
    if (errnoValue) return malformed(key);  // errno is always the last line
    if (!apply(key, value)) return malformed(key);
  }
  if (!errnoValue) return fail("answer from the WireGuard control socket lacks errno");
  if (*errnoValue != 0) {
    // The protocol sends a positive errno; wireguard-go sends it negated.
    const int64_t code = *errnoValue < 0 ? -*errnoValue : *errnoValue;
    if (code > std::numeric_limits<int>::max()) return malformed("errno");
    return std::unexpected(netlink::errnoError(static_cast<int>(code)));
  }
  return {};
}

bool applyDeviceKey(Device& device, std::string_view key, std::string_view value) {
  if (key == "private_key") {
    auto parsed = parseHexKey(value);
    if (parsed) device.privateKey = *parsed;
    return parsed.has_value();
  }
  if (key == "listen_port") {
    auto parsed = parseNumber<uint16_t>(value);
    if (parsed) device.listenPort = *parsed;
    return parsed.has_value();
  }
  if (key == "fwmark") {
    auto parsed = parseNumber<uint32_t>(value);
    if (parsed) device.firewallMark = *parsed;
    return parsed.has_value();
  }
  return true;  // a key of a later protocol revision
}

bool applyPeerKey(Peer& peer, std::string_view key, std::string_view value) {
  using std::chrono::seconds;
  if (key == "preshared_key") {
    auto parsed = parseHexKey(value);
    if (parsed) peer.presharedKey = *parsed;
    return parsed.has_value();
  }
  if (key == "endpoint") {
    auto parsed = parseEndpoint(value);
    if (parsed) peer.endpoint = std::move(*parsed);
    return parsed.has_value();
  }
  if (key == "last_handshake_time_sec" || key == "last_handshake_time_nsec") {
    // The two lines each replace their part of the time.
    auto parsed = parseNumber<int64_t>(value);
    if (!parsed) return false;
    const auto since = peer.lastHandshakeTime.time_since_epoch();
    const auto whole = std::chrono::floor<seconds>(since);
    const auto time =
        key == "last_handshake_time_sec"
            ? handshakeTime(*parsed, std::chrono::nanoseconds(since - whole).count())
            : handshakeTime(whole.count(), *parsed);
    if (time) peer.lastHandshakeTime = *time;
    return time.has_value();
  }
  if (key == "rx_bytes" || key == "tx_bytes") {
    auto parsed = parseNumber<uint64_t>(value);
    if (parsed) (key == "rx_bytes" ? peer.receiveBytes : peer.transmitBytes) = *parsed;
    return parsed.has_value();
  }
  if (key == "persistent_keepalive_interval") {
    auto parsed = parseNumber<uint16_t>(value);
    if (parsed) peer.persistentKeepaliveInterval = seconds(*parsed);
    return parsed.has_value();
  }
  if (key == "allowed_ip") {
    auto parsed = parseNetwork(value);
    if (parsed) peer.allowedIps.push_back(std::move(*parsed));
    return parsed.has_value();
  }
  if (key == "protocol_version") {
    auto parsed = parseNumber<uint32_t>(value);
    if (parsed) peer.protocolVersion = *parsed;
    return parsed.has_value();
  }
  return true;
}

bool isDeviceKey(std::string_view key) {
  return key == "private_key" || key == "listen_port" || key == "fwmark";
}

bool isPeerKey(std::string_view key) {
  return key == "preshared_key" || key == "endpoint" || key == "last_handshake_time_sec" ||
         key == "last_handshake_time_nsec" || key == "rx_bytes" || key == "tx_bytes" ||
         key == "persistent_keepalive_interval" || key == "allowed_ip" ||
         key == "protocol_version";
}

}  // namespace

std::string formatGetRequest() { return "get=1\n\n"; }

std::string formatSetRequest(const DeviceConfig& config) {
  std::string text = "set=1\n";
  auto line = [&](std::string_view key, std::string_view value) {
    text.append(key).append("=").append(value).append("\n");
  };
  if (config.privateKey) line("private_key", config.privateKey->ToHex());
  if (config.listenPort) line("listen_port", std::to_string(*config.listenPort));
  if (config.firewallMark) line("fwmark", std::to_string(*config.firewallMark));
  if (config.replacePeers) line("replace_peers", "true");
  for (const PeerConfig& peer : config.peers) {
    line("public_key", peer.publicKey.ToHex());
    if (peer.remove) {
      line("remove", "true");
      continue;
    }
    if (peer.updateOnly) line("update_only", "true");
    if (peer.presharedKey) line("preshared_key", peer.presharedKey->ToHex());
    if (peer.endpoint) line("endpoint", formatEndpoint(*peer.endpoint));
    if (peer.persistentKeepaliveInterval) {
      line("persistent_keepalive_interval", std::to_string(peer.persistentKeepaliveInterval->count()));
    }
    if (peer.replaceAllowedIps) line("replace_allowed_ips", "true");
    for (const IpNetwork& network : peer.allowedIps) line("allowed_ip", formatNetwork(network));
  }
  text.append("\n");
  return text;
}

size_t answerEnd(std::string_view received, size_t scanned) {
  if (received.starts_with('\n')) return 1;
  // The empty line may start on the last character already looked at.
  const size_t blank = received.find("\n\n", scanned > 0 ? scanned - 1 : 0);
  return blank == std::string_view::npos ? std::string_view::npos : blank + 2;
}

Result<Device> parseGetAnswer(std::string_view answer) {
  Device device;
  Peer* peer = nullptr;
  auto status = walkAnswer(answer, [&](std::string_view key, std::string_view value) {
    if (key == "public_key") {
      auto parsed = parseHexKey(value);
      if (!parsed) return false;
      peer = &device.peers.emplace_back();
      peer->publicKey = *parsed;
      return true;
    }
    if (isDeviceKey(key)) return applyDeviceKey(device, key, value);
    if (!peer) return !isPeerKey(key);  // a peer's key before any public_key is malformed
    return applyPeerKey(*peer, key, value);
  });
  if (!status) return std::unexpected(status.error());
  if (!device.privateKey.IsZero()) {
    auto publicKey = device.privateKey.PublicKey();
    if (!publicKey) return std::unexpected(publicKey.error());
    device.publicKey = *publicKey;
  }
  return device;
}

Status parseSetAnswer(std::string_view answer) {
  return walkAnswer(answer, [](std::string_view, std::string_view) { return false; });
}

}  // namespace quorvel::wgctl::uapi
