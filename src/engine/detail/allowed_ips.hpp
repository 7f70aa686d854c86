#pragma once
// Allowed IPs: a longest-prefix-match table per address family mapping networks to peers. Used
// to pick the peer for an outgoing packet and to check the source of a decrypted one.

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace quorvel::engine {

class Peer;

struct IpNetwork {
  int family = 0;                     // AF_INET or AF_INET6
  std::array<uint8_t, 16> address{};  // host bits cleared
  uint8_t prefixLength = 0;
};

// A binary trie per family: lookups walk at most 32 or 128 nodes. Each peer's networks are also
// listed beside the trie, so that listing or removing them costs as much as they are many, not
// as much as the table is large (a server may have thousands of peers).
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
  std::unique_ptr<Node>& root(int family);

  std::unique_ptr<Node> v4_;
  std::unique_ptr<Node> v6_;
  std::unordered_map<const Peer*, std::vector<IpNetwork>> byPeer_;
};

// Clears the bits beyond the prefix.
void maskNetwork(IpNetwork& network);

}  // namespace quorvel::engine
