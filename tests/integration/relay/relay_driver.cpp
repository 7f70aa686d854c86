// Runs the relay alone, as the run sequence does, for tests and benchmarks that need one before
// the whole server can carry them:  quorvel_relay_driver LISTEN_ADDRESS WIREGUARD_PORT [LEVEL LOG]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "proxy/proxy.hpp"
#include "util/log.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s LISTEN_ADDRESS WIREGUARD_PORT [LOG_LEVEL LOG_FILE]\n", argv[0]);
    return 2;
  }
  if (argc == 5) {
    if (auto logged = quorvel::log::InitLog(argv[3], argv[4]); !logged) {
      std::fprintf(stderr, "%s\n", logged.error().what().c_str());
      return 1;
    }
  }
  auto proxy = quorvel::proxy::New(argv[1], std::atoi(argv[2]));
  if (!proxy) {
    quorvel::log::error("failed to create proxy: {}", proxy.error());
    return 1;
  }
  if (auto served = proxy->Start(); !served) {
    quorvel::log::error("failed to start proxy: {}", served.error());
    return 1;
  }
  return 0;
}
