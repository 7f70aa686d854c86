#pragma once
// Allowed IPs: a longest-prefix-match table per address family mapping networks to peers. Used
// to pick the peer for an outgoing packet and to check the source of a decrypted one.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quorvel::engine {

class Peer;

struct IpNetwork {
  int family = 0;                  // AF_INET or AF_INET6
  std::array<uint8_t, 16> address{};  // host bits cleared
  uint8_t prefixLength = 0;
};

// A binary trie with path compression left out: prefixes are at most 128 bits and lookups walk
// at most that many nodes, which is fast enough and keeps removal simple.
class AllowedIps {
 public:
  AllowedIps();
  ~AllowedIps();

  // Adds or moves `network` to `peer` (a network belongs to one peer at most).
  void insert(const IpNetwork& network, const std::shared_ptr<Peer>& peer);
  void removePeer(const Peer* peer);
  // The peer whose longest matching network holds `address` (4 or 16 bytes), or null.
  Peer* lookup(int family, const uint8_t* address) const;
  // Every network of `peer`, IPv4 first, each family in address order.
  std::vector<IpNetwork> networksOf(const Peer* peer) const;
  void clear();

  struct Node;

 private:
  std::unique_ptr<Node> v4_;
  std::unique_ptr<Node> v6_;
};

// Clears the bits beyond the prefix.
void maskNetwork(IpNetwork& network);

}  // namespace quorvel::engine
