/*
 * Turns raw bytes into WebSocket frames and back. parseHeader decodes a header without consuming
 * it and encodeHeader writes one, while Reader runs parseHeader over a buffer that its caller
 * fills through freeSpace and commit and drains with next. Between calls begin_ and end_ bound the
 * unread bytes, and inFrame_, remaining_ and offset_ remember how far a data frame has been given
 * out, so a frame larger than the buffer still passes through in chunks. Payloads are unmasked in
 * place and events point into that buffer.
 */
#include "proxy/frame.hpp"

#include <algorithm>
#include <cstring>

namespace quorvel::proxy::frame {

namespace {

bool isControl(Opcode opcode) { return (static_cast<std::uint8_t>(opcode) & 0x8) != 0; }

bool isKnown(std::uint8_t opcode) {
  switch (static_cast<Opcode>(opcode)) {
    case Opcode::Continuation:
    case Opcode::Text:
    case Opcode::Binary:
    case Opcode::Close:
    case Opcode::Ping:
    case Opcode::Pong:
      return true;
  }
  return false;
}

ParsedHeader invalidHeader(std::string_view problem) {
  return {HeaderStatus::Invalid, {}, problem};
}

}  // namespace

ParsedHeader parseHeader(std::span<const std::uint8_t> bytes) {
  // A default ParsedHeader has the status Incomplete, so a bare {} here asks for more bytes.
  if (bytes.size() < 2) return {};
  const std::uint8_t first = bytes[0];
  const std::uint8_t second = bytes[1];
  if ((first & 0x70) != 0) return invalidHeader("reserved bits set");
  if (!isKnown(first & 0x0F)) return invalidHeader("unknown opcode");

  Header header;
  header.fin = (first & 0x80) != 0;
  header.opcode = static_cast<Opcode>(first & 0x0F);
  header.masked = (second & 0x80) != 0;
  const std::uint8_t shortLength = second & 0x7F;
  // The 7-bit length is the real one up to 125; 126 announces two more length bytes and 127 eight.
  // A masked frame with 126 here has a header of 2 + 2 + 4 = 8 bytes.
  const std::size_t lengthBytes = shortLength == 127 ? 8 : shortLength == 126 ? 2 : 0;
  header.size = 2 + lengthBytes + (header.masked ? 4 : 0);
  if (bytes.size() < header.size) return {};

  if (lengthBytes == 0) {
    header.payloadLength = shortLength;
  } else {
    for (std::size_t i = 0; i < lengthBytes; ++i) {
      // The length is big-endian: the bytes 0x01 0x2C give (1 << 8) | 0x2C = 300.
      header.payloadLength = (header.payloadLength << 8) | bytes[2 + i];
    }
    if (header.payloadLength >> 63) return invalidHeader("payload length out of range");
  }
  // These limits let Reader wait for a whole control frame, knowing that it fits in the buffer.
  if (isControl(header.opcode)) {
    if (!header.fin) return invalidHeader("fragmented control frame");
    if (header.payloadLength > kMaxControlPayload) return invalidHeader("control frame too long");
  }
  if (header.masked) std::memcpy(header.mask.data(), bytes.data() + 2 + lengthBytes, 4);
  return {HeaderStatus::Complete, header, {}};
}

// Writes the header only; with a mask, the caller still has to run applyMask over the payload. The
// longest form takes 2 + 8 + 4 = 14 bytes, just kMaxHeaderSize.
std::size_t encodeHeader(std::span<std::uint8_t, kMaxHeaderSize> out, Opcode opcode,
                         std::uint64_t payloadLength, const Mask* mask) {
  out[0] = 0x80 | static_cast<std::uint8_t>(opcode);
  const std::uint8_t maskBit = mask ? 0x80 : 0;
  std::size_t size = 2;
  if (payloadLength < 126) {
    out[1] = maskBit | static_cast<std::uint8_t>(payloadLength);
  } else if (payloadLength <= 0xFFFF) {
    // A length of 300 is written as 126, 0x01, 0x2C.
    out[1] = maskBit | 126;
    out[2] = static_cast<std::uint8_t>(payloadLength >> 8);
    out[3] = static_cast<std::uint8_t>(payloadLength);
    size = 4;
  } else {
    out[1] = maskBit | 127;
    for (std::size_t i = 0; i < 8; ++i) {
      out[2 + i] = static_cast<std::uint8_t>(payloadLength >> (8 * (7 - i)));
    }
    size = 10;
  }
  if (mask) {
    std::memcpy(out.data() + size, mask->data(), 4);
    size += 4;
  }
  return size;
}

void applyMask(std::span<std::uint8_t> payload, const Mask& mask, std::uint64_t offset) {
  // Rotate the key so that it starts at this payload's phase, then work eight bytes at a time.
  Mask key;
  // At offset 5 the key becomes mask[1], mask[2], mask[3], mask[0]. Without this, a chunk starting
  // off a multiple of four would be unmasked with the wrong bytes.
  for (std::size_t i = 0; i < 4; ++i) key[i] = mask[(offset + i) % 4];
  std::uint8_t wide[8];
  std::memcpy(wide, key.data(), 4);
  std::memcpy(wide + 4, key.data(), 4);
  std::uint64_t wideKey;
  // Key and payload words are both loaded with memcpy, so the host's byte order cancels out and
  // the payload may start at any alignment.
  std::memcpy(&wideKey, wide, 8);

  std::size_t i = 0;
  for (; i + 8 <= payload.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, payload.data() + i, 8);
    word ^= wideKey;
    std::memcpy(payload.data() + i, &word, 8);
  }
  // Here i is a multiple of eight, so i % 4 carries on in the right phase.
  for (; i < payload.size(); ++i) payload[i] ^= key[i % 4];
}

