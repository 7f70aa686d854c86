// libFuzzer harness: the relay's WebSocket frame reader, in both roles, with the bytes arriving
// in pieces of sizes the input picks. Every data chunk it gives must fit the chunk limit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "proxy/frame.hpp"

using namespace quorvel::proxy::frame;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const auto role = input.ConsumeBool() ? Reader::Role::Server : Reader::Role::Client;
  const size_t maxChunk = input.ConsumeIntegralInRange<size_t>(1, 2048);
  const size_t capacity = maxChunk + kMaxHeaderSize + input.ConsumeIntegralInRange<size_t>(0, 4096);
  Reader reader(role, capacity, maxChunk);
  while (input.remaining_bytes() > 0) {
    std::vector<uint8_t> piece = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(1, 512));
    size_t offset = 0;
    while (offset < piece.size()) {
      auto space = reader.freeSpace();
      if (space.empty()) __builtin_trap();
      size_t taken = std::min(space.size(), piece.size() - offset);
      std::memcpy(space.data(), piece.data() + offset, taken);
      reader.commit(taken);
      offset += taken;
      for (;;) {
        Reader::Event event = reader.next();
        using Kind = Reader::Event::Kind;
        if (event.kind == Kind::Invalid) return 0;
        if (event.kind == Kind::NeedMore) break;
        if (event.kind == Kind::Data && event.payload.size() > maxChunk) __builtin_trap();
        if (event.kind != Kind::Data && event.payload.size() > kMaxControlPayload) __builtin_trap();
      }
    }
  }
  return 0;
}
