#pragma once
// mac1/mac2 and cookie replies: the protocol's defence against handshake floods.

#include <mutex>
#include <optional>

#include "engine/detail/clock.hpp"
#include "engine/detail/crypto.hpp"
#include "engine/detail/messages.hpp"

namespace quorvel::engine {

// mac1 and mac2 sit at the end of initiations and responses.
constexpr size_t kMacsSize = 32;

// The receiving side: checks the MACs of handshakes addressed to us and makes cookie replies.
class CookieChecker {
 public:
  // Our static public key; zero until the device has a private key.
  void setPublicKey(const Key& publicKey);

  // message: a whole initiation or response. mac1 authenticates us as the addressee.
  bool checkMac1(Bytes message) const;
  // mac2 proves the sender got a cookie for `source` (its address and port as bytes) recently.
  bool checkMac2(Bytes message, Bytes source);
  // The reply to a handshake that failed the mac2 check under load.
  CookieReplyMessage createReply(Bytes message, uint32_t senderIndex, Bytes source);

 private:
  Mac cookieFor(Bytes source);

  mutable std::mutex mutex_;
  Key mac1Key_{};
  Key encryptionKey_{};
  Key secret_{};
  Clock::time_point secretCreated_{};
};

// The sending side, one per peer: adds the MACs to our handshakes and keeps the peer's cookie.
class CookieGenerator {
 public:
  void setPeerPublicKey(const Key& publicKey);
  // Writes mac1 (and mac2 when a fresh cookie is known) into the last 32 bytes of `message`.
  void addMacs(MutableBytes message);
  // Accepts a cookie reply that answers our last message; false when it does not decrypt.
  bool consumeReply(const CookieReplyMessage& reply);

 private:
  std::mutex mutex_;
  Key mac1Key_{};
  Key encryptionKey_{};
  Mac lastMac1_{};
  bool lastMac1Valid_ = false;
  Mac cookie_{};
  std::optional<Clock::time_point> cookieReceived_;
};

}  // namespace quorvel::engine
