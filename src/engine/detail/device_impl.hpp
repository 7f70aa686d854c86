#pragma once
// The engine's device: configuration, peers, session index, handshakes and the packet threads.

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/detail/allowed_ips.hpp"
#include "engine/detail/cookie.hpp"
#include "engine/detail/noise.hpp"
#include "engine/detail/peer.hpp"
#include "engine/detail/pipeline.hpp"
#include "engine/detail/rate_limiter.hpp"
#include "engine/detail/tun_device.hpp"
#include "engine/detail/udp_bind.hpp"
#include "engine/engine.hpp"

namespace quorvel::engine {

struct KeyHash {
  size_t operator()(const Key& key) const {
    size_t h;
    std::memcpy(&h, key.data(), sizeof(h));
    return h;
  }
};

// What a receiver index names: a handshake in progress or a session of a peer.
struct IndexEntry {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;  // null while the index belongs to a handshake
};

struct HandshakeJob {
  std::array<uint8_t, sizeof(InitiationMessage)> message;
  size_t length = 0;
  Endpoint source;
};

class DeviceImpl {
 public:
  DeviceImpl(std::shared_ptr<TunDevice> tun, Logger logger);
  ~DeviceImpl();

  Status up();
  Status down();
  void close();
  std::string ipcGet();
  int ipcSet(std::string_view request);
  void serveUapi(int fd);
  const std::string& name() const { return tun_->Name(); }

  // --- used by peers ---
  StaticIdentity identity();
  // Sends one datagram to `endpoint`; false when no socket is open or the send failed.
  bool send(const Endpoint& endpoint, const uint8_t* data, size_t length);
  // Encrypts `length` bytes at data + 16 (room for the header before, for padding and tag
  // after) with the session and sends them; used outside the batched path.
  bool encryptAndSend(Peer& peer, Keypair& keypair, uint8_t* data, size_t length, size_t capacity);
  uint32_t registerIndex(const std::shared_ptr<Peer>& peer, const std::shared_ptr<Keypair>& keypair);
  void unregisterIndex(uint32_t index);
  bool isUp() const { return up_.load(); }
  size_t paddedLength(size_t length) const;
  void log(Logger::Level level, const std::string& message);

 private:
  friend class DataPath;

  // Configuration (configMutex_).
  std::shared_ptr<Peer> findPeer(const Key& publicKey);
  void removePeerLocked(std::shared_ptr<Peer> peer);
  void removeAllPeersLocked();
  void setPrivateKeyLocked(const Key& privateKey);
  int setListenPort(uint16_t port);

  // Handshakes.
  void handshakeLoop();
  void handleInitiation(const HandshakeJob& job, bool underLoad);
  void handleResponse(const HandshakeJob& job, bool underLoad);
  void handleCookieReply(const HandshakeJob& job);
  // What every accepted handshake message does to its peer: counts it, roams, starts the session timers.
  static void noteHandshakeReceived(Peer& peer, const HandshakeJob& job);
  bool admitHandshake(const HandshakeJob& job, bool underLoad);
  void enqueueHandshake(const uint8_t* data, size_t length, const Endpoint& source);

  // Threads.
  void timerLoop();
  void startThreads();
  void stopThreads();

  std::shared_ptr<TunDevice> tun_;
  Logger logger_;
  std::atomic<int> mtu_;

  std::shared_mutex configMutex_;
  StaticIdentity identity_;
  std::unordered_map<Key, std::shared_ptr<Peer>, KeyHash> peers_;
  std::vector<std::shared_ptr<Peer>> peerOrder_;  // the same peers in the order they were added
  AllowedIps allowedIps_;
  uint16_t listenPort_ = 0;
  uint32_t fwmark_ = 0;

  CookieChecker cookieChecker_;
  RateLimiter rateLimiter_;

  std::mutex indexMutex_;
  std::unordered_map<uint32_t, IndexEntry> indices_;

  std::shared_mutex bindMutex_;
  UdpBind bind_;

  std::mutex stateMutex_;  // serialises up, down, close and configuration requests
  std::atomic<bool> up_{false};
  std::atomic<bool> closed_{false};
  int stopFd_ = -1;  // eventfd that wakes the blocking threads when they must stop

  std::mutex handshakeQueueMutex_;
  std::condition_variable handshakeQueueWait_;
  std::deque<HandshakeJob> handshakeQueue_;
  std::atomic<int64_t> underLoadUntil_{0};

  std::unique_ptr<class DataPath> dataPath_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  std::mutex timerMutex_;
  std::condition_variable timerWait_;
};

}  // namespace quorvel::engine
