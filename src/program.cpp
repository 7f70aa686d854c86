#include "program.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "admin/restart.hpp"
#include "admin/server.hpp"
#include "admin/warnings.hpp"
#include "config/check.hpp"
#include "config/config.hpp"
#include "config/settings.hpp"
#include "proxy/proxy.hpp"
#include "util/file_set.hpp"
#include "util/instance_lock.hpp"
#include "util/log.hpp"
#include "util/log_format.hpp"
#include "util/program_directory.hpp"
#include "util/thread_guard.hpp"
#include "util/thread_start.hpp"
#include "wg/wg.hpp"

namespace quorvel {

using admin::Warnings;

namespace {

// The process-wide interface object: made by the run sequence, closed by Stop, which may come
// while the sequence is still in its first steps. It lives until the process ends, because the
// web server keeps using it.
std::atomic<wg::WgIface*> wgInterface{nullptr};

// Lines an administrator must see at start go to the log and to standard error as well: a
// service manager shows standard error, while the log file may never be opened.
void tell(log::Level level, const std::string& message) {
  log::write(level, message);
  log::Entry entry{level, std::chrono::system_clock::now(), message, nullptr};
  std::string line = ::isatty(STDERR_FILENO) ? log::FormatColoured(entry, true, {}) : log::FormatText(entry);
  std::fputs(line.c_str(), stderr);
}

// A failure of the run sequence: told, everything already put on the host (link or TUN device,
// control socket, forwarding, firewall rules) taken down again, and the process ended with status
// 1, so that a service manager sees the start fail instead of a process serving nothing.
[[noreturn]] void abandon(const std::string& message, log::Level level = log::Level::Error) {
  tell(level, message);
  if (wg::WgIface* iface = wgInterface.load()) (void)iface->Shutdown();
  std::fflush(nullptr);
  std::_Exit(1);
}

// One running copy per program directory. A second one would fail on the interface and, on its
// way out, could take down what the first one runs on; it is refused before it touches anything.
void lockProgramDirectory() {
  config::MakeDirectory();
  const std::string path = util::ProgramDirectory() + "conf/quorvel.lock";
  auto lock = util::InstanceLock::TryAcquire(path);
  if (!lock) log::fatal("cannot lock the program directory: {}", lock.error());
  if (!*lock) {
    log::fatal("another quorvel is already running from {} (it holds {})", util::ProgramDirectory(), path);
  }
  // Held until the process ends; the kernel releases it however that happens.
  static util::InstanceLock held = std::move(**lock);
}

// A replacement of the stored files (a restore) that the last run was killed in the middle of is
// completed or undone before anything reads them; the log is not open yet, so what happened is
// told once it is.
util::FileSetOutcome finishInterruptedReplacement() {
  auto finished = util::FinishFileSet(util::ProgramDirectory() + "conf");
  if (!finished) log::fatal("cannot finish the interrupted replacement of the stored files: {}", finished.error());
  return *finished;
}

void tellFinishedReplacement(util::FileSetOutcome outcome) {
  if (outcome == util::FileSetOutcome::completed)
    log::warn("a restore was interrupted after its files were complete: its settings and clients are in place");
  if (outcome == util::FileSetOutcome::undone)
    log::warn("a restore was interrupted before its files were complete: the settings and clients before it are kept");
}

void warnIfHostEmpty(const config::Config& config, Warnings& warnings) {
  if (!config.Host.empty()) return;
  // No quotation marks: standard error and the log escape them.
  std::string message = fmt::format(
      "host is empty in {}: every client configuration gets the endpoint :{}, which WireGuard "
      "clients refuse; set host to this server's public address or name",
      config::FilePath(), config.WgPort);
  // At error level, so that the log's default level keeps it.
  tell(log::Level::Error, message);
  warnings.Add(Warnings::kHostEmpty, std::move(message));
}

// Every value the settings page would refuse is reported. One the server cannot run with (a port,
// an address, the device, the MTU) ends the start; the others only reach client documents and the
// page, and a server that ran with them before keeps running.
void checkSettings(const config::Config& config) {
  auto settings = config::Settings::parse(config);
  if (settings) return;
  bool fatal = false;
  for (const config::Refusal& refused : settings.error()) {
    tell(log::Level::Error, fmt::format("setting {} in {} refused: {}", refused.key, config::FilePath(),
                                        refused.message));
    fatal = fatal || config::NeededToStart(refused.key);
  }
  if (fatal) abandon("cannot start with the settings refused above");
}

// Restarting is the init system's work: the running executable is started again as
// "quorvel -s restart", in a session of its own and holding none of this process's descriptors
// (the listening sockets among them), so that it outlives this process, which the init system
// stops on the way, and the new process can listen where this one did.
class ServiceRestarter final : public admin::Restarter {
 public:
  explicit ServiceRestarter(service::Service& service) : service_(service) {}

