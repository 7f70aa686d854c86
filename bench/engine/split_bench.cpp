// The outbound work per segment of a TCP super-packet as the TUN device hands it over (64 KiB,
// IPv4, 1,368-byte segments): splitting it into the batch's slots (headers, checksums and the
// payload copy), the payload copy alone (what encrypting straight from the super-packet could
// save at most) and the seal of each segment, so that each share can be set against the whole.
// Ends with nanoseconds per segment (medians of the repetitions, thread CPU time).
//
//   bench_engine_split [--benchmark_repetitions=N] [--benchmark_min_time=S]

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/detail/chacha20_poly1305.hpp"
#include "engine/detail/offload.hpp"
#include "median_runs.hpp"

namespace {

using namespace quorvel::engine;

constexpr size_t kSegment = 1368;
constexpr size_t kIpHeader = 20, kTcpHeader = 32, kHeaders = kIpHeader + kTcpHeader;
constexpr size_t kSegments = 47;  // as many as fit in 64 KiB
constexpr size_t kSlotSize = 1472;
constexpr size_t kPayloadOffset = 16;  // room for the transport header

struct SuperPacket {
  SuperPacket() : bytes(kHeaders + kSegments * kSegment), slots(kSegments * kSlotSize) {
    uint8_t* ip = bytes.data();
    ip[0] = 0x45;
    ip[2] = uint8_t(bytes.size() >> 8);
    ip[3] = uint8_t(bytes.size());
    ip[6] = 0x40;
    ip[8] = 64;
    ip[9] = 6;
    const uint8_t addresses[8] = {10, 9, 0, 1, 10, 9, 0, 2};
    std::memcpy(ip + 12, addresses, 8);
    uint8_t* tcp = ip + kIpHeader;
    tcp[0] = 0x9c, tcp[1] = 0x40, tcp[2] = 0x14, tcp[3] = 0x51;
    tcp[12] = 0x80;
    tcp[13] = 0x18;
    tcp[15] = 0x40;
    for (size_t i = kHeaders; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    header = {kVirtioNeedsChecksum, kGsoTcpV4, uint16_t(kHeaders), uint16_t(kSegment), uint16_t(kIpHeader), 16};
  }
  // Splits into the slots; returns the segments' lengths.
  size_t split(size_t lengths[kSegments]) {
    size_t count = 0;
    splitTunPacket(header, bytes.data(), bytes.size(), [&](size_t size) -> uint8_t* {
      if (count == kSegments) return nullptr;
      lengths[count] = size;
      return slots.data() + kSlotSize * count++ + kPayloadOffset;
    });
    return count;
  }

  VirtioNetHeader header{};
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> slots;
};

void reportPerSegment(benchmark::State& state) {
  state.counters["segments"] = benchmark::Counter(double(state.iterations() * kSegments), benchmark::Counter::kIsRate);
}

void splitOnly(benchmark::State& state) {
  SuperPacket packet;
  size_t lengths[kSegments];
  for (auto _ : state) {
    benchmark::DoNotOptimize(packet.split(lengths));
    benchmark::ClobberMemory();
  }
  reportPerSegment(state);
}

void payloadCopy(benchmark::State& state) {
  SuperPacket packet;
  for (auto _ : state) {
    for (size_t i = 0; i < kSegments; ++i)
      std::memcpy(packet.slots.data() + kSlotSize * i + kPayloadOffset + kHeaders,
                  packet.bytes.data() + kHeaders + kSegment * i, kSegment);
    benchmark::ClobberMemory();
  }
  reportPerSegment(state);
}

void splitAndSeal(benchmark::State& state) {
  SuperPacket packet;
  const cipher::Kernels& kernels = cipher::kernels(cipher::fastestIsa());
  Key key{};
  key[0] = 1;
  uint8_t nonce[12] = {};
  size_t lengths[kSegments];
  for (auto _ : state) {
    size_t count = packet.split(lengths);
    for (size_t i = 0; i < count; ++i) {
      uint8_t* data = packet.slots.data() + kSlotSize * i + kPayloadOffset;
      nonce[4] = static_cast<uint8_t>(i);
      cipher::seal(kernels, key, nonce, data, lengths[i], {}, data, data + lengths[i]);
    }
    benchmark::ClobberMemory();
  }
  reportPerSegment(state);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("split", splitOnly);
  benchmark::RegisterBenchmark("payload-copy", payloadCopy);
  benchmark::RegisterBenchmark("split+seal", splitAndSeal);

  quorvel::bench::MedianCollector collector(kSegments);
  quorvel::bench::runRepeated(argc, argv, collector);

  std::printf("\nnanoseconds per %zu-byte segment (median)\n", kSegment);
  for (const char* name : {"split", "payload-copy", "split+seal"})
    std::printf("%-14s %8.1f\n", name, collector.median(name));
  benchmark::Shutdown();
  return 0;
}
