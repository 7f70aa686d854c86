/*
 * Stands in for a WireGuard interface: FakeDevice holds the state, and the clients made by
 * opener() read and change it through the WireguardClient interface. A configuration passes
 * through ConfigureDevice to apply, which merges it into state; tests then look at state directly
 * or through peerOf. The opener and its clients refer back to the device, so it has to outlive
 * them and stay where it is.
 */
#pragma once
// An in-memory WireGuard device behind the configuration client seam, applying configurations the
// way the kernel and the engine do, so the client operations can be checked without a device.

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/key.hpp"
#include "wg/wireguard_client.hpp"

namespace quorvel::wg::testing {

struct FakeDevice {
  std::string name = "quorvel";
  bool exists = true;
  wgctl::Device state;
  std::optional<std::string> refuse;        // ConfigureDevice fails with this text
  std::function<void()> afterConfigure;     // runs after each accepted configuration
  int opened = 0;
  int closed = 0;

  Status apply(const wgctl::DeviceConfig& config) {
    // Refusing before the first change leaves state as it was, and afterConfigure does not run.
    if (refuse) return fail("{}", *refuse);
    if (config.privateKey) state.privateKey = *config.privateKey;
    if (config.listenPort) state.listenPort = *config.listenPort;
    if (config.firewallMark) state.firewallMark = *config.firewallMark;
    // Cleared ahead of the loop, so the peers of this same configuration become the whole new set.
    if (config.replacePeers) state.peers.clear();
    for (const auto& change : config.peers) {
      auto live = std::ranges::find(state.peers, change.publicKey, &wgctl::Peer::publicKey);
      if (change.remove) {
        // Removing a peer that is not there is no error.
        if (live != state.peers.end()) state.peers.erase(live);
        continue;
      }
      if (live == state.peers.end()) {
        state.peers.push_back({});
        // push_back may move the elements, so the iterator is taken afresh.
        live = std::prev(state.peers.end());
        live->publicKey = change.publicKey;
      }
      if (change.persistentKeepaliveInterval) {
        live->persistentKeepaliveInterval = *change.persistentKeepaliveInterval;
      }
      if (change.presharedKey) live->presharedKey = *change.presharedKey;
      // With the flag, a peer holding A that is given B ends with B; without it, with A and B.
      if (change.replaceAllowedIps) live->allowedIps.clear();
      live->allowedIps.insert(live->allowedIps.end(), change.allowedIps.begin(),
                              change.allowedIps.end());
    }
    if (afterConfigure) afterConfigure();
    return {};
  }

  // The live peer of a client's private key, or null.
  const wgctl::Peer* peerOf(const std::string& privateKey) const {
    // The text must be a valid private key: the parse result is used unchecked.
    auto publicKey = util::Key::Parse(privateKey)->PublicKey();
    auto live = std::ranges::find(state.peers, *publicKey, &wgctl::Peer::publicKey);
    // Points into state.peers, so a later configuration can leave it dangling.
    return live == state.peers.end() ? nullptr : &*live;
  }

  OpenWireguardClient opener() {
    return [this]() -> Result<std::unique_ptr<WireguardClient>> {
      ++opened;
      return std::make_unique<Client>(*this);
    };
  }

 private:
  class Client final : public WireguardClient {
   public:
    explicit Client(FakeDevice& device) : device_(device) {}
    Result<wgctl::Device> Device(const std::string& name) override {
      if (!device_.exists || name != device_.name) return fail("no such device");
      return device_.state;
    }
    Status ConfigureDevice(const std::string& name, const wgctl::DeviceConfig& config) override {
      if (!device_.exists || name != device_.name) return fail("no such device");
      return device_.apply(config);
    }
    Status Close() override {
      ++device_.closed;
      return {};
    }

   private:
    FakeDevice& device_;
  };
};

}  // namespace quorvel::wg::testing
