// wg-engine-driver NAME [MTU]: the engine as a stand-alone program for tests and benchmarks.
// Runs until SIGTERM or SIGINT. QUORVEL_ENGINE_LOG=verbose makes the engine talk.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "engine/engine.hpp"

using namespace quorvel;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s NAME [MTU]\n", argv[0]);
    return 2;
  }
  std::string name = argv[1];
  // Text that is not a number becomes 0 here and goes to CreateTun as it stands.
  int mtu = argc > 2 ? std::atoi(argv[2]) : 1420;

  // Both signals are blocked before the acceptor thread starts, because a new thread inherits the
  // mask of its creator. With them unblocked, their default action would end the process before
  // sigwait could take the signal and the close calls could run.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto tun = engine::CreateTun(name, mtu);
  if (!tun) {
    std::fprintf(stderr, "%s\n", tun.error().message.c_str());
    return 1;
  }
  engine::Logger logger;
  const char* level = std::getenv("QUORVEL_ENGINE_LOG");
  if (level && std::strcmp(level, "verbose") == 0) logger.level = engine::Logger::Level::Verbose;
  if (level && std::strcmp(level, "error") == 0) logger.level = engine::Logger::Level::Error;
  logger.prefix = "[" + name + "] ";
  auto device = engine::Device::Create(*tun, logger);
  if (!device) {
    std::fprintf(stderr, "%s\n", device.error().message.c_str());
    return 1;
  }
  auto listener = engine::UapiListener::Open(name);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().message.c_str());
    return 1;
  }
  // Each connection is served on a detached thread with its own copy of the device handle, so a
  // long session does not hold up the next Accept. The loop ends at the first Accept result that
  // tests false.
  std::thread acceptor([&] {
    while (auto connection = (*listener)->Accept())
      std::thread([device = *device, c = std::move(*connection)]() mutable { device->ServeUapi(std::move(c)); })
          .detach();
  });
  if (auto up = (*device)->Up(); !up) {
    std::fprintf(stderr, "%s\n", up.error().message.c_str());
    return 1;
  }

  int signal = 0;
  sigwait(&signals, &signal);
  (*device)->Close();
  (void)(*listener)->Close();
  // The join waits for the accept loop to end, so the listener has to be closed before it.
  acceptor.join();
  return 0;
}
