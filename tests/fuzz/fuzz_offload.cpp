// libFuzzer harness: TUN offload packet surgery. A super-packet as the TUN device hands it over
// (virtio header, then the packet) is split into segments, and the segments are merged back the
// way received packets are coalesced before they are written to the device.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "engine/detail/offload.hpp"

using namespace quorvel::engine;

namespace {

constexpr size_t kMaxSegments = 64;

void coalesce(std::vector<std::vector<uint8_t>>& packets) {
  size_t i = 0;
  while (i < packets.size()) {
    std::vector<uint8_t>& first = packets[i++];
    TcpSegmentInfo firstInfo = inspectTcpSegment(first.data(), first.size());
    if (!firstInfo.coalescable) continue;
    TcpSegmentInfo previous = firstInfo;
    size_t total = firstInfo.payloadLength;
    size_t count = 1;
    while (i < packets.size()) {
      std::vector<uint8_t>& next = packets[i];
      TcpSegmentInfo info = inspectTcpSegment(next.data(), next.size());
      if (!continuesFlow(first.data(), firstInfo, previous, next.data(), info) ||
          firstInfo.headerLength + total + info.payloadLength > 65535)
        break;
      if (info.headerLength + info.payloadLength > next.size()) __builtin_trap();
      total += info.payloadLength;
      previous = info;
      ++count;
      ++i;
    }
    if (count > 1) {
      VirtioNetHeader header{};
      finishSuperPacket(first.data(), firstInfo, total, static_cast<uint16_t>(firstInfo.payloadLength), header);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  VirtioNetHeader header;
  std::vector<uint8_t> head = input.ConsumeBytes<uint8_t>(sizeof(header));
  if (head.size() < sizeof(header)) return 0;
  std::memcpy(&header, head.data(), sizeof(header));
  // The device always gives at least one byte after the header.
  std::vector<uint8_t> packet = input.ConsumeRemainingBytes<uint8_t>();
  if (packet.empty()) return 0;
  std::vector<std::vector<uint8_t>> segments;
  (void)splitTunPacket(header, packet.data(), packet.size(), [&](size_t length) -> uint8_t* {
    if (segments.size() == kMaxSegments || length > 65535 + 60) return nullptr;
    return segments.emplace_back(length).data();
  });
  coalesce(segments);
  return 0;
}
