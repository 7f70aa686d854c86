#pragma once
// An in-memory stand-in for the interface object's client operations, for exercising the web
// API without WireGuard. Shared by the unit tests and the integration test server.
//
// Hooks for failure paths: every operation fails with `failure` when it is set; operations on
// the identifier "broken" fail with "stand-in failure"; AddPeer fails past `maxClients` like
// the real pool does, and throws for the name "panic" (to exercise the server's fault trap).

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "wg/peer_operations.hpp"

namespace quorvel::web::testing {

class MemoryPeers : public wg::PeerOperations {
 public:
  std::string failure;
  std::string host = "203.0.113.7";
  size_t maxClients = 100000;

  Result<wg::Peer> AddPeer(const std::string& name) override {
    std::lock_guard lock(mu_);
    if (name == "panic") throw std::runtime_error("stand-in fault while adding a client");
    if (!failure.empty()) return fail("{}", failure);
    if (peers_.size() >= maxClients) return fail("Maximum number of clients reached");
    ++created_;
    auto now = std::chrono::system_clock::now();
    wg::Peer peer{fmt::format("00000000-0000-4000-8000-{:012}", created_),
                  name,
                  fmt::format("198.18.{}.{}", created_ / 250, created_ % 250 + 2),
                  fmt::format("{:a>43}=", created_),
                  "",
                  "0.0.0.0/0, ::/0",
                  now,
                  now,
                  true};
    peers_.push_back(peer);
    return peer;
  }

  Status DelPeer(const std::string& id) override {
    std::lock_guard lock(mu_);
    calls.push_back("DelPeer " + id);
    if (!failure.empty()) return fail("{}", failure);
    if (id == "broken") return fail("stand-in failure");
    std::erase_if(peers_, [&](const wg::Peer& peer) { return peer.Id == id; });
    return {};
  }

  Status SetPeer(const std::string& id, const std::string& action, const std::string& name,
                 const std::string& address) override {
    std::lock_guard lock(mu_);
    calls.push_back(fmt::format("SetPeer {}|{}|{}|{}", id, action, name, address));
    if (!failure.empty()) return fail("{}", failure);
    if (id == "broken") return fail("stand-in failure");
    for (wg::Peer& peer : peers_) {
      if (peer.Id != id) continue;
      peer.UpdatedAt = std::chrono::system_clock::now();
      if (!name.empty()) {
        peer.Name = name;
      } else if (!address.empty()) {
        peer.Address = address;
      } else if (action == "enable" || action == "disable") {
        peer.Enabled = action == "enable";
      }
      break;
    }
    return {};
  }

  Result<std::vector<wg::PeerStatus>> GetPeers() override {
    std::lock_guard lock(mu_);
    if (!failure.empty()) return fail("{}", failure);
    std::vector<wg::PeerStatus> list;
    list.reserve(peers_.size());
    for (const wg::Peer& peer : peers_) {
      wg::PeerStatus status;
      status.Id = peer.Id;
      status.Name = peer.Name;
      status.Address = peer.Address;
      status.PublicKey = fmt::format("{:b>43.43}=", peer.Id);
      status.CreatedAt = peer.CreatedAt;
      status.UpdatedAt = peer.UpdatedAt;
      status.Enabled = peer.Enabled;
      status.AllowedIPs = peer.AllowedIPs;
      status.PersistentKeepalive = peer.Enabled ? 25'000'000'000 : 0;
      list.push_back(std::move(status));
    }
    return list;
  }

  Result<wg::PeerDocument> GetPeerConfig(const std::string& id) override {
    std::lock_guard lock(mu_);
    if (!failure.empty()) return fail("{}", failure);
    if (id == "broken") return fail("stand-in failure");
    for (const wg::Peer& peer : peers_) {
      if (peer.Id != id) continue;
      return wg::PeerDocument{
          peer.Name,
          fmt::format("[Interface]\nPrivateKey = {}\nAddress = {}/15\nDNS = 8.8.8.8\nMTU = 1420\n\n"
                      "[Peer]\nPublicKey = {:c>43}=\nAllowedIPs = {}\nPersistentKeepalive = 25\n"
                      "Endpoint = {}:50120",
                      peer.PrivateKey, peer.Address, "", peer.AllowedIPs, host)};
    }
    return wg::PeerDocument{};
  }

  // Adds a client directly, whatever its name.
  void add(wg::Peer peer) {
    std::lock_guard lock(mu_);
    peers_.push_back(std::move(peer));
  }

  std::vector<std::string> calls;  // DelPeer and SetPeer arguments, in order

 private:
  std::mutex mu_;
  std::vector<wg::Peer> peers_;
  int created_ = 0;
};

}  // namespace quorvel::web::testing
