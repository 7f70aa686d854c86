/*
 * Runs a WireGuard device: its key and peer tables, the thread that handles handshakes, the timer
 * thread, and going up, down and closed. Handshake messages enter through enqueueHandshake and
 * wait in a bounded queue; handshakeLoop then checks and handles them one at a time, and a
 * successful one ends in a keypair installed on the peer. stateMutex_ serialises up, down and the
 * last part of close. Inside it configMutex_ comes before a peer's handshakeMutex, and indexMutex_
 * after that. The Locked methods expect their caller to hold configMutex_ exclusively.
 */
#include <unistd.h>

#include <cstdio>
#include <random>
#include <system_error>

#include "engine/detail/datapath.hpp"
#include "engine/detail/device_impl.hpp"
#include "util/thread_start.hpp"

namespace quorvel::engine {

// Members are initialised in the order the class declares them, so tun_ has to be declared before
// mtu_, which is read through it.
DeviceImpl::DeviceImpl(std::shared_ptr<TunPort> tun, Logger logger)
    : tun_(std::move(tun)), logger_(std::move(logger)), mtu_(tun_->Mtu()) {
  dataPath_ = std::make_unique<DataPath>(*this);
}

DeviceImpl::~DeviceImpl() { close(); }

// Levels grow from Silent over Error to Verbose: with Error configured, a Verbose message (2 > 1)
// is dropped.
void DeviceImpl::log(Logger::Level level, const std::string& message) {
  if (logger_.level == Logger::Level::Silent || level > logger_.level) return;
  std::string line = logger_.prefix + message;
  if (logger_.sink) {
    logger_.sink(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

// Returns a copy, so that the handshake's key computations run without configMutex_. The copy
// holds the private key and is the caller's to wipe.
StaticIdentity DeviceImpl::identity() {
  std::shared_lock lock(configMutex_);
  return identity_;
}

std::shared_ptr<const UdpBind> DeviceImpl::sockets() {
  std::shared_lock lock(bindMutex_);
  return bind_;
}

// The local pointer keeps the sockets open until sendto returns, even if down() drops bind_
// meanwhile.
bool DeviceImpl::send(const Endpoint& endpoint, const uint8_t* data, size_t length) {
  auto bind = sockets();
  int fd = bind ? bind->fdFor(endpoint.family()) : -1;
  if (fd < 0) return false;
  return ::sendto(fd, data, length, 0, &endpoint.address, endpoint.length()) == static_cast<ssize_t>(length);
}

// Seals one packet in place and sends it. The plaintext already lies behind the room for the
// header, and the buffer has to hold capacity bytes: header, padded plaintext and tag. With a
// 16-byte header, a 16-byte tag, length 100 and capacity 144, padded is 112 and 12 zero bytes
// follow the plaintext.
bool DeviceImpl::encryptAndSend(Peer& peer, Keypair& keypair, uint8_t* data, size_t length, size_t capacity) {
  // fetch_add gives each caller its own counter, so threads sharing a keypair do not seal with the
  // same nonce. A counter is spent even when the send fails.
  uint64_t counter = keypair.sendCounter.fetch_add(1);
  if (counter >= kRejectAfterMessages) return false;
  size_t padded = capacity - sizeof(TransportHeader) - kTagSize;
  thread_local AeadContext aead;
  TransportHeader* header = reinterpret_cast<TransportHeader*>(data);
  writeLe32(header->type, static_cast<uint32_t>(MessageType::Transport));
  writeLe32(header->receiver, keypair.remoteIndex);
  writeLe64(header->counter, counter);
  std::memset(data + sizeof(TransportHeader) + length, 0, padded - length);
  aead.seal(keypair.sendKey, counter, data + sizeof(TransportHeader), padded);
  Endpoint target = peer.endpoint();
  if (!target.valid() || !send(target, data, capacity)) return false;
  peer.txBytes.fetch_add(capacity, std::memory_order_relaxed);
  return true;
}

// Draws random indices until one is free; try_emplace leaves an existing entry alone, so a
// collision costs another round and does not take over another peer's index.
uint32_t DeviceImpl::registerIndex(const std::shared_ptr<Peer>& peer, const std::shared_ptr<Keypair>& keypair) {
  thread_local std::mt19937 random(std::random_device{}());
  std::lock_guard lock(indexMutex_);
  for (;;) {
    uint32_t index = static_cast<uint32_t>(random());
    if (indices_.try_emplace(index, IndexEntry{peer, keypair}).second) return index;
  }
}

void DeviceImpl::unregisterIndex(uint32_t index) {
  // Has to stay above the lock guard: locals are destroyed in reverse order, so the references go
  // once indexMutex_ is free.
  IndexEntry dropped;
  std::lock_guard lock(indexMutex_);
  auto it = indices_.find(index);
  if (it == indices_.end()) return;
  dropped = std::move(it->second);  // released after the lock, outside the table
  indices_.erase(it);
}

std::shared_ptr<Peer> DeviceImpl::findPeer(const Key& publicKey) {
  std::shared_lock lock(configMutex_);
  auto it = peers_.find(publicKey);
  return it == peers_.end() ? nullptr : it->second;
}

// By value: callers pass the map's own pointer, which the erase below destroys.
void DeviceImpl::removePeerLocked(std::shared_ptr<Peer> peer) {
  // Cleared first, so that the timer pass and the handshake handlers, which check it, skip the
  // peer from here on. Threads already holding a pointer may keep the object alive for longer.
  peer->running.store(false);
  peer->timersStop();
  peer->flushStaged();
  peer->zeroKeys();
  allowedIps_.removePeer(peer.get());
  peers_.erase(peer->publicKey);
  std::erase(peerOrder_, peer);
}

// Takes the same steps per peer as removePeerLocked but clears the tables afterwards, so the loop
// does not erase from the list it walks.
void DeviceImpl::removeAllPeersLocked() {
  for (auto& peer : peerOrder_) {
    peer->running.store(false);
    peer->timersStop();
    peer->flushStaged();
    peer->zeroKeys();
  }
  allowedIps_.clear();
  peers_.clear();
  peerOrder_.clear();
}

// Setting the key already in use changes nothing, so sessions survive it. Another key renews what
// derives from it: the public key, the cookie checker's key and each peer's static shared secret;
// the peers' keypairs expire. An all-zero key removes the identity.
void DeviceImpl::setPrivateKeyLocked(const Key& privateKey) {
  if (identity_.present && equalBytes(identity_.privateKey, privateKey)) return;
  static const Key zero{};
  if (equalBytes(privateKey, zero)) {
    identity_ = StaticIdentity{};
  } else {
    identity_.privateKey = privateKey;
    identity_.publicKey = x25519PublicKey(privateKey);
    identity_.present = true;
    // A peer with our own public key makes no sense; the protocol drops it.
    if (auto it = peers_.find(identity_.publicKey); it != peers_.end()) removePeerLocked(it->second);
  }
  cookieChecker_.setPublicKey(identity_.publicKey);
  for (auto& [key, peer] : peers_) {
    std::lock_guard lock(peer->handshakeMutex);
    peer->staticStaticValid = identity_.present && x25519(identity_.privateKey, peer->publicKey, peer->staticStatic);
    peer->expireKeypairs();
  }
}

// ---- handshake processing ----

void DeviceImpl::enqueueHandshake(const uint8_t* data, size_t length, const Endpoint& source) {
  // A full queue drops the message instead of blocking the caller. The caller has to keep length
  // within job.message.
  std::lock_guard lock(handshakeQueueMutex_);
  if (handshakeQueue_.size() >= kHandshakeQueueSize) return;
  HandshakeJob& job = handshakeQueue_.emplace_back();
  std::memcpy(job.message.data(), data, length);
  job.length = length;
  job.source = source;
  handshakeQueueWait_.notify_one();
}

void DeviceImpl::handshakeLoop() {
  for (;;) {
    HandshakeJob job;
    bool underLoad;
    {
      std::unique_lock lock(handshakeQueueMutex_);
      // stopping_ is tested again before a job is taken, so jobs still waiting at shutdown are
      // left for stopThreads to clear.
      handshakeQueueWait_.wait(lock, [&] { return stopping_.load() || !handshakeQueue_.empty(); });
      if (stopping_.load()) return;
      job = handshakeQueue_.front();
      handshakeQueue_.pop_front();
      // Once the queue ran deep, the engine stays careful for a while.
      auto now = clock_.now().time_since_epoch().count();
      // The depth is measured after taking this job. Each time it reaches the threshold the
      // careful period starts afresh, so it ends kUnderLoadAfterTime after the last such moment.
      if (handshakeQueue_.size() >= kUnderLoadQueueDepth)
        underLoadUntil_.store(now + std::chrono::nanoseconds(kUnderLoadAfterTime).count());
      underLoad = underLoadUntil_.load() > now;
    }
    switch (static_cast<MessageType>(readLe32(job.message.data()))) {
      case MessageType::Initiation: handleInitiation(job, underLoad); break;
      case MessageType::Response: handleResponse(job, underLoad); break;
      case MessageType::CookieReply: handleCookieReply(job); break;
      default: break;
    }
  }
}

// mac1 is always checked and shows only that the sender knows our public key. Under load a valid
// mac2 is needed too, so the rate limiter sees only sources that have proved their address.
bool DeviceImpl::admitHandshake(const HandshakeJob& job, bool underLoad) {
  Bytes message(job.message.data(), job.length);
  if (!cookieChecker_.checkMac1(message)) return false;
  if (!underLoad) return true;
  uint8_t source[18];
  Bytes sourceBytes(source, job.source.cookieSource(source));
  if (!cookieChecker_.checkMac2(message, sourceBytes)) {
    // Reply with a cookie: the sender proves its address by returning it in mac2.
    uint32_t senderIndex = readLe32(job.message.data() + 4);
    CookieReplyMessage reply = cookieChecker_.createReply(message, senderIndex, sourceBytes);
    send(job.source, reinterpret_cast<uint8_t*>(&reply), sizeof(reply));
    return false;
  }
  return rateLimiter_.allow(job.source);
}

// Answers as the responder: decrypts the message to learn which peer is calling, rejects replays,
// derives the keys, installs the keypair and replies. An unknown or stopped peer gets no answer.
void DeviceImpl::handleInitiation(const HandshakeJob& job, bool underLoad) {
  if (!admitHandshake(job, underLoad)) return;
  auto message = readMessage<InitiationMessage>(job.message.data());
  StaticIdentity self = identity();
  auto consumed = consumeInitiation(self, message);
  secureZero(self);
  if (!consumed) return;
  auto peer = findPeer(consumed->remoteStatic);
  if (!peer || !peer->running.load()) return;

  Key presharedKey;
  {
    // Read before the handshake lock: the configuration lock always comes first.
    std::shared_lock config(configMutex_);
    presharedKey = peer->presharedKey;
  }
  ResponseMessage response;
  std::shared_ptr<Keypair> keypair;
  {
    std::lock_guard lock(peer->handshakeMutex);
    // The timestamp is big-endian, so memcmp orders it by time, and an equal one is refused as
    // well. The stored values change only once createResponse has succeeded, so a failed attempt
    // does not hold back the next.
    auto now = clock_.now();
    // A replayed initiation carries an old timestamp; a flood carries too many.
    if (std::memcmp(consumed->timestamp.data(), peer->lastTimestamp.data(), 12) <= 0 ||
        now - peer->lastInitiationConsumed < kInitiationMinInterval) {
      secureZero(presharedKey);
      return;
    }
    // The peer's own handshake gives way to this one; its index has to leave the table before
    // handshake.zero() below forgets it.
    if (peer->handshake.stage != HandshakeState::Stage::Zeroed) unregisterIndex(peer->handshake.localIndex);
    keypair = std::make_shared<Keypair>();
    uint32_t index = registerIndex(peer, keypair);
    TransportKeys keys;
    bool ok = createResponse(peer->publicKey, presharedKey, index, consumed->state, response, keys);
    secureZero(presharedKey);
    if (!ok) {
      unregisterIndex(index);
      consumed->state.zero();
      return;
    }
    peer->lastTimestamp = consumed->timestamp;
    peer->lastInitiationConsumed = now;
    peer->lastSentHandshake = now;
    peer->handshake.zero();
    consumed->state.zero();
    keypair->sendKey = keys.sendKey;
    keypair->receiveKey = keys.receiveKey;
    secureZero(keys);
    keypair->created = now;
    keypair->initiator = false;
    // In WireGuard the responder sends on a new session only after the initiator's first packet on
    // it; this marks the keypair as waiting for that.
    keypair->awaitingConfirmation.store(true);
    keypair->localIndex = index;
    keypair->remoteIndex = readLe32(message.sender);
    peer->installKeypair(keypair);
  }
  noteHandshakeReceived(*peer, job);
  peer->cookies.addMacs(MutableBytes(reinterpret_cast<uint8_t*>(&response), sizeof(response)));
  peer->timersAnyAuthenticatedPacketTraversal();
  peer->timersAnyAuthenticatedPacketSent();
  if (send(job.source, reinterpret_cast<uint8_t*>(&response), sizeof(response)))
    peer->txBytes.fetch_add(sizeof(response), std::memory_order_relaxed);
  log(Logger::Level::Verbose, peer->logName() + " - answered handshake initiation from " + job.source.toString());
}

// Completes a handshake this device started. An index whose entry already has a keypair names an
// established session, so a repeated response is dropped at the lookup.
void DeviceImpl::handleResponse(const HandshakeJob& job, bool underLoad) {
  if (!admitHandshake(job, underLoad)) return;
  auto message = readMessage<ResponseMessage>(job.message.data());
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard lock(indexMutex_);
    auto it = indices_.find(readLe32(message.receiver));
    if (it == indices_.end() || it->second.keypair) return;
    peer = it->second.peer;
  }
  if (!peer->running.load()) return;
  StaticIdentity self = identity();
  Key presharedKey;
  {
    std::shared_lock config(configMutex_);
    presharedKey = peer->presharedKey;
  }
  {
    std::lock_guard lock(peer->handshakeMutex);
    // The lookup and this lock are separate steps, and a newer handshake may have replaced the old
    // one in between; comparing the index again catches that.
    if (peer->handshake.localIndex != readLe32(message.receiver)) return;
    TransportKeys keys;
    bool ok = consumeResponse(self, presharedKey, message, peer->handshake, keys);
    secureZero(self);
    secureZero(presharedKey);
    if (!ok) return;
    auto keypair = std::make_shared<Keypair>();
    keypair->sendKey = keys.sendKey;
    keypair->receiveKey = keys.receiveKey;
    secureZero(keys);
    keypair->created = clock_.now();
    keypair->initiator = true;
    keypair->localIndex = peer->handshake.localIndex;
    keypair->remoteIndex = readLe32(message.sender);
    {
      // The handshake's index now names the session.
      std::lock_guard index(indexMutex_);
      auto it = indices_.find(keypair->localIndex);
      if (it != indices_.end()) it->second.keypair = keypair;
    }
    peer->handshake.zero();
    peer->installKeypair(keypair);
  }
  noteHandshakeReceived(*peer, job);
  peer->timersHandshakeComplete();
  log(Logger::Level::Verbose, peer->logName() + " - handshake complete with " + job.source.toString());
  // The first packet on the new session confirms it to the responder.
  peer->sendKeepalive();
}

// Runs once the handshake's keys have been accepted, so the endpoint follows an authenticated
// sender to a new address.
void DeviceImpl::noteHandshakeReceived(Peer& peer, const HandshakeJob& job) {
  peer.rxBytes.fetch_add(job.length, std::memory_order_relaxed);
  peer.setEndpoint(job.source);
  peer.timersAnyAuthenticatedPacketTraversal();
  peer.timersAnyAuthenticatedPacketReceived();
  peer.timersSessionDerived();
}

// Takes entries with or without a keypair: a reply to our own response names an index that
// handleInitiation registered together with its keypair.
void DeviceImpl::handleCookieReply(const HandshakeJob& job) {
  auto reply = readMessage<CookieReplyMessage>(job.message.data());
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard lock(indexMutex_);
    auto it = indices_.find(readLe32(reply.receiver));
    if (it == indices_.end()) return;
    peer = it->second.peer;
  }
  peer->cookies.consumeReply(reply);
}

// ---- timers ----

void DeviceImpl::timerLoop() {
  // Lives outside the lambda so that its storage is reused between passes. The clear() at the end
  // of a pass drops the references, so a removed peer is not kept alive while the thread sleeps.
  std::vector<std::shared_ptr<Peer>> peers;
  timers_.run([&](Clock::time_point now) {
    {
      // Copied out: the timers' actions send handshakes, which take the configuration lock.
      std::shared_lock lock(configMutex_);
      peers = peerOrder_;
    }
    Clock::time_point next = Clock::time_point::max();
    for (auto& peer : peers) {
      if (!peer->running.load()) continue;
      peer->runTimers(now);
      next = std::min(next, peer->nextDeadline());
    }
    peers.clear();
    return next;
  });
}

int DeviceImpl::mtu() const {
  // The MTU may be changed with `ip link` at any time; padding follows it within a second. It is
  // read here, by whoever pads next, so that no thread wakes for it while the tunnel is idle.
  Clock::rep now = Clock::now().time_since_epoch().count();
  // With a last reading at 5.0 s, a call at 5.4 s returns the stored value. At 6.0 s one thread
  // wins the exchange and reads the MTU, while a thread that loses it uses the stored value.
  Clock::rep readAt = mtuReadAt_.load(std::memory_order_relaxed);
  if (now - readAt >= std::chrono::nanoseconds(1s).count() &&
      mtuReadAt_.compare_exchange_strong(readAt, now, std::memory_order_relaxed))
    mtu_.store(tun_->Mtu(), std::memory_order_relaxed);
  return mtu_.load(std::memory_order_relaxed);
}

// ---- life cycle ----

Status DeviceImpl::startThreads() {
  // Reset before the threads that read them exist. Each later step runs only if the earlier ones
  // succeeded; on failure stopThreads ends what did start, and the first error is returned.
  stopping_.store(false);
  timers_.start();
  Status started = dataPath_->start();
  if (started) started = util::StartThread(threads_, "the handshake thread", [this] { handshakeLoop(); });
  if (started) started = util::StartThread(threads_, "the timer thread", [this] { timerLoop(); });
  if (!started) stopThreads();
  return started;
}

void DeviceImpl::stopThreads() {
  {
    // Under the queue's lock: set between the handshake thread's check and its wait, the flag
    // and its notification would be missed, and the join below would wait for ever.
    std::lock_guard lock(handshakeQueueMutex_);
    stopping_.store(true);
  }
  // Every thread is told to stop before the first join, which would otherwise wait for one that
  // nobody has woken.
  handshakeQueueWait_.notify_all();
  timers_.stop();
  dataPath_->stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  std::lock_guard lock(handshakeQueueMutex_);
  // Jobs left from this run must not be handled after the next up().
  handshakeQueue_.clear();
}

// Calling it while already up succeeds without effect. The sockets are opened first, so a port
// already taken fails before any peer is marked running or a thread started.
Status DeviceImpl::up() {
  std::lock_guard state(stateMutex_);
  if (closed_.load()) return std::unexpected(Error("device is closed"));
  if (up_.load()) return {};
  {
    std::unique_lock config(configMutex_);
    int error = 0;
    auto bind = UdpBind::open(listenPort_, fwmark_, error);
    if (!bind) return std::unexpected(bind.error());
    std::unique_lock lock(bindMutex_);
    bind_ = *bind;
    log(Logger::Level::Verbose, "UDP bound to port " + std::to_string(bind_->port) + (bind_->gso ? " with GSO" : "") +
                                    (tun_->vnetHeader() ? ", TUN offloads on" : ""));
  }
  up_.store(true);
  // Copied so that the keepalives further down are sent without configMutex_ held.
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock config(configMutex_);
    for (auto& [key, peer] : peers_) {
      peer->running.store(true);
      peers.push_back(peer);
    }
  }
  if (auto started = startThreads(); !started) {
    up_.store(false);
    releasePeersAndBind();
    return started;
  }
  for (auto& peer : peers)
    if (peer->persistentKeepalive.load() > 0) peer->sendKeepalive();
  return {};
}

Status DeviceImpl::down() {
  std::lock_guard state(stateMutex_);
  if (!up_.exchange(false)) return {};
  stopThreads();
  releasePeersAndBind();
  return {};
}

// A shared lock is enough, since the peers' own state changes but not the map. Resetting bind_
// drops only the device's reference; a sender still holding a copy keeps the sockets open until it
// is done.
void DeviceImpl::releasePeersAndBind() {
  {
    std::shared_lock config(configMutex_);
    for (auto& [key, peer] : peers_) {
      peer->running.store(false);
      peer->timersStop();
      peer->flushStaged();
      peer->zeroKeys();
    }
  }
  std::unique_lock lock(bindMutex_);
  bind_.reset();
}

// down() takes stateMutex_ itself, so it has to run before the lock here. Two callers may both
// pass the first check; the exchange lets just one wipe the keys and close the TUN device.
void DeviceImpl::close() {
  if (closed_.load()) return;
  (void)down();
  std::lock_guard state(stateMutex_);
  if (closed_.exchange(true)) return;
  {
    std::unique_lock config(configMutex_);
    removeAllPeersLocked();
    secureZero(identity_);
  }
  (void)tun_->Close();
}

// ---- public face ----

Result<std::shared_ptr<Device>> Device::Create(std::shared_ptr<Tun> tun, Logger logger) {
  // The data path needs the descriptor that TunPort adds. A null tun fails the cast too and gets
  // the same error.
  auto device = std::dynamic_pointer_cast<TunPort>(tun);
  if (!device) return std::unexpected(Error("not a TUN device made by CreateTun"));
  try {
    return std::shared_ptr<Device>(new Device(std::make_unique<DeviceImpl>(std::move(device), std::move(logger))));
  } catch (const std::system_error& error) {
    // The data path's threads and event descriptor are made with the device.
    return fail(Error("cannot start the engine: " + errnoText(error.code().value()), error.code().value()));
  }
}

Device::Device(std::unique_ptr<DeviceImpl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying impl_ needs the complete DeviceImpl, which the public header
// only declares.
Device::~Device() = default;
Status Device::Up() { return impl_->up(); }
Status Device::Down() { return impl_->down(); }
void Device::Close() { impl_->close(); }
// The connection owns its socket, so the by-value parameter keeps the descriptor open until
// serveUapi returns.
void Device::ServeUapi(UapiConnection connection) { impl_->serveUapi(connection.fd()); }
const std::string& Device::Name() const { return impl_->name(); }

}  // namespace quorvel::engine
