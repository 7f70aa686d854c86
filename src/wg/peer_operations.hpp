#pragma once
// The client operations the web API needs from the interface object. WgIface implements it;
// the web server depends only on this, so it can be exercised against a stand-in.

#include <string>
#include <vector>

#include "util/error.hpp"
#include "wg/peer.hpp"

namespace quorvel::wg {

struct PeerDocument {
  std::string name;
  std::string document;
};

class PeerOperations {
 public:
  virtual ~PeerOperations() = default;
  virtual Result<Peer> AddPeer(const std::string& name) = 0;
  virtual Status DelPeer(const std::string& id) = 0;
  virtual Status SetPeer(const std::string& id, const std::string& action, const std::string& name,
                         const std::string& address) = 0;
  virtual Result<std::vector<PeerStatus>> GetPeers() = 0;
  virtual Result<PeerDocument> GetPeerConfig(const std::string& id) = 0;
};

}  // namespace quorvel::wg
