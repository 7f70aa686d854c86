#pragma once
// Client operations beyond the single-client ones: expiry, the whole stored state for a backup,
// restoring it, and adding clients that come with keys of their own. Each runs under the
// interface object's lock and keeps the live interface in step with the client file, as the
// single-client operations do.

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "util/error.hpp"
#include "wg/peer.hpp"
#include "wg/peer_operations.hpp"

namespace quorvel::wg {

// What a backup holds: the configuration file as stored and every client, keys included.
struct StoredState {
  config::Config settings;
  std::vector<Peer> peers;
};

// A client brought in from elsewhere: its name, private key, the address it had there (empty or
// unusable: the next free one is given) and its preshared key (may be empty). `publicKey` is the
// key the other server knew it by, when that differs from the private key's (a client given a
// new key): a stored client with either key makes it a duplicate.
struct IncomingPeer {
  std::string name;
  std::string privateKey;
  std::string publicKey;
  std::string address;
  std::string preSharedKey;
};

struct SkippedPeer {
  std::string name;
  std::string reason;
};

struct ImportOutcome {
  std::vector<Peer> imported;
  std::vector<SkippedPeer> skipped;
};

class PeerAdministration : public PeerOperations {
 public:
  // Sets (or with nothing, clears) the client's expiry. False when no client has the id.
  virtual Result<bool> SetPeerExpiry(const std::string& id, std::optional<TimePoint> expiresAt) = 0;
  // Disables every enabled client whose expiry is not after `now`, as disabling through the API
  // does; answers the clients it disabled.
  virtual Result<std::vector<Peer>> DisableExpired(TimePoint now) = 0;
  virtual Result<StoredState> Stored() = 0;
  // Replaces the configuration file (keeping its password) and the client file, and applies the
  // server key and the enabled clients to the interface. All or nothing: when any step fails,
  // both files and the interface are put back as they were. The two files change in one step
  // (util::ReplaceFileSet) that the next start completes or undoes after a crash.
  // A client network that the host routes elsewhere refuses the restore before anything changes.
  virtual PeerResult<void> Restore(const StoredState& state) = 0;
  // Adds the clients, enabled, each unless a stored client or an earlier one of the list has the
  // same public key or name (then it is skipped with the reason).
  virtual Result<ImportOutcome> ImportPeers(const std::vector<IncomingPeer>& incoming) = 0;
};

}  // namespace quorvel::wg
