/*
 * Tests the WebSocket frame code from single headers up to long random streams. clientFrame
 * encodes and masks a payload, feed copies bytes into the reader's free space and commits them,
 * and next then hands out events until it reports NeedMore or Invalid. The reader keeps state
 * between calls: a partly received frame, an open fragmented message, and a refusal once the
 * protocol was broken. Data frames come out in chunks of at most 1600 bytes.
 */
#include "proxy/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace quorvel::proxy::frame {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = Reader::Event::Kind;

// Four different bytes, so unmasking from a wrong offset gives a wrong result.
const Mask kMask{0x11, 0x22, 0x33, 0x44};

// A final, masked client frame carrying `payload`.
Bytes clientFrame(Opcode opcode, const Bytes& payload, bool fin = true) {
  std::array<std::uint8_t, kMaxHeaderSize> header{};
  // The buffer has room for the largest header; the returned size says how much of it was used,
  // and just that part goes into the frame.
  const std::size_t size = encodeHeader(header, opcode, payload.size(), &kMask);
  // encodeHeader sets the final bit, the top bit of the first byte. Clearing it turns the frame
  // into a fragment with more to follow.
  if (!fin) header[0] &= 0x7F;
  Bytes frame(header.begin(), header.begin() + size);
  Bytes masked = payload;
  applyMask(masked, kMask, 0);
  frame.insert(frame.end(), masked.begin(), masked.end());
  return frame;
}

// The values repeat only after 256 bytes, and 1600 is no multiple of 256, so a chunk that is
// swapped, shifted or repeated shows up in a comparison.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