std::array<std::uint8_t, 2> closePayload(CloseCode code) {
  const auto value = static_cast<std::uint16_t>(code);
  // Network byte order: 1000 is 0x03E8 and goes out as 0x03, 0xE8.
  return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// A buffer too small for a header and a whole chunk would leave next asking for bytes that have no
// room, so a smaller capacity is raised. maxChunk must be at least 1, as continueData advances by
// chunks of that size.
Reader::Reader(Role role, std::size_t capacity, std::size_t maxChunk)
    : role_(role),
      // A control frame is only ever read whole, so the buffer must hold the longest one too.
      capacity_(std::max(capacity, std::max(maxChunk, kMaxControlPayload) + kMaxHeaderSize)),
      maxChunk_(maxChunk),
      buffer_(std::make_unique<std::uint8_t[]>(capacity_)) {}

// Call next until it gives NeedMore before coming here: the move overwrites payloads already
// handed out, and a drained buffer is sure to have room.
std::span<std::uint8_t> Reader::freeSpace() {
  // What is left is at most one incomplete frame header or chunk, so moving it is cheap.
  if (begin_ != 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return {buffer_.get() + end_, capacity_ - end_};
}

void Reader::commit(std::size_t received) { end_ = std::min(capacity_, end_ + received); }

Reader::Event Reader::next() {
  if (failed_) return {Event::Kind::Invalid, {}, "stream already failed"};
  for (;;) {
    // continueData clears inFrame_ with a frame's last chunk, so the next turn reads a header.
    Event event = inFrame_ ? continueData() : startFrame();
    // Empty data frames carry nothing to relay; skip them instead of sending empty datagrams.
    if (event.kind == Event::Kind::Data && event.payload.empty()) continue;
    return event;
  }
}

Reader::Event Reader::invalid(std::string_view problem) {
  failed_ = true;
  return {Event::Kind::Invalid, {}, problem};
}

Reader::Event Reader::startFrame() {
  const std::span<const std::uint8_t> available(buffer_.get() + begin_, end_ - begin_);
  const ParsedHeader parsed = parseHeader(available);
  // Nothing has been consumed yet, so the next call parses the same header again from begin_.
  if (parsed.status == HeaderStatus::Incomplete) return {};
  if (parsed.status == HeaderStatus::Invalid) return invalid(parsed.problem);
  const Header& header = parsed.header;
  if (role_ == Role::Server && !header.masked) return invalid("unmasked frame from client");
  if (role_ == Role::Client && header.masked) return invalid("masked frame from server");

  // A control frame may come between the fragments of a message, so this branch leaves inMessage_
  // alone.
  if (isControl(header.opcode)) {
    // Control frames are short; wait for the whole frame so it can be answered in one piece.
    if (available.size() < header.size + header.payloadLength) return {};
    std::span<std::uint8_t> payload(buffer_.get() + begin_ + header.size, header.payloadLength);
    if (header.masked) applyMask(payload, header.mask, 0);
    begin_ += header.size + header.payloadLength;
    switch (header.opcode) {
      case Opcode::Ping:
        return {Event::Kind::Ping, payload, {}};
      case Opcode::Pong:
        return {Event::Kind::Pong, payload, {}};
      default:
        // Only Close gets here. Its payload is empty or starts with a two-byte code, so a single
        // byte cannot be valid.
        if (payload.size() == 1) return invalid("close frame with a one-byte payload");
        return {Event::Kind::Close, payload, {}};
    }
  }

  if (header.opcode == Opcode::Continuation && !inMessage_) {
    return invalid("continuation frame outside a message");
  }
  if (header.opcode != Opcode::Continuation && inMessage_) {
    return invalid("new message inside a fragmented message");
  }
  // Text without fin, Continuation without fin, then Continuation with fin set this to true, true
  // and false.
  inMessage_ = !header.fin;
  begin_ += header.size;
  inFrame_ = true;
  masked_ = header.masked;
  mask_ = header.mask;
  remaining_ = header.payloadLength;
  offset_ = 0;
  return continueData();
}

Reader::Event Reader::continueData() {
  // With maxChunk_ at 1000, a frame of 2500 bytes comes out as 1000, 1000 and 500.
  const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, maxChunk_));
  // Returning before anything changes means each byte is unmasked just once, however often this is
  // called while waiting.
  if (end_ - begin_ < chunk) return {};
  std::span<std::uint8_t> payload(buffer_.get() + begin_, chunk);
  if (masked_) applyMask(payload, mask_, offset_);
  begin_ += chunk;
  offset_ += chunk;
  remaining_ -= chunk;
  if (remaining_ == 0) inFrame_ = false;
  return {Event::Kind::Data, payload, {}};
}

}  // namespace quorvel::proxy::frame
