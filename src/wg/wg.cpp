#include "wg/wg.hpp"

#include <chrono>
#include <iostream>

#include "engine/engine.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/program_directory.hpp"
#include "util/process.hpp"
#include "wg/forwarding.hpp"
#include "wg/peer_store.hpp"

namespace quorvel::wg {

namespace {

// How long Close waits for a client operation to let go of the interface. Each of them is
// bounded (the control socket's time limits, the firewall command's), so this is reached only when
// something hangs; stopping then still ends well within a service manager's stop timeout.
constexpr auto kCloseWait = std::chrono::seconds(3);

}  // namespace

WgIface::WgIface(const config::Config& config, Host host)
    : Device(config.WgDevice),
      AdminPort(config.Port),
      Port(config.WgPort),
      MTU(config.WgMTU),
      privateKey(config.WgPrivateKey),
      settings_(config),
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
  if (!config.WgAddress6.empty()) {
    auto address6 = parseAddress6(config.WgAddress6);
    if (!address6) return fail(address6.error());
    iface->Address6 = *address6;
  }
  return iface;
}

Status WgIface::Create() {
  std::lock_guard lock(mu);
  if (shuttingDown()) return fail("interface {} is shutting down", Name);
  removeStaleReplacements();
  if (Address6 && access(ipv6ForwardingPath(host_.ipv6ConfPath).c_str(), F_OK) != 0) {
    log::warn("IPv6 is not available on this host: running IPv4-only");
    Address6.reset();
  }
  if (host_.modules.WireguardModuleIsLoaded()) {
    log::info("using kernel WireGuard");
    if (auto created = createWithKernel(); !created) return created;
  } else if (!host_.modules.tunModuleIsLoaded()) {
    return fail("couldn't check or load tun module");
  } else {
    log::info("using userspace WireGuard");
    if (auto created = createWithUserspace(); !created) return created;
  }
  if (auto forwarding = turnOnForwarding(); !forwarding) return forwarding;
  return installFirewall();
}

// Each switch that changes is recorded at once, so that Close puts back exactly what changed.
Status WgIface::turnOnForwarding() {
  std::lock_guard changing(hostMu_);
  if (changes_.closing) return fail("interface {} is shutting down", Name);
  auto turnedOn = setIPForwarding(host_.ipForwardPath, true);
  if (!turnedOn) return fail(turnedOn.error());
  if (*turnedOn) changes_.sysctlRestores.push_back({host_.ipForwardPath, '0', std::nullopt});
  if (!Address6) return {};

  // With IPv6 forwarding on, Linux ignores router advertisements on interfaces whose accept_ra
  // is 1, and many hosts learn their own IPv6 default route from them; 2 keeps them coming. It
  // is raised before forwarding goes on, so the route never lapses.
  auto acceptRa = acceptRaPath(host_.ipv6ConfPath, Device);
  auto raised = acceptRa ? setSysctlFlag(*acceptRa, '2', '1') : Result<bool>(fail(acceptRa.error()));
  if (!raised) log::warn("router advertisements on {} may stop while forwarding: {}", Device, raised.error());
  if (raised && *raised) changes_.sysctlRestores.push_back({*acceptRa, '1', '2'});

  std::string forwardingPath = ipv6ForwardingPath(host_.ipv6ConfPath);
  auto turnedOn6 = setIPForwarding(forwardingPath, true);
  if (!turnedOn6) return fail(turnedOn6.error());
  if (*turnedOn6) changes_.sysctlRestores.push_back({forwardingPath, '0', std::nullopt});
  return {};
}

// Copies of the client and configuration files that a run ended in mid-write left beside them;
// they hold every client's private key. The files are ours alone while the system runs.
void WgIface::removeStaleReplacements() {
  for (const std::string& file : {peersPath(), util::ProgramDirectory() + "conf/config.json"}) {
    if (int removed = util::RemoveStaleReplacements(file); removed > 0) {
      log::info("removed {} unfinished temporary copies of {}", removed, file);
    }
  }
}

