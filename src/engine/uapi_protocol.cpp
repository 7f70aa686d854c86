/*
 * Turns the text of a set request, one key=value pair per line, into a SetRequest, and converts
 * keys and networks between text and binary. parseSetRequest walks the lines once and carries one
 * piece of state, the current peer: settings before the first public_key line belong to the
 * request itself, later ones to the latest peer. The result is all or nothing, so one malformed
 * line discards what was parsed before it.
 */
#include "engine/detail/uapi_protocol.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <string>

namespace quorvel::engine {
namespace {

// The whole text has to be the number: from_chars stops at the first character it can't use, so
// "80x" fails the end check. A value too large for Integer is an error, not a wrapped number:
// "65536" fails for uint16_t.
template <class Integer>
std::optional<Integer> parseNumber(std::string_view text) {
  Integer value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::nullopt_t invalid() { return std::nullopt; }

}  // namespace

std::optional<Key> parseHexKey(std::string_view text) {
  // The exact length is checked first, because the loop reads up to index 2 * 31 + 1 = 63 without
  // further checks.
  if (text.size() != 64) return std::nullopt;
  Key key;
  for (size_t i = 0; i < 32; ++i) {
    int high = hexDigit(text[2 * i]);
    int low = hexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit of a pair is the upper half of the byte: "a7" gives 10 << 4 | 7 = 167.
    key[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return key;
}

void appendHexKey(std::string& out, const Key& key) {
  static const char digits[] = "0123456789abcdef";
  for (uint8_t byte : key) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
}

std::optional<IpNetwork> parseNetwork(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // inet_pton needs a terminated string, which a view into a longer text does not give.
  std::string address(text.substr(0, slash));
  auto prefix = parseNumber<unsigned>(text.substr(slash + 1));
  IpNetwork network;
  if (inet_pton(AF_INET, address.c_str(), network.address.data()) == 1) {
    network.family = AF_INET;
    if (!prefix || *prefix > 32) return std::nullopt;
  } else if (inet_pton(AF_INET6, address.c_str(), network.address.data()) == 1) {
    network.family = AF_INET6;
    if (!prefix || *prefix > 128) return std::nullopt;
  } else {
    return std::nullopt;
  }
  network.prefixLength = static_cast<uint8_t>(*prefix);
  maskNetwork(network);
  return network;
}

std::string formatNetwork(const IpNetwork& network) {
  // INET6_ADDRSTRLEN is the longer of the two text sizes, so the buffer fits either family.
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(network.family, network.address.data(), text, sizeof(text));
  return std::string(text) + "/" + std::to_string(network.prefixLength);
}

std::optional<SetRequest> parseSetRequest(std::string_view body) {
  SetRequest request;
  // Null until the first public_key line. It is set anew after each emplace_back, so growth of the
  // list never leaves it pointing at a moved peer.
  PeerChange* peer = nullptr;
  while (!body.empty()) {
    size_t end = body.find('\n');
    // The last line needs its newline too, so a body cut off in the middle of a line is refused.
    // An empty body skips the loop and gives a request that changes nothing.
    if (end == std::string_view::npos) return invalid();
    std::string_view line = body.substr(0, end);
    body.remove_prefix(end + 1);
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) return invalid();
    std::string_view key = line.substr(0, equals);
    std::string_view value = line.substr(equals + 1);

    // Tested before the split below, since it is valid in both states. A repeated key adds another
    // entry; entries are not merged here.
    if (key == "public_key") {
      auto publicKey = parseHexKey(value);
      if (!publicKey) return invalid();
      peer = &request.peers.emplace_back();
      peer->publicKey = *publicKey;
      continue;
    }
    // There is no way back to this part once a peer has begun: a listen_port line after a
    // public_key falls through to the final refusal.
    if (!peer) {
      if (key == "private_key") {
        if (!(request.privateKey = parseHexKey(value))) return invalid();
      } else if (key == "listen_port") {
        // The test is for a parsed value, not for a nonzero one, so "0" is accepted and stored.
        if (!(request.listenPort = parseNumber<uint16_t>(value))) return invalid();
      } else if (key == "fwmark") {
        // Decimal only: in "0x10" parsing stops at the x, and the line is refused.
        if (!(request.fwmark = parseNumber<uint32_t>(value))) return invalid();
      } else if (key == "replace_peers") {
        if (value != "true") return invalid();
        request.replacePeers = true;
      } else {
        return invalid();
      }
      continue;
    }
    if (key == "remove") {
      if (value != "true") return invalid();
      peer->remove = true;
    } else if (key == "update_only") {
      if (value != "true") return invalid();
      peer->updateOnly = true;
    } else if (key == "preshared_key") {
      if (!(peer->presharedKey = parseHexKey(value))) return invalid();
    } else if (key == "endpoint") {
      if (!(peer->endpoint = Endpoint::parse(value))) return invalid();
    } else if (key == "persistent_keepalive_interval") {
      if (!(peer->persistentKeepalive = parseNumber<uint16_t>(value))) return invalid();
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return invalid();
      peer->replaceAllowedIps = true;
    } else if (key == "allowed_ip") {
      auto network = parseNetwork(value);
      if (!network) return invalid();
      peer->allowedIps.push_back(*network);
    } else if (key == "protocol_version") {
      // The version is checked but not stored, and it is accepted only after a public_key line.
      if (value != "1") return invalid();
    } else {
      return invalid();
    }
  }
  return request;
}

}  // namespace quorvel::engine
