#pragma once
// Wire formats of the four WireGuard messages. Every field is a byte array, so the structs have
// no padding and are read and written with memcpy; integers are little-endian.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvel::engine {

enum class MessageType : uint32_t { Initiation = 1, Response = 2, CookieReply = 3, Transport = 4 };

struct InitiationMessage {
  uint8_t type[4];
  uint8_t sender[4];
  uint8_t ephemeral[32];
  uint8_t encryptedStatic[32 + 16];
  uint8_t encryptedTimestamp[12 + 16];
  uint8_t mac1[16];
  uint8_t mac2[16];
};

struct ResponseMessage {
  uint8_t type[4];
  uint8_t sender[4];
  uint8_t receiver[4];
  uint8_t ephemeral[32];
  uint8_t encryptedNothing[16];
  uint8_t mac1[16];
  uint8_t mac2[16];
};

struct CookieReplyMessage {
  uint8_t type[4];
  uint8_t receiver[4];
  uint8_t nonce[24];
  uint8_t encryptedCookie[16 + 16];
};

struct TransportHeader {
  uint8_t type[4];
  uint8_t receiver[4];
  uint8_t counter[8];
};

static_assert(sizeof(InitiationMessage) == 148);
static_assert(sizeof(ResponseMessage) == 92);
static_assert(sizeof(CookieReplyMessage) == 64);
static_assert(sizeof(TransportHeader) == 16);

constexpr size_t kTransportOverhead = sizeof(TransportHeader) + 16;  // header + tag
constexpr size_t kKeepaliveSize = kTransportOverhead;

inline uint32_t readLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t readLe64(const uint8_t* p) { return uint64_t(readLe32(p)) | uint64_t(readLe32(p + 4)) << 32; }
inline void writeLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void writeLe64(uint8_t* p, uint64_t v) {
  writeLe32(p, static_cast<uint32_t>(v));
  writeLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

// The message type of a datagram, or 0 when it is none of ours (wrong size or reserved bytes set).
inline uint32_t classifyMessage(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t type = readLe32(data);
  switch (static_cast<MessageType>(type)) {
    case MessageType::Initiation: return size == sizeof(InitiationMessage) ? type : 0;
    case MessageType::Response: return size == sizeof(ResponseMessage) ? type : 0;
    case MessageType::CookieReply: return size == sizeof(CookieReplyMessage) ? type : 0;
    case MessageType::Transport: return size >= kTransportOverhead ? type : 0;
  }
  return 0;
}

template <class Message>
Message readMessage(const uint8_t* data) {
  Message message;
  std::memcpy(&message, data, sizeof(message));
  return message;
}

}  // namespace quorvel::engine
