#pragma once
// Hands out client addresses of one family: upward from the server's own address to the end of
// its network, skipping what the client-address rule refuses and what stored clients hold.

#include <string>
#include <unordered_set>
#include <vector>

#include "util/error.hpp"
#include "util/ip.hpp"
#include "wg/address.hpp"
#include "wg/peer.hpp"

namespace quorvel::wg {

class AddressPool {
 public:
  // `held` names the stored field of this family (Peer::Address or Peer::Address6). The stored
  // addresses are read once, so handing out n addresses costs time in proportion to n and the
  // number of clients, not their product.
  AddressPool(const WgAddress& server, const std::vector<Peer>& peers, std::string Peer::*held);

  // The next free address after the last one handed out (the first after the server's own at
  // first), or "Maximum number of clients reached" past the end of the network.
  Result<std::string> Next();

 private:
  const WgAddress& server_;
  std::unordered_set<std::string> taken_;  // canonical text of every address held
  util::IP cursor_;
  bool exhausted_ = false;
};

}  // namespace quorvel::wg
