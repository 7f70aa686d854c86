/*
 * Keeps the session with one peer alive: it queues outgoing packets, rotates keypairs and starts
 * handshakes. sendStaged encrypts the queue under the current keypair or, without a usable one,
 * asks for a handshake and leaves the packets queued. The timers... methods just arm or clear
 * timers and update related state, while runTimers acts on those that are due. Endpoint, keypairs,
 * handshake and queue each have their own mutex.
 */
#include "engine/detail/peer.hpp"

#include <algorithm>
#include <random>

#include "engine/detail/device_impl.hpp"
#include "engine/detail/uapi_protocol.hpp"

namespace quorvel::engine {
namespace {

// The result lies between 0 and one below the maximum, in milliseconds. It keeps two peers from
// retrying in step; a generator per thread needs no lock.
Clock::duration jitter() {
  thread_local std::minstd_rand random(std::random_device{}());
  return std::chrono::milliseconds(random() % kRekeyTimeoutJitterMax.count());
}

int64_t wallClockNanos() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

Peer::Peer(DeviceImpl& owner, const Key& key)
    : device(owner),
      publicKey(key),
      retransmitHandshakeTimer(owner.timers()),
      sendKeepaliveTimer(owner.timers()),
      newHandshakeTimer(owner.timers()),
      zeroKeyMaterialTimer(owner.timers()),
      persistentKeepaliveTimer(owner.timers()) {
  cookies.setPeerPublicKey(key);
}

Peer::~Peer() {
  secureZero(presharedKey);
  secureZero(staticStatic);
  handshake.zero();
}

std::string Peer::logName() const {
  std::string hex;
  appendHexKey(hex, publicKey);
  return "peer(" + hex.substr(0, 8) + "…)";
}

Endpoint Peer::endpoint() const {
  std::lock_guard lock(endpointMutex_);
  return endpoint_;
}

void Peer::setEndpoint(const Endpoint& endpoint) {
  std::lock_guard lock(endpointMutex_);
  endpoint_ = endpoint;
}

std::shared_ptr<Keypair> Peer::currentKeypair() {
  std::lock_guard lock(keypairMutex_);
  return current_;
}

// An initiator's keypair becomes current at once, as the response has proved that the peer holds
// the keys. A responder's waits in next_ until confirmKeypair sees it used.
void Peer::installKeypair(const std::shared_ptr<Keypair>& keypair) {
  std::shared_ptr<Keypair> dropped[2];
  {
    std::lock_guard lock(keypairMutex_);
    if (keypair->initiator) {
      // An unconfirmed next_ is newer than current_, so it is the one kept as previous_. With
      // previous A, current B and next C, installing D leaves previous C and current D, and drops
      // A and B.
      if (next_) {
        dropped[0] = std::move(previous_);
        previous_ = std::move(next_);
        dropped[1] = std::move(current_);
      } else {
        dropped[0] = std::move(previous_);
        previous_ = std::move(current_);
      }
      current_ = keypair;
    } else {
      // current_ stays in place, so sending goes on under the old session until the new one is
      // confirmed.
      dropped[0] = std::move(next_);
      dropped[1] = std::move(previous_);
      next_ = keypair;
    }
  }
  // Runs after keypairMutex_ is released, so the device is not called with that lock held.
  for (auto& old : dropped)
    if (old) device.unregisterIndex(old->localIndex);
}

// Returns true just for the call that promotes the keypair.
bool Peer::confirmKeypair(Keypair* keypair) {
  // Checked without the lock: only a responder's fresh session waits for confirmation.
  if (!keypair->awaitingConfirmation.load(std::memory_order_acquire)) return false;
  std::shared_ptr<Keypair> dropped;
  {
    std::lock_guard lock(keypairMutex_);
    // Checked again under the lock, because another thread may have promoted or replaced the
    // keypair in the meantime.
    if (!next_ || next_.get() != keypair) return false;
    keypair->awaitingConfirmation.store(false, std::memory_order_release);
    dropped = std::move(previous_);
    previous_ = std::move(current_);
    current_ = std::move(next_);
  }
  if (dropped) device.unregisterIndex(dropped->localIndex);
  return true;
}

void Peer::zeroKeys() {
  std::shared_ptr<Keypair> dropped[3];
  {
    std::lock_guard lock(keypairMutex_);
    dropped[0] = std::move(current_);
    dropped[1] = std::move(previous_);
    dropped[2] = std::move(next_);
  }
  for (auto& old : dropped)
    if (old) device.unregisterIndex(old->localIndex);
  std::lock_guard lock(handshakeMutex);
  // An unfinished handshake has an index of its own, which must be unregistered before the wipe
  // erases it.
  if (handshake.stage != HandshakeState::Stage::Zeroed) device.unregisterIndex(handshake.localIndex);
  handshake.zero();
}

void Peer::expireKeypairs() {
  std::lock_guard lock(keypairMutex_);
  // Pushing the counters to the limit makes the sessions unusable for sending at once while
  // packets already on their way in can still be decrypted.
  if (current_) current_->sendCounter.store(kRejectAfterMessages);
  // Included because a later confirmation would make it current_ and so usable for sending.
  if (next_) next_->sendCounter.store(kRejectAfterMessages);
}

// ---- timers (the rules of section 6 of the paper, as wireguard-go names them) ----

void Peer::timersDataSent() {
  // A pending timer is left alone, so steady sending cannot postpone it; an authenticated packet
  // from the peer clears it.
  if (!newHandshakeTimer.pending()) newHandshakeTimer.set(device.now() + kKeepaliveTimeout + kRekeyTimeout + jitter());
}

// Data arriving while a keepalive is already due sets a flag, and runTimers then schedules one
// more.
void Peer::timersDataReceived() {
  if (!sendKeepaliveTimer.pending())
    sendKeepaliveTimer.set(device.now() + kKeepaliveTimeout);
  else
    needAnotherKeepalive.store(true, std::memory_order_relaxed);
}

void Peer::timersAnyAuthenticatedPacketSent() { sendKeepaliveTimer.clear(); }

void Peer::timersAnyAuthenticatedPacketReceived() { newHandshakeTimer.clear(); }

void Peer::timersHandshakeInitiated() { retransmitHandshakeTimer.set(device.now() + kRekeyTimeout + jitter()); }

void Peer::timersHandshakeComplete() {
  retransmitHandshakeTimer.clear();
  handshakeAttempts.store(0);
  sentLastMinuteHandshake.store(false);
  lastHandshakeNanos.store(wallClockNanos());
}

// Each new session pushes the wipe back, so it happens only after a long time without one.
void Peer::timersSessionDerived() { zeroKeyMaterialTimer.set(device.now() + 3 * kRejectAfterTime); }

void Peer::timersAnyAuthenticatedPacketTraversal() {
  uint16_t interval = persistentKeepalive.load(std::memory_order_relaxed);
  if (interval > 0) persistentKeepaliveTimer.set(device.now() + std::chrono::seconds(interval));
}

void Peer::timersStop() {
  retransmitHandshakeTimer.clear();
  sendKeepaliveTimer.clear();
  newHandshakeTimer.clear();
  zeroKeyMaterialTimer.clear();
  persistentKeepaliveTimer.clear();
}

void Peer::runTimers(Clock::time_point now) {
  if (retransmitHandshakeTimer.fire(now)) {
    // The first initiation leaves the count at 0 and each retry adds one before sending. With a
    // limit of 3, retries go out at counts 0 to 3, which makes 5 initiations in all, hence the + 2
    // in the message.
    if (handshakeAttempts.load() > kMaxHandshakeAttempts) {
      device.log(Logger::Level::Verbose, logName() + " - handshake did not complete after " +
                                             std::to_string(kMaxHandshakeAttempts + 2) + " attempts, giving up");
      // Gave up after REKEY_ATTEMPT_TIME: drop what waits and let the keys run out.
      sendKeepaliveTimer.clear();
      flushStaged();
      if (!zeroKeyMaterialTimer.pending()) zeroKeyMaterialTimer.set(now + 3 * kRejectAfterTime);
    } else {
      handshakeAttempts.fetch_add(1);
      sendHandshakeInitiation(true);
    }
  }
  if (sendKeepaliveTimer.fire(now)) {
    sendKeepalive();
    // Must follow sendKeepalive, because sending a packet clears this same timer.
    if (needAnotherKeepalive.exchange(false)) sendKeepaliveTimer.set(now + kKeepaliveTimeout);
  }
  if (newHandshakeTimer.fire(now)) sendHandshakeInitiation(false);
  if (zeroKeyMaterialTimer.fire(now)) {
    device.log(Logger::Level::Verbose, logName() + " - removing all keys, since no new ones were created");
    flushStaged();
    zeroKeys();
  }
  // The interval is read again, since it may have been set to 0 after the timer was armed.
  if (persistentKeepaliveTimer.fire(now) && persistentKeepalive.load() > 0) sendKeepalive();
}

Clock::time_point Peer::nextDeadline() const {
  return std::min({retransmitHandshakeTimer.due(), sendKeepaliveTimer.due(), newHandshakeTimer.due(),
                   zeroKeyMaterialTimer.due(), persistentKeepaliveTimer.due()});
}

// ---- staged packets ----

void Peer::stagePacket(const uint8_t* data, size_t length) {
  std::lock_guard lock(stagedMutex_);
  // A full queue gives up its oldest packet to make room for the new one.
  if (staged_.size() >= kMaxStagedPackets) staged_.pop_front();
  staged_.emplace_back(data, data + length);
}

void Peer::flushStaged() {
  std::lock_guard lock(stagedMutex_);
  staged_.clear();
}

bool Peer::hasStaged() {
  std::lock_guard lock(stagedMutex_);
  return !staged_.empty();
}

// An empty packet serves as the keepalive. If packets are already waiting, sending them does the
// same job.
void Peer::sendKeepalive() {
  {
    std::lock_guard lock(stagedMutex_);
    if (staged_.empty()) staged_.emplace_back();
  }
  sendStaged();
}

void Peer::sendStaged() {
  if (!device.isUp() || !running.load()) return;
  auto keypair = currentKeypair();
  if (!keypair || keypair->expiredForSending(device.now())) {
    sendHandshakeInitiation(false);
    return;
  }
  std::deque<std::vector<uint8_t>> packets;
  {
    std::lock_guard lock(stagedMutex_);
    // Taking the whole queue at once lets encryption and sending run without the lock, while new
    // packets can be staged.
    packets.swap(staged_);
  }
  std::vector<uint8_t> buffer;
  for (auto& packet : packets) {
    size_t padded = paddedLength(packet.size(), device.mtu());
    // Room for header, padded payload and tag; filling with zeros also provides the padding bytes.
    buffer.assign(sizeof(TransportHeader) + padded + kTagSize, 0);
    std::copy(packet.begin(), packet.end(), buffer.begin() + sizeof(TransportHeader));
    // The timers before the send: the answer may be back before this thread runs on, and its
    // timers must not be undone by ours.
    timersAnyAuthenticatedPacketTraversal();
    timersAnyAuthenticatedPacketSent();
    // A keepalive calls for no reply, so it must not start the wait for one.
    if (!packet.empty()) timersDataSent();
    if (!device.encryptAndSend(*this, *keypair, buffer.data(), packet.size(), buffer.size())) break;
  }
  keepKeyFreshSending(*keypair);
}

// ---- handshakes ----

void Peer::sendHandshakeInitiation(bool isRetry) {
  if (!device.isUp() || !running.load()) return;
  if (!isRetry) handshakeAttempts.store(0);
  Endpoint target = endpoint();
  if (!target.valid()) return;
  // The identity is read before the handshake lock: the configuration lock comes first.
  StaticIdentity self = device.identity();
  if (!self.present) return;
  InitiationMessage message;
  {
    std::lock_guard lock(handshakeMutex);
    // Limits initiations to one per kRekeyTimeout, whoever asks. lastSentHandshake is checked and
    // updated under the same lock, so two threads cannot both get through.
    if (device.now() - lastSentHandshake < kRekeyTimeout || !staticStaticValid) {
      secureZero(self);
      return;
    }
    // The new handshake overwrites the old one, whose index would otherwise stay registered.
    if (handshake.stage != HandshakeState::Stage::Zeroed) device.unregisterIndex(handshake.localIndex);
    uint32_t index = device.registerIndex(shared_from_this(), nullptr);
    bool created = createInitiation(self, publicKey, staticStatic, index, handshake, message);
    secureZero(self);
    if (!created) {
      // The previous handshake's index is already gone, so its state is wiped as well.
      device.unregisterIndex(index);
      handshake.zero();
      return;
    }
    lastSentHandshake = device.now();
  }
  // Comes last because the MACs cover the finished message.
  cookies.addMacs(MutableBytes(reinterpret_cast<uint8_t*>(&message), sizeof(message)));
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  timersHandshakeInitiated();  // before the send, so that a quick response stops the retry
  device.log(Logger::Level::Verbose, logName() + " - sending handshake initiation to " + target.toString());
  if (device.send(target, reinterpret_cast<uint8_t*>(&message), sizeof(message))) txBytes.fetch_add(sizeof(message));
}

// Either side renews after too many messages, but only the initiator does so by age, which keeps
// both from starting at the same moment.
void Peer::keepKeyFreshSending(const Keypair& keypair) {
  uint64_t sent = keypair.sendCounter.load(std::memory_order_relaxed);
  if (sent > kRekeyAfterMessages || (keypair.initiator && device.now() - keypair.created > kRekeyAfterTime))
    sendHandshakeInitiation(false);
}

// The flag stays set until timersHandshakeComplete clears it, so a stream of incoming packets does
// not ask for a handshake each time.
void Peer::keepKeyFreshReceiving(const Keypair& keypair) {
  if (sentLastMinuteHandshake.load(std::memory_order_relaxed)) return;
  if (keypair.initiator && device.now() - keypair.created > kRekeyOnReceiveAge) {
    sentLastMinuteHandshake.store(true);
    sendHandshakeInitiation(false);
  }
}

}  // namespace quorvel::engine