// The bytes must fit into the free space in one go. The helper returns void because ASSERT_LE
// needs that, and a failure leaves just this helper, not the test.
void feed(Reader& reader, const Bytes& bytes) {
  auto space = reader.freeSpace();
  ASSERT_LE(bytes.size(), space.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  reader.commit(bytes.size());
}

// Copies the payload, so it can be compared or kept while the reader goes on.
Bytes payloadOf(const Reader::Event& event) { return Bytes(event.payload.begin(), event.payload.end()); }

TEST(FrameHeader, LengthEncodingsRoundTrip) {
  // The lengths sit at the edges of the three encodings: up to 125 in the second byte, 126 to
  // 65535 in two more bytes, and above that in eight. With the 4-byte mask the headers take 6, 8
  // or 14 bytes.
  for (std::uint64_t length : {0ull, 125ull, 126ull, 1600ull, 65535ull, 65536ull, 1ull << 40}) {
    std::array<std::uint8_t, kMaxHeaderSize> header{};
    const std::size_t size = encodeHeader(header, Opcode::Binary, length, &kMask);
    const auto parsed = parseHeader(std::span(header).first(size));
    ASSERT_EQ(parsed.status, HeaderStatus::Complete) << length;
    EXPECT_EQ(parsed.header.payloadLength, length);
    EXPECT_EQ(parsed.header.size, size);
    EXPECT_TRUE(parsed.header.fin);
    EXPECT_TRUE(parsed.header.masked);
    EXPECT_EQ(parsed.header.mask, kMask);
    // A header that is one byte short is not an error; it merely has to wait for more input.
    EXPECT_EQ(parseHeader(std::span(header).first(size - 1)).status, HeaderStatus::Incomplete);
  }
}

TEST(FrameHeader, ServerTextFrameForADatagram) {
  std::array<std::uint8_t, kMaxHeaderSize> header{};
  ASSERT_EQ(encodeHeader(header, Opcode::Text, 92), 2u);
  EXPECT_EQ(header[0], 0x81);  // final fragment, text
  EXPECT_EQ(header[1], 92);    // unmasked
  // 1600 no longer fits the 7-bit length, so 126 announces a 16-bit one, high byte first: 0x06
  // 0x40.
  ASSERT_EQ(encodeHeader(header, Opcode::Text, 1600), 4u);
  EXPECT_EQ(header[1], 126);
  EXPECT_EQ((header[2] << 8) | header[3], 1600);
}

TEST(FrameHeader, RejectsWhatNoExtensionAllows) {
  // Every entry is a masked header with one thing wrong. 0xC2 is 0x82 plus a reserved bit, 0x09 is
  // a ping without the final bit, and 0xFE is the mask bit plus 126, followed by a 16-bit length
  // just over the 125 allowed for control frames.
  const struct {
    Bytes bytes;
    std::string_view why;
  } cases[] = {
      {{0xC2, 0x80, 0, 0, 0, 0}, "reserved bit"},
      {{0x83, 0x80, 0, 0, 0, 0}, "unknown opcode"},
      {{0x09, 0x80, 0, 0, 0, 0}, "fragmented ping"},
      {{0x89, 0xFE, 0x00, 0x7E, 0, 0, 0, 0}, "126-byte ping"},
      {{0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "length with the top bit set"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseHeader(c.bytes).status, HeaderStatus::Invalid) << c.why;
  }
}

TEST(FrameMask, UnmasksFromAnyOffset) {
  const Bytes original = pattern(37);
  Bytes masked = original;
  // Masking is an XOR, so applying it a second time restores the original.
  applyMask(masked, kMask, 0);
  // Unmask in three uneven pieces, as chunks of a long frame are.
  applyMask(std::span(masked).first(5), kMask, 0);
  // The last argument is the position within the payload, which picks the mask byte: offset 5
  // starts at byte 5 % 4 = 1, offset 24 at byte 0 again.
  applyMask(std::span(masked).subspan(5, 19), kMask, 5);
  applyMask(std::span(masked).subspan(24), kMask, 24);
  EXPECT_EQ(masked, original);
}

TEST(FrameReader, FrameBecomesOneChunk) {
  Reader reader(Reader::Role::Server, 16384, 1600);
  const Bytes payload = pattern(148);
  feed(reader, clientFrame(Opcode::Binary, payload));
  const auto event = reader.next();
  ASSERT_EQ(event.kind, Kind::Data);
  EXPECT_EQ(payloadOf(event), payload);
  // Once the frame is handed out, nothing may be left over.
  EXPECT_EQ(reader.next().kind, Kind::NeedMore);
}

TEST(FrameReader, LongFrameIsCutEvery1600Bytes) {
  Reader reader(Reader::Role::Server, 16384, 1600);
  // 3000 bytes come out as 1600 and then 1400.
  const Bytes payload = pattern(3000);
  feed(reader, clientFrame(Opcode::Binary, payload));
  const auto first = reader.next();
  ASSERT_EQ(first.kind, Kind::Data);
  EXPECT_EQ(payloadOf(first), Bytes(payload.begin(), payload.begin() + 1600));
  const auto second = reader.next();
  ASSERT_EQ(second.kind, Kind::Data);
  EXPECT_EQ(payloadOf(second), Bytes(payload.begin() + 1600, payload.end()));
}

// TCP may cut a frame anywhere; the datagram must still come out whole, never as two pieces.
TEST(FrameReader, FrameArrivingInPiecesStaysWhole) {
  const Bytes payload = pattern(1420);
  const Bytes frame = clientFrame(Opcode::Text, payload);
  // The frame is 8 + 1420 = 1428 bytes. The cuts fall after the first byte, inside the 16-bit
  // length, right after the header, in the middle of the payload, and three bytes before the end.
  for (std::size_t cut : {1u, 3u, 8u, 700u, 1425u}) {
    // 1614 is one full chunk of 1600 plus the largest header of 14 bytes.
    Reader reader(Reader::Role::Server, 1614, 1600);
    feed(reader, Bytes(frame.begin(), frame.begin() + cut));
    EXPECT_EQ(reader.next().kind, Kind::NeedMore) << cut;
    feed(reader, Bytes(frame.begin() + cut, frame.end()));
    const auto event = reader.next();
    ASSERT_EQ(event.kind, Kind::Data) << cut;
    EXPECT_EQ(payloadOf(event), payload) << cut;
  }
}

TEST(FrameReader, FragmentedMessageCarriesEveryFrame) {
  Reader reader(Reader::Role::Server, 16384, 1600);
  // Left without the final bit, this frame opens a message that the continuation below finishes.
  // The two fragments are not joined: they come out as separate events of 10 and 20 bytes, with
  // the ping between them.
  feed(reader, clientFrame(Opcode::Binary, pattern(10), false));
  feed(reader, clientFrame(Opcode::Ping, {'p'}));  // control frames may come between fragments
  feed(reader, clientFrame(Opcode::Continuation, pattern(20)));
  EXPECT_EQ(reader.next().payload.size(), 10u);
  const auto ping = reader.next();
  ASSERT_EQ(ping.kind, Kind::Ping);
  EXPECT_EQ(payloadOf(ping), Bytes{'p'});
  EXPECT_EQ(reader.next().payload.size(), 20u);
}

TEST(FrameReader, ControlFramesComeOutWhole) {
  Reader reader(Reader::Role::Server, 16384, 1600);
  feed(reader, clientFrame(Opcode::Pong, pattern(3)));
  // A close payload starts with a two-byte status code, high byte first: 0x03E8 is 1000.
  feed(reader, clientFrame(Opcode::Close, {0x03, 0xE8}));
  EXPECT_EQ(reader.next().kind, Kind::Pong);
  const auto close = reader.next();
  ASSERT_EQ(close.kind, Kind::Close);
  EXPECT_EQ(payloadOf(close), (Bytes{0x03, 0xE8}));
}

TEST(FrameReader, ProtocolViolationsStopTheStream) {
  // The frames are well formed one by one except the close, whose single byte cannot hold a
  // two-byte status code. The others are wrong because of the reader's role or of what came before
  // them.
  const struct {
    Bytes bytes;
    std::string_view why;
  } cases[] = {
      {{0x82, 0x03, 'a', 'b', 'c'}, "unmasked frame"},
      {clientFrame(Opcode::Continuation, pattern(4)), "continuation without a message"},
      {[] {
         // The first fragment leaves its message open, so the Text frame behind it is illegal
         // where a Continuation would be fine.
         Bytes b = clientFrame(Opcode::Binary, pattern(4), false);
         Bytes next = clientFrame(Opcode::Text, pattern(4));
         b.insert(b.end(), next.begin(), next.end());
         return b;
       }(),
       "new message inside a fragmented one"},
      {clientFrame(Opcode::Close, {0x03}), "one-byte close payload"},
  };
  for (const auto& c : cases) {
    Reader reader(Reader::Role::Server, 16384, 1600);
    feed(reader, c.bytes);
    // The fragment that opens the message is valid and yields Data first, so the loop below skips
    // such events to reach the violation.
    Reader::Event event = reader.next();
    while (event.kind == Kind::Data) event = reader.next();
    EXPECT_EQ(event.kind, Kind::Invalid) << c.why;
    // The refusal is permanent: asking again gives Invalid, not the bytes that follow.
    EXPECT_EQ(reader.next().kind, Kind::Invalid) << c.why;
  }
}

TEST(FrameReader, ClientRoleTakesUnmaskedFrames) {
  Reader reader(Reader::Role::Client, 16384, 1600);
  feed(reader, {0x81, 0x02, 'h', 'i'});
  EXPECT_EQ(payloadOf(reader.next()), (Bytes{'h', 'i'}));
  // The mask rule is reversed for a client: a masked frame from the server is a violation.
  feed(reader, clientFrame(Opcode::Binary, pattern(2)));
  EXPECT_EQ(reader.next().kind, Kind::Invalid);
}

}  // namespace
}  // namespace quorvel::proxy::frame