Status WgIface::installFirewall() {
  std::string searchPath = host_.searchPath.empty() ? util::ProcessSearchPath() : host_.searchPath;
  if (auto installed = installRules(kIptables, Address.Network.String(), searchPath); !installed) {
    return installed;
  }
  if (!Address6) return {};
  return installRules(kIp6tables, Address6->Network.String(), searchPath);
}

Status WgIface::installRules(const char* command, const std::string& clientNetwork,
                             const std::string& searchPath) {
  if (auto present = ensureIptables(searchPath, host_.out ? *host_.out : std::cout, command); !present) {
    return present;
  }
  auto handle = Iptables::New(searchPath, command);
  if (!handle) return fail(handle.error());
  Firewall* firewall = nullptr;
  {
    std::lock_guard changing(hostMu_);
    if (changes_.closing) return fail("interface {} is shutting down", Name);
    firewall = &changes_.firewalls.emplace_back(Firewall{std::move(*handle), {}});
  }
  for (const auto& rule : firewallRules({Name, Device, clientNetwork, Port, AdminPort, ProxyPort})) {
    if (auto inserted = insertRule(*firewall, rule); !inserted) return inserted;
  }
  return {};
}

// A rule of ours that is already there was left by a run that ended without Close: it is kept
// rather than doubled, and Close takes it out like one inserted now.
// `firewall` stays valid here: only undoHostChanges takes firewalls away, and it runs either under
// `mu`, which Create holds, or after `closing` is set, which this checks first under the same lock.
Status WgIface::insertRule(Firewall& firewall, const FirewallRule& rule) {
  std::lock_guard changing(hostMu_);
  if (changes_.closing) return fail("interface {} is shutting down", Name);
  auto present = firewall.command.Contains(rule);
  if (!present) return fail(present.error());
  if (!*present) {
    if (auto inserted = firewall.command.Insert(rule, 1); !inserted) return inserted;
  }
  firewall.rules.push_back(rule);
  return {};
}

Status WgIface::Close() { return close(false); }

Status WgIface::Shutdown() { return close(true); }

bool WgIface::shuttingDown() {
  std::lock_guard changing(hostMu_);
  return changes_.closing;
}

Status WgIface::close(bool forGood) {
  if (forGood) {
    std::lock_guard changing(hostMu_);
    changes_.closing = true;
  }
  std::unique_lock lock(mu, std::defer_lock);
  if (!lock.try_lock_for(kCloseWait)) {
    // An operation hangs with the lock. The process is about to end, which ends the engine and
    // the device with it; what outlives the process must still go, and nothing may follow it.
    log::error("closing interface {} while an operation still holds it", Name);
    {
      std::lock_guard changing(hostMu_);
      changes_.closing = true;
    }
    undoHostChanges();
    return fail("interface {} is busy", Name);
  }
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

  // The control socket goes with our listener, and only while it is the one it bound: a socket
  // that this process did not bind belongs to a running copy, which must keep it.
  std::optional<Status> listenerClosed;
  if (uapiListener) {
    listenerClosed = uapiListener->Close();
    if (!*listenerClosed) log::error("failed to close uapi listener: {}", listenerClosed->error());
    if (acceptTask_.joinable()) acceptTask_.join();
    uapiListener.reset();
  }

  undoHostChanges();
  return listenerClosed ? *listenerClosed : interfaceClosed;
}

void WgIface::undoHostChanges() {
  std::lock_guard changing(hostMu_);
  for (auto restore = changes_.sysctlRestores.rbegin(); restore != changes_.sysctlRestores.rend(); ++restore) {
    (void)setSysctlFlag(restore->path, restore->value, restore->onlyFrom);
  }
  changes_.sysctlRestores.clear();
  for (const Firewall& firewall : changes_.firewalls) {
    for (const auto& rule : firewall.rules) (void)firewall.command.DeleteAll(rule);
  }
  changes_.firewalls.clear();
}

}  // namespace quorvel::wg
