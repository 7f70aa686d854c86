/*
 * Finds the peer for an address by longest matching prefix, using one binary trie per address
 * family in which each level tests one more address bit. insert and removePeer keep the tries in
 * step with byPeer_, whose lists tell removePeer which paths to clear and give networksOf its
 * answer without a walk. Nothing here takes a lock, so callers must keep changes apart from
 * lookups.
 */
#include "engine/detail/allowed_ips.hpp"

#include <sys/socket.h>

#include <algorithm>

namespace quorvel::engine {

struct AllowedIps::Node {
  std::unique_ptr<Node> child[2];
  std::shared_ptr<Peer> peer;  // set when a network ends here
};

namespace {

// Bit 0 is the top bit of the first byte; index 9 reads bit 6 of address[1].
bool bitAt(const uint8_t* address, int index) { return (address[index / 8] >> (7 - index % 8)) & 1; }

bool sameNetwork(const IpNetwork& a, const IpNetwork& b) {
  return a.family == b.family && a.prefixLength == b.prefixLength && a.address == b.address;
}

// Clears `peer` from the node of `network` and drops the nodes that hold nothing any more.
// Returns true when `node` itself can go.
bool removeAt(std::unique_ptr<AllowedIps::Node>& node, const IpNetwork& network, int depth, const Peer* peer) {
  if (!node) return false;
  if (depth == network.prefixLength) {
    if (node->peer.get() == peer) node->peer.reset();
  } else {
    auto& child = node->child[bitAt(network.address.data(), depth)];
    if (removeAt(child, network, depth + 1, peer)) child.reset();
  }
  // The root stays even when empty, because insert and lookup dereference it unchecked.
  return depth > 0 && !node->peer && !node->child[0] && !node->child[1];
}

}  // namespace

void maskNetwork(IpNetwork& network) {
  int bits = network.family == AF_INET ? 32 : 128;
  if (network.prefixLength > bits) network.prefixLength = static_cast<uint8_t>(bits);
  for (int i = network.prefixLength; i < 128; ++i) network.address[i / 8] &= uint8_t(~(0x80 >> (i % 8)));
}

AllowedIps::AllowedIps() : v4_(std::make_unique<Node>()), v6_(std::make_unique<Node>()) {}
AllowedIps::~AllowedIps() = default;

std::unique_ptr<AllowedIps::Node>& AllowedIps::root(int family) { return family == AF_INET ? v4_ : v6_; }

// Expects a network that went through maskNetwork: the path uses only the prefix bits, but the
// lists are matched on whole addresses.
void AllowedIps::insert(const IpNetwork& network, const std::shared_ptr<Peer>& peer) {
  Node* node = root(network.family).get();
  for (int i = 0; i < network.prefixLength; ++i) {
    auto& child = node->child[bitAt(network.address.data(), i)];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  // Returning here keeps a repeated insert from listing the network twice.
  if (node->peer == peer) return;
  // A network has one owner. Taking it over must also remove it from the former peer's list, or
  // networksOf would still report it there.
  if (node->peer) std::erase_if(byPeer_[node->peer.get()], [&](const IpNetwork& n) { return sameNetwork(n, network); });
  node->peer = peer;
  byPeer_[peer.get()].push_back(network);
}

void AllowedIps::removePeer(const Peer* peer) {
  auto it = byPeer_.find(peer);
  if (it == byPeer_.end()) return;
  for (const IpNetwork& network : it->second) removeAt(root(network.family), network, 0, peer);
  byPeer_.erase(it);
}

Peer* AllowedIps::lookup(int family, const uint8_t* address) const {
  const Node* node = (family == AF_INET ? v4_ : v6_).get();
  int bits = family == AF_INET ? 32 : 128;
  Peer* best = node->peer.get();
  for (int i = 0; i < bits; ++i) {
    node = node->child[bitAt(address, i)].get();
    if (!node) break;
    if (node->peer) best = node->peer.get();
  }
  return best;
}

std::vector<IpNetwork> AllowedIps::networksOf(const Peer* peer) const {
  auto it = byPeer_.find(peer);
  if (it == byPeer_.end()) return {};
  std::vector<IpNetwork> out = it->second;
  std::sort(out.begin(), out.end(), [](const IpNetwork& a, const IpNetwork& b) {
    if (a.family != b.family) return a.family == AF_INET;
    if (a.address != b.address) return a.address < b.address;
    return a.prefixLength < b.prefixLength;
  });
  return out;
}

void AllowedIps::clear() {
  v4_ = std::make_unique<Node>();
  v6_ = std::make_unique<Node>();
  byPeer_.clear();
}

}  // namespace quorvel::engine
