#pragma once
// An interface object over a scratch program directory (conf/config.json, conf/peers.json) and an
// in-memory device.

#include <sys/stat.h>

#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "../config/valid_settings.hpp"
#include "config/config.hpp"
#include "fake_wireguard.hpp"
#include "temp_dir.hpp"
#include "util/file.hpp"
#include "util/key.hpp"
#include "util/program_directory.hpp"
#include "wg/peer_store.hpp"
#include "wg/wg.hpp"
#include "wgctl/address.hpp"

namespace quorvel::wg::testing {

class ClientFixture : public ::testing::Test {
 protected:
  TempDir dir;
  FakeDevice device;
  config::Config settings = config::testing::validSettings();
  std::ostringstream out;
  std::unique_ptr<WgIface> iface;
  std::vector<std::string> routes;  // "+NETWORK" added, "-NETWORK" deleted, in order
  // The host as the interface object reads it: a LAN on eth0, the default route through it, the
  // interface's own client network.
  HostNetworks hostNetworks{
      .links = {{1, "lo"}, {2, "eth0"}, {3, "quorvel"}},
      .routes = {{{{0, 0, 0, 0}, 0}, 2}, {{{10, 77, 0, 0}, 24}, 2}, {{{198, 18, 0, 0}, 15}, 3}},
      .addresses = {{{127, 0, 0, 1}, 1}, {{10, 77, 0, 5}, 2}, {{198, 18, 0, 1}, 3}}};

  void SetUp() override {
    util::SetProgramDirectory(dir.path().string());
    mkdir(dir.file("conf").c_str(), 0751);
    saveSettings();
    iface = make(settings);
  }

  // Written as by hand, past the settings' gate: tests store records the gate would refuse.
  void saveSettings() { ASSERT_TRUE(util::ReplaceFile(config::FilePath(), *config::Encode(settings), 0600)); }

  std::unique_ptr<WgIface> make(const config::Config& c) {
    Host host{.modules = ModuleLoader({dir.file("modules")}, systemModuleKernel(), [] { return false; }),
              .openClient = device.opener(),
              .setRoute =
                  [this](const std::string&, const wgctl::IpNetwork& network, bool add) {
                    routes.push_back((add ? "+" : "-") + wgctl::formatNetwork(network));
                    return Status{};
                  },
              .readNetworks = [this] { return Result<HostNetworks>(hostNetworks); },
              .ipForwardPath = dir.file("ip_forward"),
              .ipv6ConfPath = dir.file("ipv6-conf"),
              .searchPath = dir.file("bin"),
              .out = &out};
    auto made = WgIface::New(c, std::move(host));
    EXPECT_TRUE(made) << made.error().message;
    return made ? std::move(*made) : nullptr;
  }

  std::vector<Peer> stored() {
    auto peers = loadPeers();
    EXPECT_TRUE(peers) << peers.error().message;
    return peers ? *peers : std::vector<Peer>{};
  }

  Peer add(const std::string& name) {
    auto peer = iface->AddPeer(name);
    EXPECT_TRUE(peer) << peer.error().message;
    return peer ? *peer : Peer{};
  }
};

// The text form of a live peer's allowed IPs, "198.18.0.2/32".
inline std::string allowedText(const wgctl::Peer& peer) {
  std::string text;
  for (const auto& network : peer.allowedIps) {
    text += (text.empty() ? "" : ", ") + wgctl::formatNetwork(network);
  }
  return text;
}

}  // namespace quorvel::wg::testing
