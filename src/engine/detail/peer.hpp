#pragma once
// One WireGuard peer: its configuration, its handshake, its session keys and its timers.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/detail/constants.hpp"
#include "engine/detail/cookie.hpp"
#include "engine/detail/endpoint.hpp"
#include "engine/detail/noise.hpp"
#include "engine/detail/replay.hpp"
#include "engine/detail/timer_schedule.hpp"

namespace quorvel::engine {

class DeviceImpl;
class Peer;

// The keys of one session, either direction.
struct Keypair {
  Key sendKey{};
  Key receiveKey{};
  std::atomic<uint64_t> sendCounter{0};
  ReplayWindow replay;  // touched only by the in-order receive stage
  Clock::time_point created;
  bool initiator = false;
  std::atomic<bool> awaitingConfirmation{false};  // a responder's session not yet used by the initiator
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;

  ~Keypair() {
    secureZero(sendKey);
    secureZero(receiveKey);
  }
  bool expiredForSending(Clock::time_point now) const {
    return now - created >= kRejectAfterTime || sendCounter.load(std::memory_order_relaxed) >= kRejectAfterMessages;
  }
  bool expiredForReceiving(Clock::time_point now) const { return now - created >= kRejectAfterTime; }
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(DeviceImpl& device, const Key& publicKey);
  ~Peer();

  DeviceImpl& device;
  const Key publicKey;
  // "peer(0a1b2c3d…)": how the peer appears in the engine's log.
  std::string logName() const;
  CookieGenerator cookies;

  // Set under the device's configuration lock; read under it (data path, UAPI get).
  Key presharedKey{};
  std::atomic<uint16_t> persistentKeepalive{0};

  Endpoint endpoint() const;
  void setEndpoint(const Endpoint& endpoint);

  // Handshake state and what it needs (handshakeMutex).
  std::mutex handshakeMutex;
  HandshakeState handshake;
  Key staticStatic{};  // DH(our static, their static), recomputed when our key changes
  bool staticStaticValid = false;
  Timestamp lastTimestamp{};
  Clock::time_point lastInitiationConsumed{};
  Clock::time_point lastSentHandshake{};

  // Sessions (keypairMutex).
  std::shared_ptr<Keypair> currentKeypair();
  // Puts a fresh session in place as the protocol's key rotation says.
  void installKeypair(const std::shared_ptr<Keypair>& keypair);
  // The responder's new session becomes current once the initiator has used it. True when the
  // packet's keypair was that pending one.
  bool confirmKeypair(Keypair* keypair);
  // Drops all sessions and the handshake (key zeroing and peer removal).
  void zeroKeys();
  // Makes the current sessions unusable for sending (our private key changed).
  void expireKeypairs();

  // Statistics.
  std::atomic<uint64_t> txBytes{0};
  std::atomic<uint64_t> rxBytes{0};
  std::atomic<int64_t> lastHandshakeNanos{0};  // wall clock, 0 = never

  // Timers.
  Deadline retransmitHandshakeTimer, sendKeepaliveTimer, newHandshakeTimer, zeroKeyMaterialTimer, persistentKeepaliveTimer;
  std::atomic<int> handshakeAttempts{0};
  std::atomic<bool> needAnotherKeepalive{false};
  std::atomic<bool> sentLastMinuteHandshake{false};
  std::atomic<bool> running{false};
  void timersDataSent();
  void timersDataReceived();
  void timersAnyAuthenticatedPacketSent();
  void timersAnyAuthenticatedPacketReceived();
  void timersHandshakeInitiated();
  void timersHandshakeComplete();
  void timersSessionDerived();
  void timersAnyAuthenticatedPacketTraversal();
  void timersStop();
  // Runs the expired timers' actions; called by the timer thread.
  void runTimers(Clock::time_point now);
  // The earliest timer still set, Clock::time_point::max() for none.
  Clock::time_point nextDeadline() const;

  // Packets waiting for a session.
  void stagePacket(const uint8_t* data, size_t length);
  void flushStaged();
  bool hasStaged();
  // Encrypts and sends the staged packets when a session is usable; otherwise asks for one.
  void sendStaged();
  void sendKeepalive();
  void sendHandshakeInitiation(bool isRetry);
  // The initiator's freshness rules, checked on the send and receive paths.
  void keepKeyFreshSending(const Keypair& keypair);
  void keepKeyFreshReceiving(const Keypair& keypair);

 private:
  mutable std::mutex endpointMutex_;
  Endpoint endpoint_;

  std::mutex keypairMutex_;
  std::shared_ptr<Keypair> current_, previous_, next_;

  std::mutex stagedMutex_;
  std::deque<std::vector<uint8_t>> staged_;
};

}  // namespace quorvel::engine
