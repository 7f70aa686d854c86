// quorvel_service_driver [-s ACTION]: installs, controls and runs itself as the service
// "$QUORVEL_TEST_SERVICE" (default quorvel) through the service layer. Under "run" it prints
// "started", waits for SIGTERM or SIGINT, prints "stopped" and exits 0.
// QUORVEL_TEST_SYSTEM names the init system to use (such as "linux-rcs") instead of detection.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/service.hpp"

namespace {

using namespace quorvel::service;

class Program : public Interface {
 public:
  quorvel::Status Start(Service& service) override {
    std::printf("started %s on %s\n", service.String().c_str(), service.Platform().c_str());
    std::fflush(stdout);
    return {};
  }
  quorvel::Status Stop(Service&) override {
    std::printf("stopped\n");
    std::fflush(stdout);
    return {};
  }
};

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string action = "run";
  int option;
  while ((option = ::getopt(argc, argv, "s:")) != -1) {
    if (option != 's') return 2;
    action = optarg;
  }
  if (const char* wanted = std::getenv("QUORVEL_TEST_SYSTEM")) {
    std::vector<System> systems;
    for (System system : HostSystems()) {
      if (system.name == wanted) {
        system.detect = [] { return true; };
        systems.push_back(std::move(system));
      }
    }
    ChooseSystem(std::move(systems));
  }

  Config config;
  const char* name = std::getenv("QUORVEL_TEST_SERVICE");
  config.Name = name ? name : "quorvel";
  config.DisplayName = "Quorvel Service";
  config.Description = "Quorvel WireGuard Server";
  config.Dependencies = {"After=network.target syslog.target dovrane.service"};
  config.Option.set("TimeoutStopSec", "7s");

  Program program;
  auto service = New(program, config);
  if (!service) fatal(service.error().message);
  if (action == "run") {
    if (auto ran = (*service)->Run(); !ran) fatal(ran.error().message);
  } else if (action == "status") {
    auto status = (*service)->Status();
    if (!status) fatal(status.error().message);
    if (*status == Status::Running) std::printf("Running\n");
    if (*status == Status::Stopped) std::printf("Stopped\n");
  } else {
    if (auto done = Control(**service, action); !done) fatal(done.error().message);
    std::printf("Success\n");
  }
  return 0;
}
