#include "wg/wg.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "engine/engine.hpp"
#include "util/log.hpp"
#include "wg/forwarding.hpp"
#include "wg/program_runner.hpp"

namespace quorvel::wg {

WgIface::WgIface(const config::Config& config, Host host)
    : Device(config.WgDevice),
      AdminPort(config.Port),
      Port(config.WgPort),
      MTU(config.WgMTU),
      privateKey(config.WgPrivateKey),
      host_(std::move(host)) {
  if (auto colon = config.WgProxyAddress.rfind(':'); colon != std::string::npos) {
    ProxyPort = config.WgProxyAddress.substr(colon + 1);
  }
}

WgIface::~WgIface() {
  // Close normally ran at stop; this only keeps an object that was never closed from leaving a
  // running accept task behind.
  if (acceptTask_.joinable()) {
    if (uapiListener) (void)uapiListener->Close();
    acceptTask_.join();
  }
  if (tunDevice) tunDevice->Close();
}

Result<std::unique_ptr<WgIface>> WgIface::New(const config::Config& config, Host host) {
  auto address = parseAddress(config.WgAddress);
  if (!address) return fail(address.error());
  std::unique_ptr<WgIface> iface(new WgIface(config, std::move(host)));
  iface->Address = *address;
  return iface;
}

Status WgIface::Create() {
  std::lock_guard lock(mu);
  if (host_.modules.WireguardModuleIsLoaded()) {
    log::info("using kernel WireGuard");
    if (auto created = createWithKernel(); !created) return created;
  } else if (!host_.modules.tunModuleIsLoaded()) {
    return fail("couldn't check or load tun module");
  } else {
    log::info("using userspace WireGuard");
    if (auto created = createWithUserspace(); !created) return created;
  }
  auto turnedOn = setIPForwarding(host_.ipForwardPath, true);
  if (!turnedOn) return fail(turnedOn.error());
  forwardingTurnedOn_ = forwardingTurnedOn_ || *turnedOn;
  return installFirewall();
}

Status WgIface::installFirewall() {
  std::string searchPath = host_.searchPath.empty() ? processSearchPath() : host_.searchPath;
  if (auto present = ensureIptables(searchPath, host_.out ? *host_.out : std::cout); !present) {
    return present;
  }
  auto handle = Iptables::New(searchPath);
  if (!handle) return fail(handle.error());
  iptables = std::move(*handle);
  auto rules = firewallRules({Name, Device, Address.Network.String(), Port, AdminPort, ProxyPort});
  for (const auto& rule : rules) {
    if (auto inserted = iptables->Insert(rule, 1); !inserted) return inserted;
    insertedRules_.push_back(rule);
  }
  return {};
}

Status WgIface::Close() {
  std::lock_guard lock(mu);
  Status interfaceClosed;
  if (tunDevice) {
    tunDevice->Close();
    tunDevice.reset();
    Interface.reset();
  } else if (Interface) {
    interfaceClosed = Interface->Close();
    if (!interfaceClosed) log::debug("failed to close interface: {}", interfaceClosed.error());
    Interface.reset();
  }

  std::string socketPath = engine::UapiListener::SocketPath(Name);
  struct stat st{};
  if (stat(socketPath.c_str(), &st) == 0) unlink(socketPath.c_str());

  std::optional<Status> listenerClosed;
  if (uapiListener) {
    listenerClosed = uapiListener->Close();
    if (!*listenerClosed) log::error("failed to close uapi listener: {}", listenerClosed->error());
    if (acceptTask_.joinable()) acceptTask_.join();
    uapiListener.reset();
  }

  if (forwardingTurnedOn_) {
    (void)setIPForwarding(host_.ipForwardPath, false);
    forwardingTurnedOn_ = false;
  }

  if (iptables) {
    for (const auto& rule : insertedRules_) (void)iptables->Delete(rule);
    insertedRules_.clear();
    iptables.reset();
  }
  return listenerClosed ? *listenerClosed : interfaceClosed;
}

}  // namespace quorvel::wg
