#include "program.hpp"

#include <cstdio>
#include <thread>

#include "config/config.hpp"
#include "util/log.hpp"
#include "util/program_directory.hpp"

namespace quorvel {

service::Config ServiceDescription() {
  service::Config description;
  description.Name = "quorvel";
  description.DisplayName = "Quorvel Service";
  description.Description = "Quorvel WireGuard Server";
  description.Dependencies = {"After=network.target syslog.target dovrane.service"};
  description.Option.set(std::string(service::option::TimeoutStopSec), std::string("7s"));
  return description;
}

void run() {
  auto config = config::LoadOrCreate();
  if (!config) log::fatal("failed to load or create config: {}", config.error());

  if (auto status = log::InitLog(config->LogLevel, util::ProgramDirectory() + "quorvel.log"); !status)
    log::fatal("failed to init log: {}", status.error());

  // Next in the sequence, each only after the one before it succeeded: the WireGuard interface,
  // the WebSocket relay, and last the web server, which keeps this thread from then on.
}

quorvel::Status Program::Start(service::Service&) {
  std::thread(run).detach();
  return {};
}

quorvel::Status Program::Stop(service::Service&) {
  log::info("shutdown signal received");
  return {};
}

void serviceHandler(std::string_view action) {
  Program program;
  const service::Config description = ServiceDescription();
  auto made = service::New(program, description);
  if (!made) log::fatalMessage(made.error().what());
  service::Service& service = **made;

  if (action == "run") {
    if (auto status = service.Run(); !status) log::fatalMessage(status.error().what());
    return;
  }
  if (action == "status") {
    auto status = service.Status();
    if (!status) log::fatalMessage(status.error().what());
    if (*status == service::Status::Running) std::puts("Running");
    if (*status == service::Status::Stopped) std::puts("Stopped");
    return;
  }
  if (auto status = service::Control(service, action); !status) log::fatalMessage(status.error().what());
  std::puts("Success");
}

}  // namespace quorvel
