// GetPeerConfig: the WireGuard configuration document a client is set up with.

#include <initializer_list>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "config/check.hpp"
#include "util/ip.hpp"
#include "util/key.hpp"
#include "wg/peer_store.hpp"
#include "wg/wg.hpp"

namespace quorvel::wg {
namespace {

// An IPv6 literal is put in brackets, or its colons would run into the port's.
std::string endpointHost(const std::string& host) {
  bool ipv6Literal = host.find(':') != std::string::npos && util::ParseIP(host);
  return ipv6Literal ? "[" + host + "]" : host;
}

// Every value is one line's end; one with a line break would add a line of its own (a "PostUp ="
// that wg-quick runs as root on the client). The gates keep such values out of the files, but a
// file edited by hand or stored before them may still hold one: then no document is written.
Status plainValues(std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  for (auto [key, value] : values) {
    if (config::HasControlCharacter(value))
      return fail("the client document's {} holds a control character; correct the stored value", key);
  }
  return {};
}

}  // namespace

PeerResult<PeerDocument> WgIface::GetPeerConfig(const std::string& id) {
  std::lock_guard lock(mu);
  auto stored = loadPeersWith(id);
  if (!stored) return std::unexpected(stored.error());
  const Peer& peer = stored->client();
  const config::Config& settings = settings_.Load();
  std::string addresses = fmt::format("{}/{}", peer.Address, Address.Network.PrefixLength);
  if (Address6 && !peer.Address6.empty()) {
    addresses += fmt::format(", {}/{}", peer.Address6, Address6->Network.PrefixLength);
  }

  auto serverKey = util::Key::Parse(settings.WgPrivateKey);
  if (!serverKey) return fail(serverKey.error());
  auto serverPublicKey = serverKey->PublicKey();
  if (!serverPublicKey) return fail(serverPublicKey.error());

  // The client's own settings where it has them, else the server's.
  const std::string& dns = peer.DNS.empty() ? settings.WgDNS : peer.DNS;
  const int64_t mtu = peer.MTU != 0 ? peer.MTU : settings.WgMTU;
  const std::string& allowedIPs = peer.AllowedIPs.empty() ? settings.WgAllowedIPs : peer.AllowedIPs;
  const int64_t keepalive = peer.Keepalive.value_or(settings.WgPersistentKeepalive);
  const std::string host = endpointHost(settings.Host);
  if (auto plain = plainValues({{"PrivateKey", peer.PrivateKey}, {"Address", addresses}, {"DNS", dns},
                                {"PresharedKey", peer.PreSharedKey}, {"AllowedIPs", allowedIPs},
                                {"Endpoint", host}});
      !plain)
    return fail(plain.error());
  const std::string presharedKey =
      peer.PreSharedKey.empty() ? "" : fmt::format("PresharedKey = {}\n", peer.PreSharedKey);
  std::string document = fmt::format(
      "[Interface]\n"
      "PrivateKey = {}\n"
      "Address = {}\n"
      "DNS = {}\n"
      "MTU = {}\n"
      "\n"
      "[Peer]\n"
      "PublicKey = {}\n"
      "{}"
      "AllowedIPs = {}\n"
      "PersistentKeepalive = {}\n"
      "Endpoint = {}:{}",
      peer.PrivateKey, addresses, dns, mtu, serverPublicKey->ToBase64(), presharedKey, allowedIPs,
      keepalive, host, settings.WgPort);
  return PeerDocument{peer.Name, std::move(document)};
}

}  // namespace quorvel::wg
