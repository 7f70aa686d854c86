// The user-space back-end: a TUN device driven by our WireGuard engine, configured like a kernel
// interface through the engine's control socket in /var/run/wireguard.

#include <exception>
#include <system_error>
#include <thread>

#include "engine/engine.hpp"
#include "util/log.hpp"
#include "util/thread_guard.hpp"
#include "wg/wg.hpp"

namespace quorvel::wg {
namespace {

class TunInterface final : public NetInterface {
 public:
  explicit TunInterface(std::shared_ptr<engine::Tun> tun) : tun_(std::move(tun)) {}
  Status Close() override { return tun_->Close(); }

 private:
  std::shared_ptr<engine::Tun> tun_;
};

Result<std::unique_ptr<engine::UapiListener>> getUAPI(const std::string& name) {
  return engine::UapiListener::Open(name);
}

}  // namespace

Status WgIface::createWithUserspace() {
  auto tun = engine::CreateTun(Name, static_cast<int>(MTU));
  if (!tun) return fail(tun.error());
  Interface = std::make_unique<TunInterface>(*tun);

  auto device = engine::Device::Create(*tun, engine::Logger{engine::Logger::Level::Silent, "[nuvi] ", {}});
  if (!device) return fail(device.error());
  tunDevice = *device;

  if (auto assigned = assignAddr(); !assigned) return assigned;

  auto listener = getUAPI(Name);
  if (!listener) return fail(listener.error());
  uapiListener = std::move(*listener);
  try {
    acceptTask_ = std::thread([device = tunDevice, listener = uapiListener.get()] {
      util::RunGuarded("control socket", [&] { acceptControlConnections(device, *listener); });
    });
  } catch (const std::system_error& error) {
    // At the task limit (a service manager's TasksMax) the start fails with its reason instead of
    // the exception ending the process; with nobody to accept, the socket goes at once, so that
    // no client waits on it.
    uapiListener.reset();
    return failErrno(error.code().value(), "cannot start the control socket's thread");
  }
  log::debug("UAPI listener started");

  if (auto configured = configure(); !configured) return configured;
  return tunDevice->Up();
}

// Serves every control connection (our own configuration client, wg, wg-quick) on a task of its
// own until Close closes the listener. Takes no lock: the engine orders the requests itself.
void WgIface::acceptControlConnections(std::shared_ptr<engine::Device> device,
                                       engine::UapiListener& listener) {
  log::RateLimitedLine paused(log::Level::Error);
  while (true) {
    auto connection = listener.Accept([&](const Error& error) {
      paused.write(fmt::format("uapi accept paused: {}", error));
    });
    if (!connection) {
      log::trace("uapi Accept failed with error:  {}", connection.error());
      return;
    }
    try {
      std::thread([device, c = std::move(*connection)]() mutable {
        util::RunGuarded("control connection", [&] { device->ServeUapi(std::move(c)); });
      }).detach();
    } catch (const std::exception& error) {
      // Out of threads or memory: this client is hung up on (the failed thread's closure closes
      // its socket), and the loop goes on for the next, as it does when accept itself fails.
      paused.write(fmt::format("uapi connection refused: cannot start its thread: {}", error.what()));
    }
  }
}

}  // namespace quorvel::wg
