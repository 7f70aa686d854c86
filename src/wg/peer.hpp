#pragma once
// The client record as stored in conf/peers.json, and a client joined with its live state.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/time.hpp"

namespace quorvel::wg {

using TimePoint = util::TimePoint;

// Fields in the key order of the client file, except Address6, whose key "address6" follows
// "address" and is written only when the client has one: a file of an IPv4-only server stays as
// it always was. It and the fields after it follow the older ones so that positional
// initialisers of those keep working.
struct Peer {
  std::string Id;
  std::string Name;
  std::string Address;
  std::string PrivateKey;
  std::string PreSharedKey;
  std::string AllowedIPs;
  TimePoint CreatedAt;
  TimePoint UpdatedAt;
  bool Enabled = false;
  std::string Address6{};  // IPv6 address without prefix length; empty: none
  // The client's own settings, each empty (or unset) for the server's value. Their keys follow
  // "enabled" and are written only when set, so a file without them stays as it always was.
  std::string DNS{};                   // "dns": the document's DNS line
  int64_t MTU = 0;                     // "mtu": the document's MTU; 0: none of its own
  std::optional<int64_t> Keepalive{};  // "keepalive": seconds, on the live peer and the document
  std::string Networks{};              // "networks": routed to the client (site-to-site)
  // When the client is disabled by itself; written to the file only when set.
  std::optional<TimePoint> ExpiresAt{};
};

// Field order is the key order of the API's client list, except Address6, sent as "address6"
// after "address" when the client has one.
struct PeerStatus {
  std::string Id;
  std::string Name;
  std::string Address;
  std::string PublicKey;
  TimePoint CreatedAt;
  TimePoint UpdatedAt;
  bool Enabled = false;
  std::string AllowedIPs;
  bool DownloadableConfig = true;
  int64_t PersistentKeepalive = 0;  // nanoseconds
  std::optional<TimePoint> LatestHandshakeAt;
  int64_t TransferRx = 0;
  int64_t TransferTx = 0;
  std::string Address6{};
  // The stored client's own settings (see Peer) and whether it has a preshared key.
  std::string DNS{};
  int64_t MTU = 0;
  std::optional<int64_t> Keepalive{};
  std::string Networks{};
  bool HasPresharedKey = false;
  std::string Endpoint{};  // the live peer's endpoint as WireGuard reports it; "" when none
  std::optional<TimePoint> ExpiresAt{};
};

// A client's live state alone: what the page refreshes every second.
struct PeerLive {
  std::string Id;
  bool Enabled = false;
  std::optional<TimePoint> LatestHandshakeAt;
  int64_t TransferRx = 0;
  int64_t TransferTx = 0;
  std::string Endpoint;  // "" when none
};

struct LiveReport {
  // Changes whenever the stored clients may have: a page that saw the same revision before has
  // every stored field of the full list already.
  std::string Revision;
  std::vector<PeerLive> Clients;  // in stored order
};

}  // namespace quorvel::wg
