#pragma once
// The client record as stored in conf/peers.json, and a client joined with its live state.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::wg {

using TimePoint = std::chrono::system_clock::time_point;

// Field order is the key order of the client file.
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
};

// Field order is the key order of the API's client list.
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
};

}  // namespace quorvel::wg
