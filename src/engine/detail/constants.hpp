#pragma once
// The protocol's timing and volume limits (WireGuard paper, section 6).

#include <chrono>
#include <cstdint>

namespace quorvel::engine {

using namespace std::chrono_literals;

constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
constexpr auto kRekeyAfterTime = 120s;
constexpr auto kRejectAfterTime = 180s;
constexpr auto kRekeyAttemptTime = 90s;
constexpr auto kRekeyTimeout = 5s;
constexpr auto kRekeyTimeoutJitterMax = 334ms;
constexpr auto kKeepaliveTimeout = 10s;
constexpr int kMaxHandshakeAttempts = kRekeyAttemptTime / kRekeyTimeout;  // 18
// An initiator that receives on a key this old starts a fresh handshake before it expires.
constexpr auto kRekeyOnReceiveAge = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
// Initiations from one peer closer together than this are dropped (flood protection).
constexpr auto kInitiationMinInterval = 20ms;

constexpr size_t kMaxStagedPackets = 128;
constexpr size_t kHandshakeQueueSize = 1024;
// Deeper than this, the engine counts as under load and asks senders for cookies.
constexpr size_t kUnderLoadQueueDepth = kHandshakeQueueSize / 8;
constexpr auto kUnderLoadAfterTime = 1s;

}  // namespace quorvel::engine
