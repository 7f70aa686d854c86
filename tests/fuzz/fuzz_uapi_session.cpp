// libFuzzer harness: the engine's side of the control socket. The input is what a client writes
// on one connection (get and set requests, or anything else); the engine's real connection
// handler serves it over a socket pair, and every answer it gives to a get must read back in our
// own configuration client. The engine runs over a real TUN device in a network namespace of the
// harness's own, so nothing of the host is touched; it is never brought up.
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/engine.hpp"
#include "wgctl/uapi.hpp"

using namespace quorvel;

namespace {

std::shared_ptr<engine::Device> device;

// One thread serves every input's connection, as the engine's listener would, one at a time: a
// thread started per input cost more than the input itself.
class Server {
 public:
  Server() : thread_([this] { loop(); }) { thread_.detach(); }

  void start(int fd) {
    std::lock_guard lock(mutex_);
    pending_ = fd;
    changed_.notify_all();
  }

  void waitUntilServed() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !pending_; });
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return pending_.has_value(); });
      int fd = *pending_;
      lock.unlock();
      device->ServeUapi(engine::UapiConnection(fd));
      lock.lock();
      pending_.reset();
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<int> pending_;
  std::thread thread_;
};

// Forgets what earlier inputs set (the private key included), so that each input starts from the
// same device and a finding replays on its own.
constexpr std::string_view kReset =
    "set=1\n"
    "private_key=0000000000000000000000000000000000000000000000000000000000000000\n"
    "replace_peers=true\nlisten_port=0\nfwmark=0\n\n";

// libFuzzer's timer signal interrupts these calls every second; that is no reason to stop.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string readAll(int fd) {
  std::string out;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("fuzz_uapi_session needs root for a network namespace of its own");
    std::exit(1);
  }
  auto tun = engine::CreateTun("quorvelfz0", 1420);
  if (!tun) {
    std::fprintf(stderr, "fuzz_uapi_session: %s\n", tun.error().what().c_str());
    std::exit(1);
  }
  auto made = engine::Device::Create(*tun, {});
  if (!made) {
    std::fprintf(stderr, "fuzz_uapi_session: %s\n", made.error().what().c_str());
    std::exit(1);
  }
  device = *made;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  // Never destroyed: its thread waits on it until the process ends.
  static Server* server = new Server;
  server->start(ends[1]);
  // The whole input goes out before any answer is read: inputs are far smaller than the
  // socket's buffer, so the engine never waits on a full socket meanwhile.
  std::string requests = std::string(kReset) + std::string(reinterpret_cast<const char*>(data), size);
  bool written = writeAll(ends[0], requests);
  ::shutdown(ends[0], SHUT_WR);
  std::string answers = written ? readAll(ends[0]) : std::string();
  server->waitUntilServed();
  ::close(ends[0]);

  std::string_view rest = answers;
  while (!rest.empty()) {
    size_t end = wgctl::uapi::answerEnd(rest);
    if (end == std::string_view::npos) break;
    std::string_view answer = rest.substr(0, end);
    rest.remove_prefix(end);
    // Only a get is answered with more than its errno line.
    if (!answer.starts_with("errno=") && !wgctl::uapi::parseGetAnswer(answer)) __builtin_trap();
    (void)wgctl::uapi::parseSetAnswer(answer);
  }
  return 0;
}
