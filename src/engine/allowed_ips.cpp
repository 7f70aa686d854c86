#include "engine/detail/allowed_ips.hpp"

#include <sys/socket.h>

namespace quorvel::engine {

struct AllowedIps::Node {
  std::unique_ptr<Node> child[2];
  std::shared_ptr<Peer> peer;  // set when a network ends here
};

namespace {

bool bitAt(const uint8_t* address, int index) { return (address[index / 8] >> (7 - index % 8)) & 1; }

void collect(const AllowedIps::Node* node, const Peer* peer, int family, int depth, std::array<uint8_t, 16>& path,
             std::vector<IpNetwork>& out) {
  if (!node) return;
  if (node->peer.get() == peer) {
    IpNetwork network{family, path, static_cast<uint8_t>(depth)};
    maskNetwork(network);
    out.push_back(network);
  }
  for (int bit = 0; bit < 2; ++bit) {
    if (!node->child[bit]) continue;
    if (bit) path[depth / 8] |= uint8_t(0x80 >> (depth % 8));
    collect(node->child[bit].get(), peer, family, depth + 1, path, out);
    path[depth / 8] &= uint8_t(~(0x80 >> (depth % 8)));
  }
}

}  // namespace

namespace {
// Drops the peer from every node; true when `node` holds nothing any more and can go.
bool prune(std::unique_ptr<AllowedIps::Node>& node, const Peer* peer, bool isRoot) {
  if (!node) return false;
  if (node->peer.get() == peer) node->peer.reset();
  for (auto& child : node->child)
    if (prune(child, peer, false)) child.reset();
  return !isRoot && !node->peer && !node->child[0] && !node->child[1];
}
}  // namespace

void maskNetwork(IpNetwork& network) {
  int bits = network.family == AF_INET ? 32 : 128;
  if (network.prefixLength > bits) network.prefixLength = static_cast<uint8_t>(bits);
  for (int i = network.prefixLength; i < 128; ++i) network.address[i / 8] &= uint8_t(~(0x80 >> (i % 8)));
}

AllowedIps::AllowedIps() : v4_(std::make_unique<Node>()), v6_(std::make_unique<Node>()) {}
AllowedIps::~AllowedIps() = default;

void AllowedIps::insert(const IpNetwork& network, const std::shared_ptr<Peer>& peer) {
  Node* node = (network.family == AF_INET ? v4_ : v6_).get();
  for (int i = 0; i < network.prefixLength; ++i) {
    auto& child = node->child[bitAt(network.address.data(), i)];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  node->peer = peer;
}

void AllowedIps::removePeer(const Peer* peer) {
  prune(v4_, peer, true);
  prune(v6_, peer, true);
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
  std::vector<IpNetwork> out;
  std::array<uint8_t, 16> path{};
  collect(v4_.get(), peer, AF_INET, 0, path, out);
  path = {};
  collect(v6_.get(), peer, AF_INET6, 0, path, out);
  return out;
}

void AllowedIps::clear() {
  v4_ = std::make_unique<Node>();
  v6_ = std::make_unique<Node>();
}

}  // namespace quorvel::engine
