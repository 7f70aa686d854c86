#pragma once
// The text of the cross-platform user-space configuration protocol: "set=1" request bodies are
// parsed in full before anything is applied, so a malformed request changes nothing. Pure
// functions over text, so that a fuzzer can call them directly.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/detail/allowed_ips.hpp"
#include "engine/detail/crypto.hpp"
#include "engine/detail/endpoint.hpp"

namespace quorvel::engine {

struct PeerChange {
  Key publicKey{};
  bool remove = false;
  bool updateOnly = false;
  bool replaceAllowedIps = false;
  std::optional<Key> presharedKey;
  std::optional<Endpoint> endpoint;
  std::optional<uint16_t> persistentKeepalive;
  std::vector<IpNetwork> allowedIps;
};

struct SetRequest {
  std::optional<Key> privateKey;
  std::optional<uint16_t> listenPort;
  std::optional<uint32_t> fwmark;
  bool replacePeers = false;
  std::vector<PeerChange> peers;
};

// `body`: the lines after "set=1", each ending in '\n', without the final empty line. Nothing
// when any line is malformed: the reply is then "errno=-22" (EINVAL), as wireguard-go answers.
std::optional<SetRequest> parseSetRequest(std::string_view body);

std::optional<Key> parseHexKey(std::string_view text);
void appendHexKey(std::string& out, const Key& key);
std::optional<IpNetwork> parseNetwork(std::string_view text);
std::string formatNetwork(const IpNetwork& network);

}  // namespace quorvel::engine
