// TUN offload surgery: super-packets split into valid segments, and segments merged back.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/detail/offload.hpp"

namespace quorvel::engine {
namespace {

// Builds TCP packets by hand, runs them through the offload functions and checks the results
// against a plain two-bytes-at-a-time checksum that shares no code with the one under test.
// tcpPacket makes the super-packet, splitTunPacket cuts it into buffers it requests through a
// callback, and the first split test then takes the segments back through inspectTcpSegment,
// continuesFlow and finishSuperPacket. referenceChecksum returns the folded sum without inverting
// it, so a region that contains its own correct checksum sums to 0xffff. Code that stores a header
// checksum therefore inverts the sum first, with the checksum field still zero.
uint16_t referenceChecksum(const std::vector<uint8_t>& data, size_t start, size_t length) {
  uint32_t sum = 0;
  // A lone last byte is the high half of a word padded with zero: 12 34 56 gives 0x1234 + 0x5600 =
  // 0x6834.
  for (size_t i = 0; i < length; i += 2)
    sum += uint32_t(data[start + i]) << 8 | (i + 1 < length ? data[start + i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

TEST(Checksum, MatchesRfc1071ForAnyLengthAndAlignment) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(3);
  std::vector<uint8_t> data(3000);
  for (auto& byte : data) byte = static_cast<uint8_t>(random());
  for (size_t start : {0, 1, 3}) {
    // Lengths sit on and either side of 8, 32 and 64, where a checksum that works in wide blocks
    // changes over to its tail handling. Starts 1 and 3 shift the data off even offsets.
    for (size_t length : {0, 1, 2, 7, 8, 9, 31, 32, 33, 63, 64, 65, 1499, 2048}) {
      EXPECT_EQ(checksumFold(checksumAdd(data.data() + start, length, 0)), referenceChecksum(data, start, length))
          << start << "/" << length;
      // The third argument is a sum carried in from earlier data. Adding it afterwards must give
      // the same result, with the carry folded back: 0xffff + 0x1234 = 0x11233, which folds to
      // 0x1234.
      EXPECT_EQ(checksumFold(checksumAdd(data.data() + start, length, 0x1234)),
                checksumFold(referenceChecksum(data, start, length) + 0x1234u));
    }
  }
}

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(be16(p)) << 16 | be16(p + 2); }

// A TCP packet with `payload` bytes and the 12 bytes of timestamp options.
std::vector<uint8_t> tcpPacket(int family, size_t payload, uint32_t sequence, uint8_t flags) {
  size_t ip = family == AF_INET ? 20 : 40;
  size_t tcp = 32;
  // Zero-filled, so fields not set below stay zero. That includes the TCP checksum at offset 16 of
  // the TCP header, which is left for the split or the test to fill.
  std::vector<uint8_t> packet(ip + tcp + payload);
  if (family == AF_INET) {
    packet[0] = 0x45;
    packet[2] = uint8_t(packet.size() >> 8);
    packet[3] = uint8_t(packet.size());
    // High byte of the IP id, making it 0x1200; the split test counts up from there.
    packet[4] = 0x12;
    packet[6] = 0x40;  // DF
    packet[8] = 64;
    packet[9] = 6;
    inet_pton(AF_INET, "10.0.0.1", &packet[12]);
    inet_pton(AF_INET, "10.0.0.2", &packet[16]);
  } else {
    // The IPv6 length leaves out the 40-byte header, while the IPv4 total length above includes
    // its own 20 bytes.
    packet[0] = 0x60;
    packet[4] = uint8_t((tcp + payload) >> 8);
    packet[5] = uint8_t(tcp + payload);
    packet[6] = 6;
    packet[7] = 64;
    inet_pton(AF_INET6, "fd00::1", &packet[8]);
    inet_pton(AF_INET6, "fd00::2", &packet[24]);
  }
  uint8_t* t = packet.data() + ip;
  t[0] = 0x9c, t[1] = 0x40, t[2] = 0x14, t[3] = 0x51;
  t[4] = uint8_t(sequence >> 24), t[5] = uint8_t(sequence >> 16), t[6] = uint8_t(sequence >> 8), t[7] = uint8_t(sequence);
  t[11] = 7;  // ack
  t[12] = 0x80;  // 8 words
  t[13] = flags;
  t[15] = 0x40;  // window
  t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10;  // nop nop timestamp
  // Bytes depend on the position, so a segment copied from the wrong place shows. With sequence
  // 1000, payload byte 0 is 232 and byte 1000 is 64.
  for (size_t i = 0; i < payload; ++i) packet[ip + tcp + i] = static_cast<uint8_t>(i * 7 + sequence);
  if (family == AF_INET) {
    // Must come after the other IPv4 header fields are set and while bytes 10 and 11 are still
    // zero, or the stored value would not match the header.
    uint16_t sum = uint16_t(~referenceChecksum(packet, 0, 20));
    packet[10] = uint8_t(sum >> 8);
    packet[11] = uint8_t(sum);
  }
  return packet;
}

// Whether IP (v4) and TCP checksums verify.
void expectValidChecksums(const std::vector<uint8_t>& packet, int family) {
  // Assumes an IPv4 header without options; the test that adds options does this sum itself.
  size_t ip = family == AF_INET ? 20 : 40;
  if (family == AF_INET) {
    EXPECT_EQ(referenceChecksum(packet, 0, 20), 0xffff);
  }
  // Holds only the two addresses. Protocol 6 and the TCP length are added as plain numbers below,
  // which gives the same sum as laying out the whole pseudo-header for either family.
  std::vector<uint8_t> pseudo;
  if (family == AF_INET) {
    pseudo.assign(packet.begin() + 12, packet.begin() + 20);
  } else {
    pseudo.assign(packet.begin() + 8, packet.begin() + 40);
  }
  size_t tcpLength = packet.size() - ip;
  uint32_t sum = referenceChecksum(pseudo, 0, pseudo.size()) + 6 + uint32_t(tcpLength);
  sum += referenceChecksum(packet, ip, tcpLength);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  EXPECT_EQ(sum, 0xffff);
}

TEST(Offload, SplitsASuperPacketIntoValidSegments) {
  for (int family : {AF_INET, AF_INET6}) {
    size_t ip = family == AF_INET ? 20 : 40;
    auto super = tcpPacket(family, 4500, 1000, 0x18 /* ACK PSH */);
    // Header length, segment size, where the checksummed part starts and where the checksum lies
    // within it. The 16 counts from the start of the TCP header, not of the packet.
    VirtioNetHeader header{kVirtioNeedsChecksum, family == AF_INET ? kGsoTcpV4 : kGsoTcpV6, uint16_t(ip + 32), 1000,
                           uint16_t(ip), 16};
    std::vector<std::vector<uint8_t>> segments;
    // Growing the outer vector moves the inner ones without moving their bytes, so pointers handed
    // out for earlier segments stay valid.
    ASSERT_TRUE(splitTunPacket(header, super.data(), super.size(), [&](size_t size) {
      return segments.emplace_back(size).data();
    }));
    // 4500 bytes at 1000 each make four full segments and one of 500.
    ASSERT_EQ(segments.size(), 5u);
    for (size_t i = 0; i < segments.size(); ++i) {
      const auto& s = segments[i];
      EXPECT_EQ(s.size(), ip + 32 + (i < 4 ? 1000 : 500));
      // Each segment starts where the payload before it ended: 1000, 2000, 3000, 4000, 5000.
      EXPECT_EQ(be32(s.data() + ip + 4), 1000 + 1000 * i);
      EXPECT_EQ(s[ip + 13], i < 4 ? 0x10 : 0x18) << "PSH only on the last";
      EXPECT_EQ(s[ip + 32], super[ip + 32 + 1000 * i]);
      if (family == AF_INET) {
        EXPECT_EQ(be16(s.data() + 2), s.size());
        EXPECT_EQ(be16(s.data() + 4), 0x1200 + i) << "IP ids count up";
      } else {
        EXPECT_EQ(be16(s.data() + 4), s.size() - 40);
      }
      expectValidChecksums(s, family);
    }

    // And back: the segments merge into one super-packet of the original payload.
    std::vector<TcpSegmentInfo> infos;
    for (auto& s : segments) infos.push_back(inspectTcpSegment(s.data(), s.size()));
    // Each segment is compared with the head of the run and with the one directly before it, which
    // supplies the expected sequence number. This has to precede finishSuperPacket, which rewrites
    // the head's header.
    for (size_t i = 1; i < segments.size(); ++i)
      EXPECT_TRUE(continuesFlow(segments[0].data(), infos[0], infos[i - 1], segments[i].data(), infos[i])) << i;
    VirtioNetHeader merged{};
    // Only the headers are finished here. The buffer of segments[0] still holds its own 1000
    // payload bytes, though for IPv4 its length field now says 20 + 32 + 4500 = 4552.
    finishSuperPacket(segments[0].data(), infos[0], 4500, 1000, merged);
    EXPECT_EQ(merged.gsoSize, 1000);
    EXPECT_EQ(merged.headerLength, ip + 32);
    EXPECT_EQ(merged.checksumStart, ip);
    EXPECT_EQ(merged.checksumOffset, 16);
    EXPECT_EQ(merged.gsoType, family == AF_INET ? kGsoTcpV4 : kGsoTcpV6);
    if (family == AF_INET) {
      EXPECT_EQ(be16(segments[0].data() + 2), ip + 32 + 4500);
      EXPECT_EQ(referenceChecksum(segments[0], 0, 20), 0xffff);
    }
  }
}

// The segments' checksums are put together from header sums taken once and the payload's sum in
// the super-packet: an odd segment size puts payloads at odd offsets there, and every flag the
// split rewrites and IP options must come out right.
TEST(Offload, SegmentChecksumsHoldForOddSizesFlagsAndOptions) {
  struct Case {
    int family;
    uint16_t segmentSize;
    uint8_t flags;
    bool ipOptions;
  } cases[] = {
      {AF_INET, 777, 0x99 /* CWR ACK PSH FIN */, false},
      {AF_INET6, 777, 0x99, false},
      {AF_INET, 1, 0x10, false},
      {AF_INET, 1368, 0x18, true},
  };
  for (const Case& c : cases) {
    // Starts 4096 below the wrap. With segments of 1368 the fourth begins 4104 bytes in, so its
    // sequence number is 8.
    auto super = tcpPacket(c.family, 4500, 0xfffff000 /* wraps */, c.flags);
    size_t ip = c.family == AF_INET ? 20 : 40;
    if (c.ipOptions) {  // four bytes of no-operation options, header checksum made again
      // Inserting moves the TCP header to offset 24, so ip must change before the virtio header
      // below is built from it. The first byte becomes 0x46 because the header is now six words
      // long.
      super.insert(super.begin() + 20, {1, 1, 1, 0});
      ip = 24;
      super[0] = 0x46;
      super[3] = uint8_t(super.size()), super[2] = uint8_t(super.size() >> 8);
      // The old checksum has to be cleared first, or it would be counted in the new sum.
      super[10] = super[11] = 0;
      uint16_t sum = uint16_t(~referenceChecksum(super, 0, 24));
      super[10] = uint8_t(sum >> 8), super[11] = uint8_t(sum);
    }
    VirtioNetHeader header{kVirtioNeedsChecksum, c.family == AF_INET ? kGsoTcpV4 : kGsoTcpV6, uint16_t(ip + 32),
                           c.segmentSize, uint16_t(ip), 16};
    std::vector<std::vector<uint8_t>> segments;
    ASSERT_TRUE(splitTunPacket(header, super.data(), super.size(), [&](size_t size) {
      return segments.emplace_back(size).data();
    }));
    // Division rounded up: (4500 + 776) / 777 is 6, five full segments and one of 615.
    ASSERT_EQ(segments.size(), (4500 + c.segmentSize - 1) / c.segmentSize);
    for (size_t i = 0; i < segments.size(); ++i) {
      const auto& s = segments[i];
      SCOPED_TRACE(testing::Message() << "family " << c.family << " size " << c.segmentSize << " segment " << i);
      bool last = i + 1 == segments.size();
      // PSH and FIN (0x09) belong to the last segment only and CWR (0x80) to the first only. From
      // 0x99 the first gets 0x90, the middle ones 0x10 and the last 0x19.
      uint8_t expectedFlags = uint8_t(c.flags & ~(last ? 0 : 0x09) & ~(i == 0 ? 0 : 0x80));
      EXPECT_EQ(s[ip + 13], expectedFlags);
      // The product is computed in 64 bits and cut to 32, which wraps as sequence numbers do.
      EXPECT_EQ(be32(s.data() + ip + 4), uint32_t(0xfffff000 + c.segmentSize * i));
      if (c.family == AF_INET) {
        EXPECT_EQ(referenceChecksum(s, 0, ip), 0xffff);
        size_t tcpLength = s.size() - ip;
        std::vector<uint8_t> pseudo(s.begin() + 12, s.begin() + 20);
        uint32_t sum = referenceChecksum(pseudo, 0, 8) + 6 + uint32_t(tcpLength) + referenceChecksum(s, ip, tcpLength);
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        EXPECT_EQ(sum, 0xffff);
      } else {
        expectValidChecksums(s, c.family);
      }
    }
  }
}

TEST(Offload, CompletesThePartialChecksumOfASinglePacket) {
  auto packet = tcpPacket(AF_INET, 100, 5, 0x18);
  // What the kernel hands over: the pseudo-header sum in the checksum field.
  std::vector<uint8_t> pseudo(packet.begin() + 12, packet.begin() + 20);
  // Stored without inverting, since the sum over the TCP part has still to be added to it. The TCP
  // length is 152 - 20 = 132.
  uint16_t partial = checksumFold(referenceChecksum(pseudo, 0, 8) + 6 + uint32_t(packet.size() - 20));
  packet[36] = uint8_t(partial >> 8);
  packet[37] = uint8_t(partial);
  // No segmentation, so header length and segment size are zero; start 20 plus offset 16 points at
  // bytes 36 and 37, filled above.
  VirtioNetHeader header{kVirtioNeedsChecksum, kGsoNone, 0, 0, 20, 16};
  std::vector<uint8_t> out;
  ASSERT_TRUE(splitTunPacket(header, packet.data(), packet.size(), [&](size_t size) {
    out.resize(size);
    return out.data();
  }));
  expectValidChecksums(out, AF_INET);
}

TEST(Offload, MergesOnlyExactContinuations) {
  auto first = tcpPacket(AF_INET, 1000, 0, 0x10);
  auto info = inspectTcpSegment(first.data(), first.size());
  ASSERT_TRUE(info.coalescable);
  // Each candidate is offered to a run holding just the first packet: sequence 0 with 1000 bytes,
  // so only sequence 1000 continues it.
  struct Case {
    const char* what;
    std::vector<uint8_t> next;
    bool merges;
  } cases[] = {
      {"next in sequence", tcpPacket(AF_INET, 1000, 1000, 0x10), true},
      {"shorter last segment with PSH", tcpPacket(AF_INET, 10, 1000, 0x18), true},
      {"gap in sequence", tcpPacket(AF_INET, 1000, 1001, 0x10), false},
      {"longer than the first", tcpPacket(AF_INET, 1001, 1000, 0x10), false},
      {"FIN", tcpPacket(AF_INET, 1000, 1000, 0x11), false},
      {"other family", tcpPacket(AF_INET6, 1000, 1000, 0x10), false},
      {"no payload", tcpPacket(AF_INET, 0, 1000, 0x10), false},
  };
  for (auto& c : cases) {
    auto nextInfo = inspectTcpSegment(c.next.data(), c.next.size());
    // The first packet's info is passed twice because it is both the head of the run and its
    // latest segment.
    EXPECT_EQ(continuesFlow(first.data(), info, info, c.next.data(), nextInfo), c.merges) << c.what;
  }
  auto otherPort = tcpPacket(AF_INET, 1000, 1000, 0x10);
  // Byte 21 is the low byte of the source port, so this packet differs from the accepted one only
  // in its flow.
  otherPort[21] ^= 1;
  EXPECT_FALSE(continuesFlow(first.data(), info, info, otherPort.data(), inspectTcpSegment(otherPort.data(), otherPort.size())));
  // After a PSH the run ends.
  auto pushed = tcpPacket(AF_INET, 1000, 0, 0x18);
  auto pushedInfo = inspectTcpSegment(pushed.data(), pushed.size());
  auto next = tcpPacket(AF_INET, 1000, 1000, 0x10);
  EXPECT_FALSE(continuesFlow(pushed.data(), pushedInfo, pushedInfo, next.data(), inspectTcpSegment(next.data(), next.size())));
}

TEST(Offload, RefusesWhatItCannotSplit) {
  auto packet = tcpPacket(AF_INET, 3000, 0, 0x10);
  packet[9] = 17;  // claims TCP segmentation of a UDP packet
  VirtioNetHeader header{kVirtioNeedsChecksum, kGsoTcpV4, 52, 1000, 20, 16};
  size_t segments = 0;
  auto sink = [&](size_t size) {
    ++segments;
    // Static, so the buffer outlives the callback that returns a pointer into it.
    static std::vector<uint8_t> scratch;
    scratch.resize(size);
    return scratch.data();
  };
  EXPECT_FALSE(splitTunPacket(header, packet.data(), packet.size(), sink));
  header.gsoType = 3;  // UDP fragmentation offload, never negotiated
  EXPECT_FALSE(splitTunPacket(header, packet.data(), packet.size(), sink));
  EXPECT_FALSE(splitTunPacket(header, packet.data(), 10, sink));
  // Counted over all three calls: a refusal must come before any buffer is requested, so no
  // partial output reaches the sink.
  EXPECT_EQ(segments, 0u);
}

}  // namespace
}  // namespace quorvel::engine
