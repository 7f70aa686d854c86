/*
 * Runs an AcceptLoop on a loopback listener and checks that its sockets are close-on-exec and that
 * it survives a full descriptor table. The loop works on an io_context driven by one background
 * thread, while the test body connects clients from the main thread. What the serve handler sees
 * comes back through atomics, which the tests poll with eventually().
 */
#include "util/accept_loop.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "descriptor_exhaustion.hpp"
#include "util/sockets.hpp"

namespace quorvel::util {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Polls `condition` for up to five seconds.
template <class Condition>
bool eventually(Condition condition) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return condition();
}

class AcceptLoopTest : public testing::Test {
 protected:
  // Port 0 lets the kernel choose a free port, which connect() reads back from the acceptor. The
  // loop is started before the thread, because run() returns at once when the context has no work.
  void SetUp() override {
    ASSERT_FALSE(Listen(acceptor_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
    loop_.emplace("test", acceptor_, ConnectionCaps{.total = 8, .perAddress = 8},
                  AcceptLoop::Handlers{
                      .executorForNext = [this]() -> asio::any_io_executor { return io_.get_executor(); },
                      .serve =
                          [this](tcp::socket socket, ConnectionLimiter::Ticket place) {
                            acceptedCloseOnExec_ = closeOnExec(socket.native_handle());
                            // Keeping the socket and its ticket holds the connection open and its
                            // place taken until the fixture goes.
                            served_.push_back({std::move(socket), std::move(place)});
                            // Raised last, so a test that sees the new count also sees the flag
                            // stored above.
                            ++servedCount_;
                          },
                      .failed = [](const boost::system::error_code& error) { ADD_FAILURE() << error.message(); },
                  });
    loop_->start();
    thread_ = std::thread([this] { io_.run(); });
  }

  // The thread is joined before the members go, since its handlers use them.
  void TearDown() override {
    io_.stop();
    thread_.join();
  }

  static int clientSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

  // The connection itself is made by the kernel, whatever the server does.
  void connect(int fd) {
    const auto address = acceptor_.local_endpoint();
    EXPECT_EQ(::connect(fd, address.data(), static_cast<socklen_t>(address.size())), 0);
  }

  int connectClient() {
    const int fd = clientSocket();
    connect(fd);
    return fd;
  }

  // Members are destroyed in reverse order: the held sockets and tickets first, then the loop, the
  // acceptor and the context.
  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  std::optional<AcceptLoop> loop_;
  std::vector<std::pair<tcp::socket, ConnectionLimiter::Ticket>> served_;  // on the io thread only
  std::atomic<int> servedCount_ = 0;
  std::atomic<bool> acceptedCloseOnExec_ = false;
  std::thread thread_;
};

TEST_F(AcceptLoopTest, SocketsAreCloseOnExecFromTheStart) {
  EXPECT_TRUE(closeOnExec(acceptor_.native_handle()));
  const int client = connectClient();
  ASSERT_TRUE(eventually([&] { return servedCount_ == 1; }));
  EXPECT_TRUE(acceptedCloseOnExec_);
  ::close(client);
}

// Out of descriptors, accept fails; the loop pauses and takes the waiting client once one is free.
TEST_F(AcceptLoopTest, RunningOutOfDescriptorsIsWaitedOut) {
  SKIP_UNDER_SANITIZERS();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Connected only once the table is full, so the server cannot take it before.
  const int client = clientSocket();
  // open() returns the lowest free number, so the probe tells where the free part of the table
  // begins. If it is 12, the limit becomes 28 and the filler can take at most the 16 numbers from
  // 12 to 27.
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(probe);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  connect(client);

  // Gives the loop time to try the waiting client and fail. The count is read before the filler is
  // closed, as the client may be served right after that.
  std::this_thread::sleep_for(100ms);
  const int servedWhileFull = servedCount_;
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(servedWhileFull, 0);
  EXPECT_TRUE(eventually([&] { return servedCount_ == 1; })) << "the loop gave up";
  ::close(client);
}

}  // namespace
}  // namespace quorvel::util
