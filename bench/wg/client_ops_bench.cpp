// AddPeer, GetPeers and GetPeerConfig at 100, 1,000 and 10,000 clients, over a scratch program
// directory and an in-memory device (the device's own cost is not what is measured here).
// Times are the process's CPU time, not wall-clock time: the machines this runs on are shared, and
// waiting for a core or for the disk says nothing about how the work grows with the number of
// clients. Prints the time per operation and that time divided by the number of clients; the last column
// compares each size with the smallest: it stays near or below 1 when an operation is linear in
// the number of clients, and grows with n when it is quadratic.

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "../config/valid_settings.hpp"
#include "fake_wireguard.hpp"
#include "temp_dir.hpp"
#include "util/ip.hpp"
#include "util/program_directory.hpp"
#include "wg/peer_store.hpp"
#include "wg/wg.hpp"

using namespace quorvel;
using namespace quorvel::wg;

namespace {

double cpuMicros() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Median of `rounds` CPU timings of `operation`, in microseconds.
double medianMicros(int rounds, const std::function<void()>& operation) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    double start = cpuMicros();
    operation();
    times.push_back(cpuMicros() - start);
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

struct Scene {
  testing::TempDir dir;
  testing::FakeDevice device;
  std::unique_ptr<WgIface> iface;
  std::vector<Peer> peers;

  explicit Scene(int clients) {
    util::SetProgramDirectory(dir.path().string());
    mkdir(dir.file("conf").c_str(), 0751);
    (void)config::Save(config::testing::validSettings());
    Host host;
    host.openClient = device.opener();
    iface = std::move(*WgIface::New(config::testing::validSettings(), std::move(host)));
    util::IP ip = iface->Address.IP;
    auto now = std::chrono::system_clock::now();
    for (int i = 0; i < clients; ++i) {
      ip = util::NextIP(ip);
      std::string text = util::IPToString(ip);
      if (text.ends_with(".0") || text.ends_with(".255")) {
        --i;
        continue;
      }
      auto key = util::Key::GeneratePrivate();
      Peer p{fmt::format("{:08x}-0000-4000-8000-000000000000", i), fmt::format("client{}", i), text,
             key->ToBase64(), "", "0.0.0.0/0, ::/0", now, now, true};
      wgctl::Peer live;
      live.publicKey = *key->PublicKey();
      device.state.peers.push_back(live);
      peers.push_back(std::move(p));
    }
    (void)savePeers(peers);
  }
};

}  // namespace

int main() {
  const std::vector<int> sizes = {100, 1000, 10000};
  std::map<std::string, std::vector<double>> perClient;
  std::printf("%-14s %8s %14s %18s %10s\n", "operation", "clients", "cpu us/op", "cpu us/op/client",
              "vs n=100");
  for (int n : sizes) {
    Scene scene(n);
    const std::string middle = scene.peers[scene.peers.size() / 2].Id;
    std::map<std::string, double> micros;
    micros["AddPeer"] = medianMicros(9, [&] { (void)scene.iface->AddPeer("new"); });
    micros["GetPeers"] = medianMicros(9, [&] { (void)scene.iface->GetPeers(); });
    micros["GetPeerConfig"] = medianMicros(9, [&] { (void)scene.iface->GetPeerConfig(middle); });
    for (const auto& [operation, us] : micros) {
      double per = us / n;
      perClient[operation].push_back(per);
      std::printf("%-14s %8d %14.1f %18.4f %10.2f\n", operation.c_str(), n, us, per,
                  per / perClient[operation].front());
    }
  }
  return 0;
}
