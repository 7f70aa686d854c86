#include "engine/detail/offload.hpp"

#include <emmintrin.h>
#include <sys/socket.h>

namespace quorvel::engine {

using namespace offload_detail;

uint32_t checksumAdd(const uint8_t* data, size_t length, uint32_t sumIn) {
  // The 32-bit words in host order, each widened into a 64-bit lane of two accumulators: no
  // carry chain between additions, so they run side by side. Folded at the end, this is the
  // same result as 16-bit big-endian words once byte-swapped (RFC 1071, section 2(B)).
  const __m128i zero = _mm_setzero_si128();
  __m128i lowPairs = zero, highPairs = zero;
  for (; length >= 32; data += 32, length -= 32) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16));
    lowPairs = _mm_add_epi64(lowPairs, _mm_unpacklo_epi32(a, zero));
    highPairs = _mm_add_epi64(highPairs, _mm_unpackhi_epi32(a, zero));
    lowPairs = _mm_add_epi64(lowPairs, _mm_unpacklo_epi32(b, zero));
    highPairs = _mm_add_epi64(highPairs, _mm_unpackhi_epi32(b, zero));
  }
  uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(lowPairs, highPairs));
  unsigned __int128 wide = lanes[0];
  wide += lanes[1];
  for (; length >= 8; data += 8, length -= 8) {
    uint64_t word;
    std::memcpy(&word, data, 8);
    wide += word;
  }
  uint64_t tail = 0;  // the last bytes, zero-padded as RFC 1071 pads an odd byte
  std::memcpy(&tail, data, length);
  wide += tail;
  uint64_t low = static_cast<uint64_t>(wide), high = static_cast<uint64_t>(wide >> 64);
  uint64_t sum = low + high;
  sum += sum < high;  // end-around carry
  sum = (sum & 0xffffffff) + (sum >> 32);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // Back from host (little-endian) order to network order, where `sumIn` lives.
  uint16_t folded = static_cast<uint16_t>(sum);
  return checksumFold(uint32_t(uint16_t(folded << 8 | folded >> 8)) + sumIn);
}

uint16_t checksumFold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

namespace offload_detail {
uint32_t pseudoHeaderSum(const uint8_t* ip, int version, size_t tcpLength) {
  uint32_t sum = version == 4 ? checksumAdd(ip + 12, 8, 0) : checksumAdd(ip + 8, 32, 0);
  return sum + 6 + uint32_t(tcpLength >> 16) + uint32_t(tcpLength & 0xffff);
}
}  // namespace offload_detail

TcpSegmentInfo inspectTcpSegment(const uint8_t* packet, size_t length) {
  TcpSegmentInfo info;
  if (length < 40) return info;
  int version = packet[0] >> 4;
  if (version == 4) {
    size_t ipLength = size_t(packet[0] & 15) * 4;
    // Options, fragments and a length beyond the buffer rule merging out.
    if (ipLength != 20 || packet[9] != 6 || be16(packet + 2) != length || (be16(packet + 6) & 0x3fff) != 0) return info;
    info.family = AF_INET;
    info.ipHeaderLength = 20;
  } else if (version == 6) {
    if (packet[6] != 6 || size_t(be16(packet + 4)) + 40 != length || length < 60) return info;
    info.family = AF_INET6;
    info.ipHeaderLength = 40;
  } else {
    return info;
  }
  const uint8_t* tcp = packet + info.ipHeaderLength;
  size_t tcpLength = size_t(tcp[12] >> 4) * 4;
  if (tcpLength < 20 || info.ipHeaderLength + tcpLength > length) return info;
  info.headerLength = info.ipHeaderLength + tcpLength;
  info.payloadLength = length - info.headerLength;
  info.sequence = be32(tcp + 4);
  info.flags = tcp[13];
  // Plain data segments only: ACK, optionally PSH.
  info.coalescable = info.payloadLength > 0 && (info.flags & ~uint8_t(0x08)) == 0x10;
  return info;
}

bool continuesFlow(const uint8_t* first, const TcpSegmentInfo& firstInfo, const TcpSegmentInfo& previousInfo,
                   const uint8_t* next, const TcpSegmentInfo& nextInfo) {
  if (!nextInfo.coalescable || nextInfo.family != firstInfo.family || nextInfo.headerLength != firstInfo.headerLength)
    return false;
  if (previousInfo.flags & 0x08) return false;  // PSH ends a run
  if (previousInfo.payloadLength != firstInfo.payloadLength) return false;  // a short segment ends a run
  if (nextInfo.payloadLength > firstInfo.payloadLength) return false;
  if (nextInfo.sequence != previousInfo.sequence + uint32_t(previousInfo.payloadLength)) return false;
  size_t ip = firstInfo.ipHeaderLength;
  if (firstInfo.family == AF_INET) {
    if (std::memcmp(first + 12, next + 12, 8) != 0 || first[1] != next[1] || first[8] != next[8]) return false;
  } else {
    if (std::memcmp(first + 8, next + 8, 32) != 0 || std::memcmp(first, next, 4) != 0 || first[7] != next[7]) return false;
  }
  // Ports, acknowledgement, window and options must all agree; only sequence and checksum differ.
  const uint8_t* a = first + ip;
  const uint8_t* b = next + ip;
  return std::memcmp(a, b, 4) == 0 && std::memcmp(a + 8, b + 8, 5) == 0 && std::memcmp(a + 14, b + 14, 2) == 0 &&
         std::memcmp(a + 18, b + 18, firstInfo.headerLength - ip - 18) == 0;
}

void finishSuperPacket(uint8_t* first, const TcpSegmentInfo& info, size_t totalPayload, uint16_t gsoSize,
                       VirtioNetHeader& header) {
  size_t ip = info.ipHeaderLength;
  size_t tcpLength = info.headerLength - ip;
  uint8_t* tcp = first + ip;
  if (info.family == AF_INET) {
    putBe16(first + 2, uint16_t(info.headerLength + totalPayload));
    first[10] = first[11] = 0;
    putBe16(first + 10, uint16_t(~checksumFold(checksumAdd(first, ip, 0))));
  } else {
    putBe16(first + 4, uint16_t(tcpLength + totalPayload));
  }
  // The kernel completes the checksum from the pseudo-header sum left in the field.
  putBe16(tcp + 16, checksumFold(pseudoHeaderSum(first, info.family == AF_INET ? 4 : 6, tcpLength + totalPayload)));
  header.flags = kVirtioNeedsChecksum;
  header.gsoType = info.family == AF_INET ? kGsoTcpV4 : kGsoTcpV6;
  header.headerLength = static_cast<uint16_t>(info.headerLength);
  header.gsoSize = gsoSize;
  header.checksumStart = static_cast<uint16_t>(ip);
  header.checksumOffset = 16;
}

}  // namespace quorvel::engine
