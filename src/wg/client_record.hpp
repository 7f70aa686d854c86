#pragma once
// The client record past its gate. Every operation that writes a client from outside input
// (create, rename, its own settings, import, restore) builds the record here, so a value one of
// them refuses reaches the client file through none. The rules are those of one record alone;
// what depends on the other clients or the server (unique keys and addresses, networks that
// overlap) stays with the operation that knows them.

#include <expected>
#include <vector>

#include "wg/peer.hpp"
#include "wg/peer_operations.hpp"

namespace quorvel::wg {

class ClientRecord {
 public:
  // The record when each field follows its rule; else every field refused, named by its key in
  // the client file, in that file's order.
  static std::expected<ClientRecord, std::vector<Refusal>> parse(Peer raw);

  const Peer& peer() const& { return peer_; }
  Peer take() && { return std::move(peer_); }

 private:
  explicit ClientRecord(Peer peer) : peer_(std::move(peer)) {}

  Peer peer_;
};

// The record past the gate, or its first field refused as the operation's refusal.
PeerResult<Peer> admitted(Peer raw);

}  // namespace quorvel::wg
