#pragma once
// TUN offloads: with IFF_VNET_HDR the kernel hands us TCP super-packets of up to 64 KiB (one
// read instead of dozens) and takes coalesced ones back (one write). This file holds the pure
// packet surgery: splitting a super-packet into MTU-sized segments with correct headers and
// checksums, and merging consecutive segments of one TCP flow into a super-packet.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace quorvel::engine {

// struct virtio_net_hdr, in host byte order (the TUN default on little-endian hosts).
struct VirtioNetHeader {
  uint8_t flags;
  uint8_t gsoType;
  uint16_t headerLength;
  uint16_t gsoSize;
  uint16_t checksumStart;
  uint16_t checksumOffset;
};
static_assert(sizeof(VirtioNetHeader) == 10);

constexpr uint8_t kVirtioNeedsChecksum = 1;
constexpr uint8_t kGsoNone = 0;
constexpr uint8_t kGsoTcpV4 = 1;
constexpr uint8_t kGsoTcpV6 = 4;
constexpr uint8_t kGsoEcn = 0x80;

// The one's-complement sum of RFC 1071, unfolded.
uint32_t checksumAdd(const uint8_t* data, size_t length, uint32_t sum);
uint16_t checksumFold(uint32_t sum);

// Splits `packet` (as read from the TUN device, after its header) into complete packets.
// `segment(size)` returns room for one packet of `size` bytes, or null to drop the rest.
// Returns false for a packet that cannot be split (it is then dropped).
template <class Sink>
bool splitTunPacket(const VirtioNetHeader& header, uint8_t* packet, size_t length, Sink&& segment);

// Merging for writes to the TUN device. A run of packets qualifies when each continues the
// previous one's TCP stream exactly (same addresses, ports, ack, window, flags only ACK, with
// PSH allowed on the last) and all but the last carry the same payload size.
struct TcpSegmentInfo {
  bool coalescable = false;
  int family = 0;
  size_t ipHeaderLength = 0;
  size_t headerLength = 0;  // IP + TCP
  size_t payloadLength = 0;
  uint32_t sequence = 0;
  uint8_t flags = 0;
};
TcpSegmentInfo inspectTcpSegment(const uint8_t* packet, size_t length);
bool continuesFlow(const uint8_t* first, const TcpSegmentInfo& firstInfo, const TcpSegmentInfo& previousInfo,
                   const uint8_t* next, const TcpSegmentInfo& nextInfo);
// Rewrites the first packet's headers for a super-packet of `totalPayload` bytes made of
// `gsoSize`-byte segments and fills the virtio header the kernel needs to take it.
void finishSuperPacket(uint8_t* first, const TcpSegmentInfo& info, size_t totalPayload, uint16_t gsoSize,
                       VirtioNetHeader& header);

// ---- template implementation ----

namespace offload_detail {
inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void putBe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
inline void putBe32(uint8_t* p, uint32_t v) {
  putBe16(p, uint16_t(v >> 16));
  putBe16(p + 2, uint16_t(v));
}
// The pseudo-header sum of TCP over IPv4 or IPv6 for `tcpLength` bytes.
uint32_t pseudoHeaderSum(const uint8_t* ip, int version, size_t tcpLength);
}  // namespace offload_detail

