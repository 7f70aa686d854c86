// Two engines in one process, each over a TUN stand-in, talking UDP over loopback: handshakes,
// data both ways, the session timers on a clock the test moves forward, roaming, and
// configuration changes, peer removal and up/down while traffic flows. Run under
// ThreadSanitizer too.

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/detail/device_impl.hpp"
#include "engine/detail/uapi_protocol.hpp"
#include "socket_tun.hpp"

namespace quorvel::engine {
namespace {

using namespace std::chrono_literals;

std::string hex(const Key& key) {
  std::string out;
  appendHexKey(out, key);
  return out;
}

// An IPv4 packet from 10.0.0.<from> to 10.0.0.<to> with `size` bytes of payload: a sequence
// number, then filler.
std::vector<uint8_t> packet(int from, int to, uint32_t sequence, size_t size = 64) {
  std::vector<uint8_t> p(20 + size, 0xab);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  uint8_t source[4] = {10, 0, 0, uint8_t(from)}, destination[4] = {10, 0, 0, uint8_t(to)};
  std::memcpy(&p[12], source, 4);
  std::memcpy(&p[16], destination, 4);
  std::memcpy(&p[20], &sequence, sizeof(sequence));
  return p;
}

uint32_t sequenceOf(const std::vector<uint8_t>& p) {
  uint32_t sequence;
  std::memcpy(&sequence, &p[20], sizeof(sequence));
  return sequence;
}

// One engine at 10.0.0.<number>, with its log kept for the test to read.
struct Engine {
  explicit Engine(int address, bool vnetHeader = false)
      : number(address),
        tun(std::make_shared<SocketTun>("t" + std::to_string(address), 1420, vnetHeader)),
        device(std::make_unique<DeviceImpl>(tun, Logger{Logger::Level::Verbose, "", [this](std::string_view line) {
                                                          std::lock_guard lock(logMutex);
                                                          log.emplace_back(line);
                                                        }})) {
    privateKey = x25519GeneratePrivate();
    publicKey = x25519PublicKey(privateKey);
    EXPECT_EQ(set("private_key=" + hex(privateKey) + "\nlisten_port=0\n"), 0);
    EXPECT_TRUE(device->up());
  }
  ~Engine() { device->close(); }

