// The user-space back-end: a TUN device driven by our WireGuard engine, configured like a kernel
// interface through the engine's control socket in /var/run/wireguard.

#include "engine/engine.hpp"
#include "util/log.hpp"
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
  acceptTask_ = std::thread([this, device = tunDevice, listener = uapiListener.get()] {
    acceptControlConnections(device, *listener);
  });
  log::debug("UAPI listener started");

  if (auto configured = configure(); !configured) return configured;
  return tunDevice->Up();
}

// Serves every control connection (our own configuration client, wg, wg-quick) on a task of its
// own until Close closes the listener. Takes no lock: the engine orders the requests itself.
void WgIface::acceptControlConnections(std::shared_ptr<engine::Device> device,
                                       engine::UapiListener& listener) {
  while (true) {
    auto connection = listener.Accept();
    if (!connection) {
      log::trace("uapi Accept failed with error:  {}", connection.error());
      return;
    }
    std::thread([device, c = std::move(*connection)]() mutable { device->ServeUapi(std::move(c)); })
        .detach();
  }
}

}  // namespace quorvel::wg
