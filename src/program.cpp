#include "program.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "config/config.hpp"
#include "proxy/proxy.hpp"
#include "util/log.hpp"
#include "util/program_directory.hpp"
#include "web/server.hpp"
#include "wg/wg.hpp"

namespace quorvel {

namespace {

// The process-wide interface object: made by the run sequence, closed by Stop, which may come
// while the sequence is still in its first steps. It lives until the process ends, because the
// web server keeps using it.
std::atomic<wg::WgIface*> wgInterface{nullptr};

}  // namespace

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

  auto made = wg::WgIface::New(*config);
  if (!made) log::fatal("failed to init wireguard: {}", made.error());
  wg::WgIface& iface = *made->release();
  wgInterface.store(&iface);

  if (auto status = iface.Create(); !status) {
    log::error("failed to create wireguard: {}", status.error());
    return;
  }
  auto relay = proxy::New(config->WgProxyAddress, static_cast<int>(config->WgPort));
  if (!relay) {
    log::error("failed to create proxy: {}", relay.error());
    return;
  }
  std::thread([relay = std::move(*relay)] {
    if (auto status = relay.Start(); !status) log::error("failed to start proxy: {}", status.error());
  }).detach();

  // The web server keeps this thread for the rest of the process.
  if (auto status = web::Serve(*config, iface); !status)
    log::error("failed to start web server: {}", status.error());
}

quorvel::Status Program::Start(service::Service&) {
  std::thread(run).detach();
  return {};
}

quorvel::Status Program::Stop(service::Service&) {
  log::info("shutdown signal received");
  if (wg::WgIface* iface = wgInterface.load()) (void)iface->Close();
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
