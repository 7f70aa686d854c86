#include "wgctl/client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quorvel::wgctl {
namespace {

// A stand-in engine on <folder>/wgfake.sock that answers one connection with a scripted text,
// written a few bytes at a time after `delay`, and keeps the request it got. With no answer at all
// (nullopt) it holds the connection, silent, until the client hangs up.
class FakeEngine {
 public:
  explicit FakeEngine(std::optional<std::string> answer,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : answer_(std::move(answer)), delay_(delay) {
    char pattern[] = "/tmp/wgctl-test.XXXXXX";
    folder_ = mkdtemp(pattern);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = folder_ + "/wgfake.sock";
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeEngine() {
    ::shutdown(listener_, SHUT_RDWR);  // ends an accept that no client came to
    thread_.join();
    ::close(listener_);
    std::filesystem::remove_all(folder_);
  }
  const std::string& folder() const { return folder_; }
  // Only valid once the client call has returned.
  const std::string& request() const { return request_; }

 private:
  void serve() {
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    // Read in blocks: a change for thousands of peers read a byte per call took longer, under the
    // sanitizers on a busy machine, than the client's whole deadline.
    char block[4096];
    while (request_.find("\n\n") == std::string::npos) {
      const ssize_t got = ::read(connection, block, sizeof block);
      if (got <= 0) break;
      request_.append(block, static_cast<size_t>(got));
    }
    if (!answer_) {
      while (::read(connection, block, sizeof block) > 0) {
      }
    }
    std::this_thread::sleep_for(delay_);
    const std::string answer = answer_.value_or("");
    for (size_t i = 0; i < answer.size(); i += 3) {
      // The client may hang up once it has its answer: no SIGPIPE for the rest.
      (void)::send(connection, answer.data() + i, std::min<size_t>(3, answer.size() - i), MSG_NOSIGNAL);
    }
    ::close(connection);
  }

  std::optional<std::string> answer_;
  std::chrono::milliseconds delay_;
  std::string folder_;
  int listener_ = -1;
  std::string request_;
  std::thread thread_;
};

TEST(WgctlClient, ReadsAnAnswerThatArrivesInPieces) {
  FakeEngine engine("listen_port=51820\npublic_key=" + std::string(64, 'a') + "\nerrno=0\n\nnext");
  auto client = Client::Open(engine.folder());
  ASSERT_TRUE(client);
  auto device = client->GetDevice("wgfake");
  ASSERT_TRUE(device) << device.error().message;
  EXPECT_EQ(device->name, "wgfake");
  EXPECT_EQ(device->listenPort, 51820);
  ASSERT_EQ(device->peers.size(), 1u);
  EXPECT_TRUE(client->Close());
  EXPECT_EQ(engine.request(), "get=1\n\n");
}

TEST(WgctlClient, SendsTheChangeAndReportsTheEnginesErrno) {
  FakeEngine engine("errno=98\n\n");
  auto client = Client::Open(engine.folder());
  DeviceConfig config;
  config.listenPort = 51820;
  auto status = client->ConfigureDevice("wgfake", config);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "address already in use");
  EXPECT_EQ(engine.request(), "set=1\nlisten_port=51820\n\n");
}

TEST(WgctlClient, AnEngineThatHangsUpIsAnError) {
  FakeEngine engine("listen_port=1\n");
  auto client = Client::Open(engine.folder());
  auto device = client->GetDevice("wgfake");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message, engine.folder() + "/wgfake.sock closed the connection before answering");
}

// The call runs under the interface lock: an engine that takes the request and never answers
// holds it for a few seconds, not for ever.
TEST(WgctlClient, AnEngineThatNeverAnswersIsGivenUp) {
  FakeEngine engine(std::nullopt);
  auto client = Client::Open(engine.folder());
  auto device = std::async(std::launch::async, [&] { return client->GetDevice("wgfake"); });
  ASSERT_EQ(device.wait_for(std::chrono::minutes(1)), std::future_status::ready) << "still waiting";
  auto answer = device.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, ETIMEDOUT);
  EXPECT_EQ(answer.error().message, engine.folder() + "/wgfake.sock did not answer within 10 seconds");
}

// A start with thousands of clients sends them all in one change, which the engine answers only
// once it has applied every one: that may take longer than a small request is allowed.
TEST(WgctlClient, ALargeChangeIsGivenTimeInProportionToItsSize) {
  FakeEngine engine("errno=0\n\n", std::chrono::seconds(12));
  DeviceConfig config;
  config.replacePeers = true;
  for (int i = 0; i < 2000; ++i) {
    util::Key::Bytes bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
    PeerConfig peer;
    peer.publicKey = util::Key(bytes);
    peer.replaceAllowedIps = true;
    config.peers.push_back(peer);
  }
  auto client = Client::Open(engine.folder());
  auto status = client->ConfigureDevice("wgfake", config);
  EXPECT_TRUE(status) << status.error().message;
}

TEST(WgctlClient, NamesThatLeaveTheControlFolderAreRefused) {
  auto client = Client::Open("/nonexistent");
  for (const char* name : {"", ".", "..", "../x", "a/b", "sixteen-chars-xx", "with space"}) {
    auto device = client->GetDevice(name);
    ASSERT_FALSE(device) << name;
    EXPECT_EQ(device.error().message, fmt::format("invalid WireGuard interface name \"{}\"", name));
  }
}

}  // namespace
}  // namespace quorvel::wgctl