namespace quorvel::proxy::frame {
namespace {

// Many frames of random sizes, cut at random places as TCP might deliver them: every frame comes
// out as its payload in 1600-byte pieces, in order, whatever the cuts.
TEST(FrameReader, RandomFramesSurviveRandomCuts) {
  // The fixed seed makes each run use the same sizes and cuts, so a failure can be repeated.
  std::mt19937 random(7);
  Bytes stream;
  std::vector<Bytes> expected;  // the chunks the reader must give, in order
  for (int i = 0; i < 300; ++i) {
    const std::size_t size = random() % 4000;
    // Payloads reach up to 3999 + 299 = 4298 bytes, which gives chunks of 1600, 1600 and 1098. An
    // empty payload would add no expected chunk.
    const Bytes payload = pattern(size + i);
    const Bytes frame = clientFrame(i % 2 ? Opcode::Text : Opcode::Binary, payload);
    stream.insert(stream.end(), frame.begin(), frame.end());
    for (std::size_t at = 0; at < payload.size(); at += 1600) {
      expected.emplace_back(payload.begin() + at,
                            payload.begin() + std::min(payload.size(), at + 1600));
    }
  }

  Reader reader(Reader::Role::Server, 2000, 1600);
  std::vector<Bytes> got;
  std::size_t fed = 0;
  while (fed < stream.size()) {
    auto space = reader.freeSpace();
    // The size is bounded by the reader's room, by what is left of the stream, and by a random cut
    // of 1 to 3000 bytes.
    const std::size_t size = std::min({space.size(), stream.size() - fed, std::size_t(1 + random() % 3000)});
    std::memcpy(space.data(), stream.data() + fed, size);
    reader.commit(size);
    fed += size;
    // Draining before the next round makes room again; with no free space, size would be 0 and fed
    // would never grow.
    for (auto event = reader.next(); event.kind != Kind::NeedMore; event = reader.next()) {
      // The assertion also ends the test on Invalid, which would otherwise repeat forever and keep
      // this loop running.
      ASSERT_EQ(event.kind, Kind::Data);
      got.push_back(payloadOf(event));
    }
  }
  EXPECT_EQ(got, expected);
}

// Garbage never makes the reader give more than a chunk's worth or read out of bounds (the
// sanitizer build watches the latter).
TEST(FrameReader, GarbageIsRefusedOrBounded) {
  std::mt19937 random(11);
  for (int round = 0; round < 2000; ++round) {
    Reader reader(Reader::Role::Server, 1700, 1600);
    for (int piece = 0; piece < 8; ++piece) {
      auto space = reader.freeSpace();
      // Eight pieces of up to 299 bytes can exceed the 1700 given to the reader, so the free space
      // limits the size as well.
      const std::size_t size = std::min<std::size_t>(space.size(), random() % 300);
      for (std::size_t i = 0; i < size; ++i) space[i] = static_cast<std::uint8_t>(random());
      reader.commit(size);
      auto event = reader.next();
      while (event.kind != Kind::NeedMore && event.kind != Kind::Invalid) {
        EXPECT_LE(event.payload.size(), 1600u);
        event = reader.next();
      }
      // A refused stream stays refused, so the remaining pieces are skipped and the next round
      // starts with a fresh reader.
      if (event.kind == Kind::Invalid) break;
    }
  }
}

}  // namespace
}  // namespace quorvel::proxy::frame
