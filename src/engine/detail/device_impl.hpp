#pragma once
// The engine's device: configuration, peers, session index, handshakes and the packet threads.
//
// Locks, in the order they may be taken (never the other way round):
//   stateMutex_  serialises up, down, close and configuration requests; no packet thread takes
//                it, so it alone may be held while threads are joined or packets sent
//   configMutex_ identity, peers, allowed IPs, listen port, fwmark
//   bindMutex_   the sockets pointer (copied out, never held while sending)
//   peer.handshakeMutex
//   indexMutex_  receiver indices
// Leaves, under which nothing else is taken: a peer's keypair, endpoint and staged-packet
// mutexes, the cookie mutexes, the handshake queue, the pipelines' and the worker pool's.
// A lock is held to copy state out; sending, writing and crypto on packets happen after.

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
#include "engine/detail/datapath.hpp"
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

struct HandshakeJob {
  std::array<uint8_t, sizeof(InitiationMessage)> message;
  size_t length = 0;
  Endpoint source;
};

class DeviceImpl final : public DataPathHost {
 public:
  DeviceImpl(std::shared_ptr<TunPort> tun, Logger logger);
  ~DeviceImpl();

  Status up();
  Status down();
  void close();
  std::string ipcGet();
  int ipcSet(std::string_view request);
  void serveUapi(int fd);
  const std::string& name() const { return tun_->Name(); }
  // Moves the engine's time forward (tests of the protocol's long timers).
  void advanceClock(Clock::duration by) {
    clock_.advance(by);
    timers_.wake();
  }

  // --- used by the data path ---
  TunPort& tun() override { return *tun_; }
  std::shared_ptr<const UdpBind> sockets() override;
  RoutesView routes() override { return {std::shared_lock(configMutex_), allowedIps_}; }
  SessionsView sessions() override { return {std::unique_lock(indexMutex_), indices_}; }
  void enqueueHandshake(const uint8_t* data, size_t length, const Endpoint& source) override;
  int mtu() const override;
  Clock::time_point now() const override { return clock_.now(); }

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
  TimerSchedule& timers() { return timers_; }
  void log(Logger::Level level, const std::string& message);

 private:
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

  // Threads.
  void timerLoop();
  // All of them or, with the reason, none.
  Status startThreads();
  void stopThreads();
  // What going down does after the threads have stopped.
  void releasePeersAndBind();

  std::shared_ptr<TunPort> tun_;
  Logger logger_;
  EngineClock clock_;
  TimerSchedule timers_{clock_};  // before the peers, whose timers use it
  mutable std::atomic<int> mtu_;
  mutable std::atomic<Clock::rep> mtuReadAt_{0};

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
  IndexTable indices_;

  std::shared_mutex bindMutex_;
  std::shared_ptr<const UdpBind> bind_;  // null while down

  std::mutex stateMutex_;
  std::atomic<bool> up_{false};
  std::atomic<bool> closed_{false};

  std::mutex handshakeQueueMutex_;
  std::condition_variable handshakeQueueWait_;
  std::deque<HandshakeJob> handshakeQueue_;
  std::atomic<int64_t> underLoadUntil_{0};

  std::unique_ptr<DataPath> dataPath_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
};

}  // namespace quorvel::engine