template <class Sink>
bool splitTunPacket(const VirtioNetHeader& header, uint8_t* packet, size_t length, Sink&& segment) {
  using namespace offload_detail;
  uint8_t gso = header.gsoType & uint8_t(~kGsoEcn);
  if (gso == kGsoNone) {
    if (header.flags & kVirtioNeedsChecksum) {
      size_t start = header.checksumStart, field = start + header.checksumOffset;
      if (field + 2 > length || start > length) return false;
      // The field holds the pseudo-header sum; the sum over the rest completes it.
      uint16_t sum = uint16_t(~checksumFold(checksumAdd(packet + start, length - start, 0)));
      putBe16(packet + field, sum == 0 ? 0xffff : sum);  // 0 would mean "no checksum" in UDP
    }
    uint8_t* out = segment(length);
    if (out) std::memcpy(out, packet, length);
    return true;
  }
  if (gso != kGsoTcpV4 && gso != kGsoTcpV6) return false;
  int version = packet[0] >> 4;
  size_t ipLength;
  if (version == 4 && gso == kGsoTcpV4 && length >= 20) {
    ipLength = size_t(packet[0] & 15) * 4;
    if (ipLength < 20 || packet[9] != 6) return false;
  } else if (version == 6 && gso == kGsoTcpV6 && length >= 40) {
    ipLength = 40;
    if (packet[6] != 6) return false;  // extension headers are not split here
  } else {
    return false;
  }
  if (ipLength + 20 > length) return false;
  size_t tcpLength = size_t(packet[ipLength + 12] >> 4) * 4;
  size_t headerLength = ipLength + tcpLength;
  if (tcpLength < 20 || headerLength > length || header.gsoSize == 0) return false;
  size_t payload = length - headerLength;
  uint32_t sequence = be32(packet + ipLength + 4);
  uint8_t flags = packet[ipLength + 13];
  uint16_t id = version == 4 ? be16(packet + 4) : 0;
  // The sums of the headers without the fields that differ per segment, taken once from the
  // super-packet: a segment's checksums then come from those fields and the payload's sum over
  // the super-packet, and nothing is read back from the segment just written (reading freshly
  // stored bytes stalls on the store buffer, and the slot may not even be in this core's cache).
  uint32_t ipBase = 0, tcpBase = pseudoHeaderSum(packet, version, 0);
  {
    uint8_t headers[120];  // IPv4 at most 60 + TCP at most 60; IPv6 40 + 60
    std::memcpy(headers, packet, headerLength);
    uint8_t* tcp = headers + ipLength;
    if (version == 4) {
      headers[2] = headers[3] = headers[4] = headers[5] = headers[10] = headers[11] = 0;
      ipBase = checksumAdd(headers, ipLength, 0);
    }
    std::memset(tcp + 4, 0, 4);  // sequence
    tcp[12] = tcp[13] = 0;       // data offset and flags
    tcp[16] = tcp[17] = 0;       // checksum
    tcpBase = checksumAdd(tcp, tcpLength, tcpBase) + uint32_t(packet[ipLength + 12]) * 256;
  }
  size_t index = 0;
  for (size_t offset = 0; offset < payload || (payload == 0 && index == 0); offset += header.gsoSize, ++index) {
    size_t chunk = payload - offset < header.gsoSize ? payload - offset : header.gsoSize;
    bool last = offset + chunk >= payload;
    uint8_t* out = segment(headerLength + chunk);
    if (!out) return true;
    const uint8_t* data = packet + headerLength + offset;
    std::memcpy(out, packet, headerLength);
    std::memcpy(out + headerLength, data, chunk);
    uint8_t* tcp = out + ipLength;
    if (version == 4) {
      uint16_t total = uint16_t(headerLength + chunk), segmentId = uint16_t(id + index);
      putBe16(out + 2, total);
      putBe16(out + 4, segmentId);
      putBe16(out + 10, uint16_t(~checksumFold(ipBase + total + segmentId)));
    } else {
      putBe16(out + 4, uint16_t(tcpLength + chunk));
    }
    uint32_t segmentSequence = sequence + uint32_t(offset);
    putBe32(tcp + 4, segmentSequence);
    uint8_t segmentFlags = flags;
    if (!last) segmentFlags &= uint8_t(~(0x01 | 0x08));  // FIN and PSH only on the last
    if (index > 0) segmentFlags &= uint8_t(~0x80);       // CWR only on the first
    tcp[13] = segmentFlags;
    size_t segmentLength = tcpLength + chunk;  // in the pseudo-header
    uint32_t sum = tcpBase + segmentFlags + (segmentSequence >> 16) + (segmentSequence & 0xffff) +
                   uint32_t(segmentLength >> 16) + uint32_t(segmentLength & 0xffff);
    putBe16(tcp + 16, uint16_t(~checksumFold(checksumAdd(data, chunk, checksumFold(sum)))));
    if (payload == 0) break;
  }
  return true;
}

}  // namespace quorvel::engine
