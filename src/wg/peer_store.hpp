#pragma once
// The client file conf/peers.json in the program directory: the only record of the clients.

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"
#include "wg/peer.hpp"
#include "wg/peer_operations.hpp"

namespace quorvel::wg {

std::string peersPath();

// The clients in stored order. A missing file is created holding "[]"; any other failure to read
// is returned, so an unreadable file never gets replaced by an empty one.
Result<std::vector<Peer>> loadPeers();

// The stored clients with the place of the one that an operation names.
struct StoredClients {
  std::vector<Peer> peers;
  size_t index = 0;
  Peer& client() { return peers[index]; }
};

// The stored clients and the one with `id` among them; notFound() when no client has it.
PeerResult<StoredClients> loadPeersWith(const std::string& id);

// Replaces the file atomically: readers and crashes see the old list or the new one.
Status savePeers(const std::vector<Peer>& peers);

// The client record as one JSON object, members in file order; the API answers with the same.
void writePeer(util::json::Writer& out, const Peer& peer);

Result<std::string> encodePeers(const std::vector<Peer>& peers);
Result<std::vector<Peer>> decodePeers(std::string_view text);

}  // namespace quorvel::wg
