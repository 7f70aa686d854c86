#pragma once
// WgIface: the one WireGuard interface "quorvel" of the server and everything it puts on the host
// (kernel link or TUN device with the user-space engine, control socket, forwarding, firewall
// rules), with the client operations the web API calls.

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
#include "wg/iptables.hpp"
#include "wg/module.hpp"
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
struct Host {
  ModuleLoader modules = ModuleLoader::system();
  OpenWireguardClient openClient = openSystemWireguardClient;
  std::string ipForwardPath = "/proc/sys/net/ipv4/ip_forward";
  std::string searchPath;        // for iptables and the package manager; empty: the process's PATH
  std::ostream* out = nullptr;   // messages for the administrator; null: standard output
};

class WgIface final : public PeerOperations {
 public:
  // On an invalid "wg_address" the error is returned and no object.
  static Result<std::unique_ptr<WgIface>> New(const config::Config& config, Host host = {});
  ~WgIface() override;

  Status Create();
  Status Close();

  Result<Peer> AddPeer(const std::string& name) override;
  Status DelPeer(const std::string& id) override;
  Status SetPeer(const std::string& id, const std::string& action, const std::string& name,
                 const std::string& address) override;
  Result<std::vector<PeerStatus>> GetPeers() override;
  Result<PeerDocument> GetPeerConfig(const std::string& id) override;

  std::string Name = kInterfaceName;
  std::string Device;
  int64_t AdminPort = 0;
  std::string ProxyPort = kDefaultProxyPort;
  int64_t Port = 0;
  int64_t MTU = 0;
  WgAddress Address;
  std::unique_ptr<NetInterface> Interface;

 private:
  WgIface(const config::Config& config, Host host);

  // Everything below expects `mu` to be held.
  Status configure();
  Status updatePeer(const std::string& privateKey, const std::string& allowedIPs,
                    int64_t keepaliveSeconds);
  Status removePeer(const std::string& privateKey);
  void restoreLive(const Peer& stored);
  Status configureDevice(const wgctl::DeviceConfig& config);
  Status createWithKernel();
  Status createWithUserspace();
  Status assignAddr();
  Status installFirewall();
  static void acceptControlConnections(std::shared_ptr<engine::Device> device,
                                       engine::UapiListener& listener);

  std::string privateKey;
  std::mutex mu;
  Host host_;
  std::shared_ptr<engine::Device> tunDevice;
  std::unique_ptr<engine::UapiListener> uapiListener;
  std::thread acceptTask_;
  std::optional<Iptables> iptables;
  std::vector<FirewallRule> insertedRules_;  // what Close takes out again
  bool forwardingTurnedOn_ = false;          // Close restores forwarding only if Create changed it
  // Public keys of the stored clients by private key: the list is polled every second and an
  // X25519 derivation per client and poll would dominate it.
  std::unordered_map<std::string, util::Key> publicKeys_;
};

}  // namespace quorvel::wg
