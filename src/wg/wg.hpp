#pragma once
// WgIface: the one WireGuard interface "quorvel" of the server and everything it puts on the host
// (kernel link or TUN device with the user-space engine, control socket, forwarding, firewall
// rules), with the client operations the web API calls.

#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "util/error.hpp"
#include "util/key.hpp"
#include "wg/address.hpp"
#include "wg/host_networks.hpp"
#include "wg/iptables.hpp"
#include "wg/module.hpp"
#include "wg/peer_administration.hpp"
#include "wg/peer_operations.hpp"
#include "wg/wireguard_client.hpp"

namespace quorvel::engine {
class Device;
class UapiListener;
}  // namespace quorvel::engine

namespace quorvel::wg {

inline constexpr const char* kInterfaceName = "quorvel";
inline constexpr const char* kDefaultProxyPort = "50122";

// Something the interface object created on the host and removes with Close: the kernel link or
// the engine's TUN device.
class NetInterface {
 public:
  virtual ~NetInterface() = default;
  virtual Status Close() = 0;
};

// Where the interface object reaches the host. The defaults are the real host; tests point the
// pieces elsewhere.
// Adds the route of `network` out of the link named `link`, or with `add` false deletes it (a
// route that is not there is no error). Neither touches a route through another link.
using SetRoute = std::function<Status(const std::string& link, const wgctl::IpNetwork& network, bool add)>;
Status setSystemRoute(const std::string& link, const wgctl::IpNetwork& network, bool add);
using ReadHostNetworks = std::function<Result<HostNetworks>()>;

struct Host {
  ModuleLoader modules = ModuleLoader::system();
  OpenWireguardClient openClient = openSystemWireguardClient;
  SetRoute setRoute = setSystemRoute;
  ReadHostNetworks readNetworks = readSystemHostNetworks;
  std::string ipForwardPath = "/proc/sys/net/ipv4/ip_forward";
  std::string ipv6ConfPath = "/proc/sys/net/ipv6/conf";
  std::string searchPath;        // for iptables and the package manager; empty: the process's PATH
  std::ostream* out = nullptr;   // messages for the administrator; null: standard output
};

class WgIface final : public PeerAdministration {
 public:
  // On an invalid "wg_address" or "wg_address6" the error is returned and no object.
  static Result<std::unique_ptr<WgIface>> New(const config::Config& config, Host host = {});
  ~WgIface() override;

  Status Create();
  Status Close();
  // Close for the end of the process: waits a bounded time for a client operation that holds the
  // interface, takes the firewall rules and forwarding back even when it gets no further, and
  // lets no later or running Create change the host again.
  Status Shutdown();

  Result<Peer> AddPeer(const std::string& name) override;
  PeerResult<void> DelPeer(const std::string& id) override;
  PeerResult<void> SetPeer(const std::string& id, const std::string& action, const std::string& name,
                           const std::string& address) override;
  PeerResult<void> SetPeerAddress6(const std::string& id, const std::string& address6) override;
  PeerResult<PeerDocument> GetPeerConfig(const std::string& id) override;
  PeerResult<void> SetPeerSettings(const std::string& id, const PeerSettingsChange& change) override;
  PeerResult<void> SetPresharedKey(const std::string& id, bool generate) override;
  Result<std::vector<PeerStatus>> GetPeers() override;
  Result<LiveReport> GetLiveStatus() override;

  Result<bool> SetPeerExpiry(const std::string& id, std::optional<TimePoint> expiresAt) override;
  Result<std::vector<Peer>> DisableExpired(TimePoint now) override;
  Result<StoredState> Stored() override;
  PeerResult<void> Restore(const StoredState& state) override;
  Result<ImportOutcome> ImportPeers(const std::vector<IncomingPeer>& incoming) override;

  std::string Name = kInterfaceName;
  std::string Device;
  int64_t AdminPort = 0;
  std::string ProxyPort = kDefaultProxyPort;
  int64_t Port = 0;
  int64_t MTU = 0;
  WgAddress Address;
  std::optional<WgAddress> Address6;  // none: the VPN is IPv4-only
  std::unique_ptr<NetInterface> Interface;

 private:
  WgIface(const config::Config& config, Host host);

  // One stored client and its peer in a snapshot of the interface (nullptr when not on it).
  struct JoinedClient {
    const Peer* stored;
    util::Key publicKey;
    const wgctl::Peer* live;
  };
  struct LiveJoin {
    wgctl::Device device;
    std::vector<JoinedClient> clients;  // in stored order; pointers into stored_ and device
    std::string revision;
  };