  // Under a service manager (not started from a terminal) and installed as the service that runs,
  // so that "-s restart" reaches this process. Asked when the page asks, not at start: an init
  // script writes the process's pid file only after starting it.
  bool available() const override {
    if (known_.load()) return true;
    const service::System* system = service::ChosenSystem();
    if (system == nullptr || system->Interactive()) return false;
    auto status = service_.Status();
    known_ = status && *status == service::Status::Running;
    return known_.load();
  }

  Status restart() override {
    // Late enough for the answer to the page to be on its way.
    std::vector<std::thread> waiter;
    auto started = util::StartThread(waiter, "the restart's thread", [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (auto spawned = spawnRestart(); !spawned) log::error("cannot restart: {}", spawned.error());
    });
    if (!started) return started;
    waiter.front().detach();
    return {};
  }

 private:
  static Status spawnRestart() {
    char* argv[] = {const_cast<char*>("quorvel"), const_cast<char*>("-s"), const_cast<char*>("restart"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t child = 0;
    int error = posix_spawn(&child, "/proc/self/exe", &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return fail("{}", std::strerror(error));
    // Reaped on its own thread; the init system usually ends this process before it is done.
    std::vector<std::thread> reaper;
    if (auto started = util::StartThread(reaper, "the restart's reaper", [child] { ::waitpid(child, nullptr, 0); }); !started)
      log::warn("{}: the restarting process stays a zombie until it ends", started.error());
    for (auto& thread : reaper) thread.detach();
    return {};
  }

  service::Service& service_;
  mutable std::atomic<bool> known_{false};
};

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

void run(service::Service& service) {
  lockProgramDirectory();
  util::FileSetOutcome replacement = finishInterruptedReplacement();

  auto config = config::LoadOrCreate();
  if (!config) log::fatal("failed to load or create config: {}", config.error());

  if (auto status = log::InitLog(config->LogLevel, util::ProgramDirectory() + "quorvel.log"); !status)
    log::fatal("failed to init log: {}", status.error());
  tellFinishedReplacement(replacement);
  checkSettings(*config);

  // Read by the web server's threads and added to by the relay's, for the rest of the process.
  static Warnings warnings;
  warnIfHostEmpty(*config, warnings);

  auto made = wg::WgIface::New(*config);
  if (!made) abandon(fmt::format("failed to init wireguard: {}", made.error()), log::Level::Fatal);
  wg::WgIface& iface = *made->release();
  wgInterface.store(&iface);

  if (auto status = iface.Create(); !status) abandon(fmt::format("failed to create wireguard: {}", status.error()));
  auto relay = proxy::New(config->WgProxyAddress, static_cast<int>(config->WgPort));
  if (!relay) abandon(fmt::format("failed to create proxy: {}", relay.error()));
  // A relay that cannot listen (its port taken) or start its threads is the one failure the
  // server runs on with: the page and the VPN work without it, and the page shows why the relay
  // does not.
  auto relayFailed = [](const Error& error) {
    std::string message = fmt::format("failed to start proxy: {}", error);
    tell(log::Level::Error, message);
    warnings.Add(Warnings::kRelayFailed, std::move(message));
  };
  std::vector<std::thread> relayThread;
  auto started = util::StartThread(relayThread, "the relay's thread", [relay = std::move(*relay), relayFailed] {
    util::RunGuarded("relay", [&] {
      if (auto status = relay.Start(); !status) relayFailed(status.error());
    });
  });
  if (!started) relayFailed(started.error());
  for (auto& thread : relayThread) thread.detach();

  // The web server keeps this thread for the rest of the process.
  static ServiceRestarter restarter(service);
  auto served = admin::Serve(*config, iface, warnings, &restarter);
  abandon(fmt::format("failed to start web server: {}", served.error()));
}

quorvel::Status Program::Start(service::Service& service) {
  // An exception that leaves the run sequence (a thread the system would not make, for one) is a
  // failed start like any other: told, undone, status 1.
  auto guardedRun = [&service] {
    try {
      run(service);
    } catch (const std::exception& error) {
      abandon(fmt::format("the server stopped: {}", error.what()));
    } catch (...) {
      abandon("the server stopped: unknown exception");
    }
  };
  std::vector<std::thread> server;
  if (auto started = util::StartThread(server, "the server's thread", guardedRun); !started) return started;
  server.front().detach();
  return {};
}

quorvel::Status Program::Stop(service::Service&) {
  log::info("shutdown signal received");
  if (wg::WgIface* iface = wgInterface.load()) (void)iface->Shutdown();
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
