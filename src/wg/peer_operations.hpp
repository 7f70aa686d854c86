#pragma once
// The client operations the web API needs from the interface object. WgIface implements it;
// the web server depends only on this, so it can be exercised against a stand-in.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/error.hpp"
#include "wg/peer.hpp"

namespace quorvel::wg {

struct PeerDocument {
  std::string name;
  std::string document;
};

// Why an operation on one client failed; the web API answers each cause with its own status.
enum class Fault {
  Failed,    // the system failed: client file, configuration, interface
  NotFound,  // the identifier names no stored client
  Refused,   // the request itself is wrong (an address outside the client network, an unknown action)
};

inline constexpr const char* kClientNotFound = "Client not found";

struct PeerError {
  Fault fault = Fault::Failed;
  Error error;
  std::string field;  // of a refusal, the request member at fault when it is one member

  // Every plain error is a failure of the system, so the operations pass them on unchanged.
  PeerError(Error plain) : error(std::move(plain)) {}  // NOLINT(google-explicit-constructor)
  PeerError(Fault why, Error text, std::string member = "")
      : fault(why), error(std::move(text)), field(std::move(member)) {}
  const std::string& what() const { return error.what(); }
};

template <class T>
using PeerResult = std::expected<T, PeerError>;

inline std::unexpected<PeerError> notFound() {
  return std::unexpected(PeerError(Fault::NotFound, Error(kClientNotFound)));
}

template <class... Args>
std::unexpected<PeerError> refuse(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(
      PeerError(Fault::Refused, Error(fmt::format(format, std::forward<Args>(args)...))));
}

// A change of a client's own settings: a member left out stays as it is; an empty text, or an
// inner nothing, gives the setting back to the server's value.
struct PeerSettingsChange {
  std::optional<std::string> AllowedIPs{};
  std::optional<std::string> DNS{};
  std::optional<std::optional<int64_t>> MTU{};
  std::optional<std::optional<int64_t>> Keepalive{};
  std::optional<std::string> Networks{};
};

// A request member the operation refuses, and why.
struct Refusal {
  std::string field;
  std::string message;
};

inline std::unexpected<PeerError> refuse(Refusal refusal) {
  return std::unexpected(
      PeerError(Fault::Refused, Error(std::move(refusal.message)), std::move(refusal.field)));
}

class PeerOperations {
 public:
  virtual ~PeerOperations() = default;
  virtual Result<Peer> AddPeer(const std::string& name) = 0;
  // All but AddPeer and the two lists fail with Fault::NotFound, "Client not found", for an
  // unknown identifier.
  virtual PeerResult<void> DelPeer(const std::string& id) = 0;
  // Refuses an action other than "enable" or "disable" when name and address are empty, and an
  // address that clientAddressRefusal or another client's holding rules out.
  virtual PeerResult<void> SetPeer(const std::string& id, const std::string& action,
                                   const std::string& name, const std::string& address) = 0;
  // Gives the client a new address of the IPv6 pool, by the same rule and with the same refusals
  // as SetPeer's; refused while IPv6 is off.
  virtual PeerResult<void> SetPeerAddress6(const std::string& id, const std::string& address6) = 0;
  virtual PeerResult<PeerDocument> GetPeerConfig(const std::string& id) = 0;
  // Checks and stores the change, and applies what reaches the live peer (keepalive, networks);
  // the rest reaches the next document. A refusal names the member at fault.
  virtual PeerResult<void> SetPeerSettings(const std::string& id, const PeerSettingsChange& change) = 0;
  // Gives the client a new random preshared key (`generate`) or takes its key away, on the live
  // peer and in the document alike.
  virtual PeerResult<void> SetPresharedKey(const std::string& id, bool generate) = 0;
  virtual Result<std::vector<PeerStatus>> GetPeers() = 0;
  // The live state of every client, without the stored details: the cheap poll.
  virtual Result<LiveReport> GetLiveStatus() = 0;
};

}  // namespace quorvel::wg

template <>
struct fmt::formatter<quorvel::wg::PeerError> : fmt::formatter<std::string> {
  auto format(const quorvel::wg::PeerError& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.what(), ctx);
  }
};
