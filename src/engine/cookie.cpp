/*
 * Writes and checks the two 16-byte MACs at the end of a handshake message, and carries a cookie
 * to the other side in an encrypted reply. The checker makes a cookie as a MAC of the source bytes
 * under a changing random secret, so it stores nothing per source. The generator keeps the mac1 it
 * last wrote, because a reply opens only with that MAC as additional data; the cookie inside then
 * keys mac2.
 */
#include "engine/detail/cookie.hpp"

#include <cstring>

namespace quorvel::engine {
namespace {

using namespace std::chrono_literals;
constexpr auto kCookieRefreshTime = 120s;
// A cookie is used a little less long than it lives on the other side.
constexpr auto kCookieUsableTime = kCookieRefreshTime - 5s;

Bytes label(const char (&text)[9]) { return Bytes(reinterpret_cast<const uint8_t*>(text), 8); }

Key labelledKey(const char (&text)[9], const Key& publicKey) { return blake2s({label(text), publicKey}); }

}  // namespace

void CookieChecker::setPublicKey(const Key& publicKey) {
  std::lock_guard lock(mutex_);
  mac1Key_ = labelledKey("mac1----", publicKey);
  encryptionKey_ = labelledKey("cookie--", publicKey);
}

bool CookieChecker::checkMac1(Bytes message) const {
  if (message.size() < kMacsSize) return false;
  Key key;
  {
    // Copied out so that the hashing runs without the lock.
    std::lock_guard lock(mutex_);
    key = mac1Key_;
  }
  size_t mac1Offset = message.size() - kMacsSize;
  Mac expected = blake2sMac(key, {message.first(mac1Offset)});
  return equalBytes(expected, message.subspan(mac1Offset, 16));
}

// The caller must hold mutex_, because this may replace the secret. A new secret is drawn on the
// first call and once the old one is older than 120 s, which changes the cookies of all sources
// together.
Mac CookieChecker::cookieFor(Bytes source) {
  auto now = Clock::now();
  if (secretCreated_ == Clock::time_point{} || now - secretCreated_ > kCookieRefreshTime) {
    randomBytes(secret_);
    secretCreated_ = now;
  }
  return blake2sMac(secret_, {source});
}

bool CookieChecker::checkMac2(Bytes message, Bytes source) {
  if (message.size() < kMacsSize) return false;
  Mac cookie;
  {
    std::lock_guard lock(mutex_);
    cookie = cookieFor(source);
  }
  // mac2 covers mac1 as well, so only the last 16 bytes are left out.
  size_t mac2Offset = message.size() - 16;
  Mac expected = blake2sMac(cookie, {message.first(mac2Offset)});
  return equalBytes(expected, message.subspan(mac2Offset, 16));
}

CookieReplyMessage CookieChecker::createReply(Bytes message, uint32_t senderIndex, Bytes source) {
  CookieReplyMessage reply{};
  writeLe32(reply.type, static_cast<uint32_t>(MessageType::CookieReply));
  writeLe32(reply.receiver, senderIndex);
  randomBytes(reply.nonce);
  std::lock_guard lock(mutex_);
  Mac cookie = cookieFor(source);
  Bytes mac1 = message.subspan(message.size() - kMacsSize, 16);
  xaeadSeal(encryptionKey_, reply.nonce, cookie, mac1, reply.encryptedCookie);
  return reply;
}

void CookieGenerator::setPeerPublicKey(const Key& publicKey) {
  std::lock_guard lock(mutex_);
  mac1Key_ = labelledKey("mac1----", publicKey);
  encryptionKey_ = labelledKey("cookie--", publicKey);
  // A reply to a MAC made for the former peer must no longer count, and neither must the cookie
  // that peer gave.
  lastMac1Valid_ = false;
  cookieReceived_.reset();
}

void CookieGenerator::addMacs(MutableBytes message) {
  std::lock_guard lock(mutex_);
  size_t mac1Offset = message.size() - kMacsSize;
  Mac mac1 = blake2sMac(mac1Key_, {message.first(mac1Offset)});
  std::memcpy(message.data() + mac1Offset, mac1.data(), 16);
  lastMac1_ = mac1;
  lastMac1Valid_ = true;
  // Stays all zero unless a cookie younger than 115 s is at hand.
  Mac mac2{};
  if (cookieReceived_ && Clock::now() - *cookieReceived_ < kCookieUsableTime)
    mac2 = blake2sMac(cookie_, {message.first(mac1Offset + 16)});
  std::memcpy(message.data() + mac1Offset + 16, mac2.data(), 16);
}

bool CookieGenerator::consumeReply(const CookieReplyMessage& reply) {
  std::lock_guard lock(mutex_);
  if (!lastMac1Valid_) return false;
  // Opened into a local, so a failed reply leaves the old cookie in place.
  Mac cookie;
  if (!xaeadOpen(encryptionKey_, reply.nonce, reply.encryptedCookie, lastMac1_, cookie.data())) return false;
  cookie_ = cookie;
  cookieReceived_ = Clock::now();
  // One reply for each mac1: a second is refused until addMacs runs again.
  lastMac1Valid_ = false;
  return true;
}

}  // namespace quorvel::engine
