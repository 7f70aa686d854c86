// ChaCha20-Poly1305 seal and open per message: the engine's own kernels, each instruction set the
// processor has, against OpenSSL's EVP interface as the engine used it before (one context, key
// and nonce set per message), in one run, interleaved. Ends with a table of microseconds per
// message (medians of the repetitions, thread CPU time, which a busy machine disturbs less than
// wall time) and OpenSSL's time divided by ours.
//
//   bench_engine_aead [--benchmark_repetitions=N] [--benchmark_min_time=S]

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../../tests/unit/engine/crypto_reference.hpp"
#include "median_runs.hpp"
#include "engine/detail/chacha20_poly1305.hpp"

namespace {

using namespace quorvel::engine;

constexpr size_t kSizes[] = {64, 1368, 65535};

struct Message {
  explicit Message(size_t size) : plain(size), sealed(size), out(size) {
    std::mt19937_64 random(size);
    for (auto& b : plain) b = static_cast<uint8_t>(random());
    for (auto& b : key) b = static_cast<uint8_t>(random());
  }
  Key key{};
  uint8_t nonce[12] = {};
  uint8_t tag[16] = {};
  std::vector<uint8_t> plain, sealed, out;
};

// nullptr: OpenSSL.
void run(benchmark::State& state, const cipher::Kernels* kernels, size_t size, bool sealing) {
  Message m(size);
  reference::EvpAead evp;
  auto sealOnce = [&](const uint8_t* in, uint8_t* out) {
    if (kernels)
      cipher::seal(*kernels, m.key, m.nonce, in, size, {}, out, m.tag);
    else
      evp.seal(m.key.data(), m.nonce, in, size, nullptr, 0, out, m.tag);
  };
  sealOnce(m.plain.data(), m.sealed.data());
  for (auto _ : state) {
    if (sealing) {
      sealOnce(m.plain.data(), m.out.data());
    } else {
      bool ok = kernels ? cipher::open(*kernels, m.key, m.nonce, m.sealed.data(), size, m.tag, {}, m.out.data())
                        : evp.open(m.key.data(), m.nonce, m.sealed.data(), size, m.tag, nullptr, 0, m.out.data());
      if (!ok) state.SkipWithError("authentication failed");
    }
    benchmark::DoNotOptimize(m.out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

std::string name(const char* implementation, size_t size, bool sealing) {
  return std::string(sealing ? "seal/" : "open/") + std::to_string(size) + "/" + implementation;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<cipher::Isa> isas;
  for (cipher::Isa isa : cipher::kAllIsas)
    if (cipher::cpuSupports(isa)) isas.push_back(isa);
  for (bool sealing : {true, false})
    for (size_t size : kSizes) {
      benchmark::RegisterBenchmark(name("openssl", size, sealing).c_str(), run, nullptr, size, sealing);
      for (cipher::Isa isa : isas)
        benchmark::RegisterBenchmark(name(cipher::isaName(isa), size, sealing).c_str(), run, &cipher::kernels(isa),
                                     size, sealing);
    }

  quorvel::bench::MedianCollector collector(1000.0);  // ns to µs
  quorvel::bench::runRepeated(argc, argv, collector);

  std::printf("\nmicroseconds per message (median), and OpenSSL EVP's time / ours\n");
  std::printf("%-6s %7s %10s", "op", "bytes", "openssl");
  for (cipher::Isa isa : isas) std::printf(" %10s %7s", cipher::isaName(isa), "ratio");
  std::printf("\n");
  for (bool sealing : {true, false})
    for (size_t size : kSizes) {
      double evp = collector.median(name("openssl", size, sealing));
      if (evp == 0) continue;  // filtered out
      std::printf("%-6s %7zu %10.3f", sealing ? "seal" : "open", size, evp);
      for (cipher::Isa isa : isas) {
        double ours = collector.median(name(cipher::isaName(isa), size, sealing));
        std::printf(" %10.3f %7.2f", ours, ours > 0 ? evp / ours : 0);
      }
      std::printf("\n");
    }
  benchmark::Shutdown();
  return 0;
}