  int set(const std::string& body) { return device->ipcSet(body); }
  // A field of the device (before the first peer) or of its only peer.
  std::string field(const std::string& key) {
    std::string text = "\n" + device->ipcGet();
    size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
  }
  uint16_t port() { return static_cast<uint16_t>(std::stoi(field("listen_port"))); }
  std::string logText() {
    std::lock_guard lock(logMutex);
    std::string text;
    for (const std::string& line : log) text += "  " + line + "\n";
    return text;
  }
  size_t logged(const std::string& text) {
    std::lock_guard lock(logMutex);
    return std::count_if(log.begin(), log.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
  void addPeer(Engine& other) {
    ASSERT_EQ(set("public_key=" + hex(other.publicKey) + "\nendpoint=127.0.0.1:" + std::to_string(other.port()) +
                  "\nreplace_allowed_ips=true\nallowed_ip=10.0.0." + std::to_string(other.number) + "/32\n"),
              0);
  }
  // Sends a packet to `other` and waits for it there; false when it did not arrive.
  bool reaches(Engine& other, uint32_t sequence, std::chrono::milliseconds wait = 5s) {
    other.tun->drain();
    tun->inject(packet(number, other.number, sequence));
    auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
      auto got = other.tun->receive(50);
      if (got && sequenceOf(*got) == sequence) return true;
    }
    return false;
  }

  int number;
  std::shared_ptr<SocketTun> tun;
  std::mutex logMutex;
  std::vector<std::string> log;
  std::unique_ptr<DeviceImpl> device;
  Key privateKey, publicKey;
};

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds wait = 5s) {
  for (auto deadline = Clock::now() + wait; Clock::now() < deadline; std::this_thread::sleep_for(10ms))
    if (condition()) return true;
  return condition();
}

struct Pair {
  explicit Pair(bool vnetHeader = false) : a(1, vnetHeader), b(2, vnetHeader) {
    a.addPeer(b);
    b.addPeer(a);
  }
  // Both engines' clocks move together; `age` counts from the start of the session.
  void advance(Clock::duration by) {
    a.device->advanceClock(by);
    b.device->advanceClock(by);
    age += by;
  }
  void advanceTo(Clock::duration sessionAge) { advance(sessionAge - age); }
  // Both engines' logs, for a failure's message.
  std::string logs() {
    return "a:\n" + a.logText() + a.device->ipcGet() + "b:\n" + b.logText() + b.device->ipcGet();
  }
  // A session started by a, then used both ways, and settled.
  void establish() {
    ASSERT_TRUE(a.reaches(b, 1));
    ASSERT_TRUE(b.reaches(a, 2));
    settle();
  }
  // After data from b to a, a owes b a keepalive and b waits for it with its new-handshake
  // timer. Moving the clock past the first forces it out and clears the second: no timer of
  // either side is pending afterwards, so what the test does next decides who starts handshakes.
  void settle() {
    uint64_t received = std::stoull(b.field("rx_bytes"));
    advance(kKeepaliveTimeout + 1s);
    ASSERT_TRUE(eventually([&] { return std::stoull(b.field("rx_bytes")) == received + kKeepaliveSize; }));
  }
  Engine a, b;
  Clock::duration age{};
};

class TwoEngines : public testing::TestWithParam<bool> {};

TEST_P(TwoEngines, HandshakeThenDataBothWaysInOrder) {
  Pair pair(GetParam());
  ASSERT_TRUE(pair.a.reaches(pair.b, 1));
  EXPECT_EQ(pair.a.logged("handshake complete"), 1u);
  EXPECT_TRUE(eventually([&] { return pair.b.logged("answered handshake initiation") == 1; }));
  EXPECT_NE(pair.a.field("last_handshake_time_sec"), "0");
  ASSERT_TRUE(pair.b.reaches(pair.a, 2));

  // A burst crosses the worker pool; the receiver must see it in the order it was sent.
  constexpr uint32_t kBurst = 2000;
  std::thread sender([&] {
    for (uint32_t i = 0; i < kBurst; ++i)
      while (!pair.a.tun->inject(packet(1, 2, 100 + i, 1000))) std::this_thread::yield();
  });
  std::vector<uint32_t> got;
  while (auto p = pair.b.tun->receive(1000)) {
    got.push_back(sequenceOf(*p));
    if (got.back() == 100 + kBurst - 1) break;
  }
  sender.join();
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_GT(got.size(), kBurst / 2) << "most of the burst was lost";
  EXPECT_GE(std::stoull(pair.a.field("tx_bytes")), got.size() * 1020);
}

INSTANTIATE_TEST_SUITE_P(VirtioHeader, TwoEngines, testing::Bool());

// The session timers: which side starts a new handshake once the session has aged.
struct AgeCase {
  const char* name;
  Clock::duration age;
  bool initiatorSends;  // else the responder sends
  bool keysZeroed;      // the key material is gone before the send
};

class SessionAge : public testing::TestWithParam<AgeCase> {};

TEST_P(SessionAge, TheSenderStartsANewHandshakeAndThePacketArrives) {
  const AgeCase& c = GetParam();
  Pair pair;
  pair.establish();
  Engine& sender = c.initiatorSends ? pair.a : pair.b;
  Engine& receiver = c.initiatorSends ? pair.b : pair.a;
  size_t before = sender.logged("handshake complete");
  pair.advanceTo(c.age);
  if (c.keysZeroed) {
    ASSERT_TRUE(eventually([&] { return pair.a.logged("removing all keys") == 1 && pair.b.logged("removing all keys") == 1; }));
  }
  ASSERT_TRUE(sender.reaches(receiver, 7));
  EXPECT_TRUE(eventually([&] { return sender.logged("handshake complete") == before + 1; }));
  EXPECT_EQ(receiver.logged("handshake complete"), c.initiatorSends ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Timers, SessionAge,
    testing::Values(AgeCase{"RekeyAfterTimeOnTheInitiatorsSend", kRekeyAfterTime + 1s, true, false},
                    AgeCase{"RejectAfterTimeForTheInitiator", kRejectAfterTime + 1s, true, false},
                    AgeCase{"RejectAfterTimeForTheResponder", kRejectAfterTime + 1s, false, false},
                    AgeCase{"KeysZeroedAfterThreeRejectTimes", 3 * kRejectAfterTime + 1s, true, true}),
    [](const testing::TestParamInfo<AgeCase>& info) { return info.param.name; });

TEST(TwoEnginesTimers, InitiatorRenewsAnOldSessionWhenItReceivesTheResponderDoesNot) {
  Pair pair;
  pair.establish();
  // Past REKEY_AFTER_TIME the responder still sends on the session it has; close to
  // REJECT_AFTER_TIME the initiator renews the session on receiving.
  pair.advanceTo(kRekeyOnReceiveAge + 1s);
  ASSERT_TRUE(pair.b.reaches(pair.a, 3));
  EXPECT_TRUE(eventually([&] { return pair.a.logged("handshake complete") == 2; }));
  EXPECT_EQ(pair.b.logged("sending handshake initiation"), 0u);
}

TEST(TwoEnginesRoaming, FollowsThePeerToANewPort) {
  Pair pair;
  ASSERT_TRUE(pair.a.reaches(pair.b, 1));
  uint16_t oldPort = pair.b.port();
  ASSERT_EQ(pair.b.set("listen_port=0\n"), 0);
  ASSERT_NE(pair.b.port(), oldPort);
  // b's packets now come from its new port; a answers there.
  ASSERT_TRUE(pair.b.reaches(pair.a, 2));
  EXPECT_EQ(pair.a.field("endpoint"), "127.0.0.1:" + std::to_string(pair.b.port()));
  EXPECT_TRUE(pair.a.reaches(pair.b, 3));
}

// Traffic from a to b until stopped, b's side read as it comes.
struct Traffic {
  explicit Traffic(Pair& pair) : pair(pair) {
    sender = std::thread([this] {
      for (uint32_t i = 1000; !stop.load(); ++i) {
        this->pair.a.tun->inject(packet(1, 2, i, 500));
        if (i % 64 == 0) std::this_thread::sleep_for(1ms);
      }
    });
    reader = std::thread([this] {
      while (!stop.load()) this->pair.b.tun->receive(20);
    });
  }
  ~Traffic() {
    stop.store(true);
    sender.join();
    reader.join();
  }
  Pair& pair;
  std::atomic<bool> stop{false};
  std::thread sender, reader;
};

TEST(TwoEnginesUnderTraffic, PeerRemovedAndAddedAgain) {
  Pair pair;
  ASSERT_TRUE(pair.a.reaches(pair.b, 1));
  {
    Traffic traffic(pair);
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(pair.a.set("public_key=" + hex(pair.b.publicKey) + "\nremove=true\n"), 0);
      std::this_thread::sleep_for(5ms);
      pair.a.addPeer(pair.b);
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_EQ(pair.a.set("public_key=" + hex(pair.b.publicKey) + "\nremove=true\n"), 0);
  EXPECT_EQ(pair.a.field("public_key"), "");
  EXPECT_FALSE(pair.a.reaches(pair.b, 2, 300ms));
  pair.a.addPeer(pair.b);
  EXPECT_TRUE(pair.a.reaches(pair.b, 3)) << pair.logs();
}

TEST(TwoEnginesUnderTraffic, UpDownLoopsWhileConfigurationChanges) {
  Pair pair;
  ASSERT_TRUE(pair.a.reaches(pair.b, 1));
  Key third = x25519PublicKey(x25519GeneratePrivate());
  {
    Traffic traffic(pair);
    std::atomic<bool> done{false};
    std::thread configure([&] {
      for (int i = 0; !done.load(); ++i) {
        EXPECT_EQ(pair.a.set("listen_port=0\npublic_key=" + hex(third) + "\nallowed_ip=10.0.0.3/32\n" +
                             "persistent_keepalive_interval=" + std::to_string(i % 3) + "\n"),
                  0);
        pair.a.addPeer(pair.b);
        EXPECT_EQ(pair.a.set("public_key=" + hex(third) + "\nremove=true\n"), 0);
        (void)pair.a.device->ipcGet();
      }
    });
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(pair.a.device->down());
      std::this_thread::sleep_for(2ms);
      EXPECT_TRUE(pair.a.device->up());
      std::this_thread::sleep_for(5ms);
    }
    done.store(true);
    configure.join();
  }
  // a's last initiation may be recent (one a REKEY_TIMEOUT) or dropped by b as a flood: move past
  // both. b learns a's latest port from a's next handshake.
  pair.advance(kRekeyTimeout + 1s);
  EXPECT_TRUE(pair.a.reaches(pair.b, 2)) << pair.logs();
  EXPECT_TRUE(pair.b.reaches(pair.a, 3)) << pair.logs();
}

TEST(TwoEngines, DeviceCreateTakesAStandIn) {
  auto device = Device::Create(std::make_shared<SocketTun>("s", 1420, false), Logger{});
  ASSERT_TRUE(device);
  EXPECT_EQ((*device)->Name(), "s");
  EXPECT_TRUE((*device)->Up());
  (*device)->Close();
}

}  // namespace
}  // namespace quorvel::engine