  // Everything below expects `mu` to be held.
  Result<LiveJoin> joinLive();
  Status configure();
  Status assignMissingAddresses6(std::vector<Peer>& peers);
  // The networks a client's peer is allowed, as updatePeer takes them: "198.18.0.2/32",
  // ",fd00::2/128" while IPv6 is on and the client has an IPv6 address, then its own networks.
  std::string allowedIPsOf(const Peer& peer) const;
  Status updatePeer(const std::string& privateKey, const std::string& allowedIPs,
                    int64_t keepaliveSeconds, const std::string& presharedKey = "");
  // Puts an enabled client on the interface as its record has it (address, networks, keepalive,
  // preshared key) and routes its networks to the interface.
  Status putLive(const Peer& peer);
  // Takes a client off the interface and its networks' routes with it.
  Status takeOffLive(const Peer& peer);
  // Adds (or deletes) the routes of a client's networks. A stored network that the rules or the
  // host's own routes now refuse is not routed, with a warning: it costs that client its site,
  // not the server its start.
  Status routeNetworks(const Peer& peer, bool add);
  // The client networks of this server, IPv4 then IPv6 when on.
  std::vector<IPNet> pools() const;
  // Why `networks` cannot be routed to client `id`, or nothing: the rules of every record, then a
  // network of another client.
  std::optional<std::string> networksRefusal(const std::string& networks, const std::string& id,
                                             const std::vector<Peer>& peers) const;
  // Why `networks` would take a route or an address the host has on another device, or nothing;
  // an error when the host's routes cannot be read.
  Result<std::optional<std::string>> hostNetworksRefusal(const std::string& networks) const;
  Status removePeer(const std::string& privateKey);
  Result<util::Key> storedPublicKey(const std::string& privateKey);
  void restoreLive(const Peer& stored);
  // The canonical text of `address` as `client`'s new address in the family of `server`, whose
  // clients hold it in `held`, or the refusal.
  PeerResult<std::string> readdressTo(const std::string& address, const Peer& client,
                                      const std::vector<Peer>& peers, const WgAddress& server,
                                      std::string Peer::*held) const;
  Status configureDevice(const wgctl::DeviceConfig& config);
  Status createWithKernel();
  Status createWithUserspace();
  Status assignAddr();
  Status turnOnForwarding();
  Status installFirewall();
  Status installRules(const char* command, const std::string& clientNetwork,
                      const std::string& searchPath);
  void removeStaleReplacements();
  static void acceptControlConnections(std::shared_ptr<engine::Device> device,
                                       engine::UapiListener& listener);

  // What Close must take off the host even when it cannot have `mu` (an operation hangs while
  // holding it): filled by Create, one bounded change at a time, under `hostMu_`, which is never
  // held across anything but such a change.
  struct Firewall {
    Iptables command;                 // iptables or ip6tables
    std::vector<FirewallRule> rules;  // ours, inserted now or left by a crashed run
  };
  struct SysctlRestore {
    std::string path;
    char value;
    std::optional<char> onlyFrom;  // restore only while the switch still holds this
  };
  struct HostChanges {
    bool closing = false;  // the process is ending: Create changes nothing more
    std::vector<Firewall> firewalls;  // one per family: IPv4, then IPv6 when on
    // The switches Create changed, in order, with the value Close puts back: Close restores only
    // what Create changed.
    std::vector<SysctlRestore> sysctlRestores;
  };
  // Takes off the host what `changes_` records; safe without `mu`.
  void undoHostChanges();
  Status close(bool forGood);
  bool shuttingDown();
  Status insertRule(Firewall& firewall, const FirewallRule& rule);

  std::string privateKey;
  std::timed_mutex mu;
  config::Reloader settings_;  // what the client operations read the configuration through
  std::mutex hostMu_;
  HostChanges changes_;
  Host host_;
  std::shared_ptr<engine::Device> tunDevice;
  std::unique_ptr<engine::UapiListener> uapiListener;
  std::thread acceptTask_;
  // Public keys of the stored clients by private key: the list is polled every second and an
  // X25519 derivation per client and poll would dominate it.
  std::unordered_map<std::string, util::Key> publicKeys_;
  // The client file as the list and the status last read it, and the file's stamp then.
  std::vector<Peer> stored_;
  std::string storedStamp_;
};

}  // namespace quorvel::wg
