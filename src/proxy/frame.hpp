#pragma once
// WebSocket framing (RFC 6455 section 5) as pure functions over bytes, for both ends of the
// relay's connections. No extension is ever negotiated, so reserved bits are always an error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace quorvel::proxy::frame {

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

constexpr std::size_t kMaxHeaderSize = 14;
constexpr std::size_t kMaxControlPayload = 125;

enum class CloseCode : std::uint16_t { Normal = 1000, ProtocolError = 1002 };

using Mask = std::array<std::uint8_t, 4>;

struct Header {
  bool fin = false;
  Opcode opcode = Opcode::Continuation;
  bool masked = false;
  Mask mask{};
  std::uint64_t payloadLength = 0;
  std::size_t size = 0;  // bytes taken by the header itself
};

enum class HeaderStatus { Complete, Incomplete, Invalid };

struct ParsedHeader {
  HeaderStatus status = HeaderStatus::Incomplete;
  Header header;
  std::string_view problem;  // why an Invalid header is invalid
};

// Reads a frame header from the start of `bytes`.
ParsedHeader parseHeader(std::span<const std::uint8_t> bytes);

// Writes a final frame's header for `payloadLength` bytes into `out`, masked when `mask` is given,
// and gives the header's size.
std::size_t encodeHeader(std::span<std::uint8_t, kMaxHeaderSize> out, Opcode opcode,
                         std::uint64_t payloadLength, const Mask* mask = nullptr);

// XORs `payload` with the mask; `offset` is the payload's position within its frame.
void applyMask(std::span<std::uint8_t> payload, const Mask& mask, std::uint64_t offset);

// The payload of a close frame carrying `code` and no reason.
std::array<std::uint8_t, 2> closePayload(CloseCode code);

// Splits a stream of received bytes into events. Data frames (text, binary, continuation) come out
// as chunks of at most `maxChunk` payload bytes, unmasked; a chunk is given only once it is
// complete, so a frame of up to `maxChunk` bytes always comes out whole however TCP cut it.
class Reader {
 public:
  enum class Role { Server, Client };  // a server requires masked frames, a client unmasked ones

  struct Event {
    enum class Kind { NeedMore, Data, Ping, Pong, Close, Invalid } kind = Kind::NeedMore;
    std::span<std::uint8_t> payload;  // Data, Ping, Pong, Close
    std::string_view problem;         // Invalid
  };

  Reader(Role role, std::size_t capacity, std::size_t maxChunk);

  // Where the next bytes from the socket go; never empty.
  std::span<std::uint8_t> freeSpace();
  void commit(std::size_t received);

  // The next event from the bytes received so far. The payload stays valid until the next call
  // of freeSpace. After Invalid the stream cannot be read further.
  Event next();

 private:
  Event startFrame();
  Event continueData();
  Event invalid(std::string_view problem);

  Role role_;
  std::size_t capacity_;
  std::size_t maxChunk_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool inFrame_ = false;    // inside a data frame's payload
  bool inMessage_ = false;  // a fragmented message awaits its continuation frames
  bool failed_ = false;
  Mask mask_{};
  bool masked_ = false;
  std::uint64_t remaining_ = 0;  // payload bytes of the current data frame not yet given out
  std::uint64_t offset_ = 0;     // payload bytes of the current data frame given out so far
};

}  // namespace quorvel::proxy::frame
