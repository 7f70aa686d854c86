// wgctl_tool COMMAND ARGS...: runs one netlink or configuration-client operation and prints the
// result, for the integration tests of this folder.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "netlink/address.hpp"
#include "netlink/genl.hpp"
#include "netlink/link.hpp"
#include "netlink/socket.hpp"
#include "wgctl/address.hpp"
#include "wgctl/client.hpp"

using namespace quorvel;

namespace {

using Args = std::vector<std::string>;

Result<netlink::InterfaceAddress> parsePrefix(netlink::Socket& socket, const std::string& link,
                                              const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return fail("missing prefix length in {}", text);
  const std::string host = text.substr(0, slash);
  netlink::InterfaceAddress address;
  address.prefixLength = static_cast<uint8_t>(std::stoi(text.substr(slash + 1)));
  uint8_t bytes[16];
  if (inet_pton(AF_INET, host.c_str(), bytes) == 1) {
    address.address.assign(bytes, bytes + 4);
  } else if (inet_pton(AF_INET6, host.c_str(), bytes) == 1) {
    address.address.assign(bytes, bytes + 16);
  } else {
    return fail("bad address {}", host);
  }
  auto found = netlink::findLink(socket, link);
  if (!found) return std::unexpected(found.error());
  if (!*found) return fail("no link {}", link);
  address.linkIndex = (*found)->index;
  return address;
}

std::string addressText(const std::vector<uint8_t>& bytes) {
  char text[INET6_ADDRSTRLEN] = "?";
  inet_ntop(bytes.size() == 4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

Status linkCommand(const std::string& command, const Args& args) {
  auto socket = netlink::Socket::open(NETLINK_ROUTE);
  if (!socket) return std::unexpected(socket.error());
  if (command == "link-add") {
    std::optional<uint32_t> mtu;
    if (args.size() > 2) mtu = static_cast<uint32_t>(std::stoul(args[2]));
    return netlink::addLink(*socket, args.at(0), args.at(1), mtu);
  }
  if (command == "link-del") return netlink::deleteLink(*socket, args.at(0));
  if (command == "link-mtu") return netlink::setLinkMtu(*socket, args.at(0), std::stoul(args.at(1)));
  if (command == "link-up") return netlink::setLinkUp(*socket, args.at(0));
  if (command == "link-show") {
    auto link = netlink::findLink(*socket, args.at(0));
    if (!link) return std::unexpected(link.error());
    if (!*link) {
      fmt::print("absent\n");
      return {};
    }
    fmt::print("index={} name={} mtu={} up={} kind={} hw={}\n", (*link)->index, (*link)->name,
               (*link)->mtu, ((*link)->flags & 1) ? 1 : 0, (*link)->kind,
               (*link)->hardwareAddress.size());
    return {};
  }
  if (command == "link-list") {
    auto links = netlink::listLinks(*socket);
    if (!links) return std::unexpected(links.error());
    for (const auto& link : *links) fmt::print("{} {}\n", link.index, link.name);
    return {};
  }
  if (command == "addr-list") {
    auto link = netlink::findLink(*socket, args.at(0));
    if (!link) return std::unexpected(link.error());
    if (!*link) return fail("no link {}", args.at(0));
    auto addresses = netlink::listAddresses(*socket, (*link)->index);
    if (!addresses) return std::unexpected(addresses.error());
    for (const auto& a : *addresses) fmt::print("{}/{}\n", addressText(a.address), a.prefixLength);
    return {};
  }
  if (command == "addr-add" || command == "addr-del") {
    auto address = parsePrefix(*socket, args.at(0), args.at(1));
    if (!address) return std::unexpected(address.error());
    return command == "addr-add" ? netlink::addAddress(*socket, *address)
                                 : netlink::deleteAddress(*socket, *address);
  }
  return fail("unknown command {}", command);
}

Status familyCommand(const Args& args) {
  auto socket = netlink::Socket::open(NETLINK_GENERIC);
  if (!socket) return std::unexpected(socket.error());
  auto id = netlink::resolveFamily(*socket, args.at(0));
  if (!id) return std::unexpected(id.error());
  fmt::print("{}\n", *id);
  return {};
}

template <class T>
T value(const Result<T>& result) {
  if (!result) throw std::invalid_argument(result.error().message);
  return *result;
}

// Keys in Base64, as wg prints them.
wgctl::Key parseKey(const std::string& text) { return value(wgctl::Key::Parse(text)); }

std::string keyOrNone(const wgctl::Key& key) { return key.IsZero() ? "(none)" : key.ToBase64(); }

// wg-show NAME: the device as the client reads it, in the format of `wg show NAME dump`.
Status showCommand(const Args& args) {
  auto client = wgctl::Client::Open();
  if (!client) return std::unexpected(client.error());
  auto device = client->GetDevice(args.at(0));
  if (!device) return std::unexpected(device.error());
  fmt::print("{}\t{}\t{}\t{}\n", keyOrNone(device->privateKey), keyOrNone(device->publicKey),
             device->listenPort,
             device->firewallMark ? fmt::format("0x{:x}", device->firewallMark) : "off");
  for (const auto& peer : device->peers) {
    std::vector<std::string> allowed;
    for (const auto& network : peer.allowedIps) allowed.push_back(wgctl::formatNetwork(network));
    const auto keepalive = peer.persistentKeepaliveInterval.count();
    fmt::print("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", peer.publicKey.ToBase64(), keyOrNone(peer.presharedKey),
               peer.endpoint ? wgctl::formatEndpoint(*peer.endpoint) : "(none)",
               allowed.empty() ? "(none)" : fmt::format("{}", fmt::join(allowed, ",")),
               std::chrono::duration_cast<std::chrono::seconds>(peer.lastHandshakeTime.time_since_epoch()).count(),
               peer.receiveBytes, peer.transmitBytes,
               keepalive ? std::to_string(keepalive) : "off");
  }
  return client->Close();
}

// wg-set NAME ITEM...: items are private_key=KEY listen_port=N fwmark=N replace_peers, then per
// peer peer=KEY followed by remove update_only preshared_key=KEY endpoint=E keepalive=N
// replace_allowed_ips allowed_ip=NET.
Status setCommand(const Args& args) {
  wgctl::DeviceConfig config;
  wgctl::PeerConfig* peer = nullptr;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& item = args[i];
    const auto equals = item.find('=');
    const std::string key = item.substr(0, equals);
    const std::string text = equals == std::string::npos ? "" : item.substr(equals + 1);
    if (key == "peer") {
      peer = &config.peers.emplace_back();
      peer->publicKey = parseKey(text);
    } else if (!peer) {
      if (key == "private_key") config.privateKey = parseKey(text);
      else if (key == "listen_port") config.listenPort = static_cast<uint16_t>(std::stoul(text));
      else if (key == "fwmark") config.firewallMark = static_cast<uint32_t>(std::stoul(text));
      else if (key == "replace_peers") config.replacePeers = true;
      else throw std::invalid_argument("unknown device item " + key);
    } else {
      if (key == "remove") peer->remove = true;
      else if (key == "update_only") peer->updateOnly = true;
      else if (key == "preshared_key") peer->presharedKey = parseKey(text);
      else if (key == "endpoint") peer->endpoint = value(wgctl::parseEndpoint(text));
      else if (key == "keepalive") peer->persistentKeepaliveInterval = std::chrono::seconds(std::stoul(text));
      else if (key == "replace_allowed_ips") peer->replaceAllowedIps = true;
      else if (key == "allowed_ip") peer->allowedIps.push_back(value(wgctl::parseNetwork(text)));
      else throw std::invalid_argument("unknown peer item " + key);
    }
  }
  auto client = wgctl::Client::Open();
  if (!client) return std::unexpected(client.error());
  auto status = client->ConfigureDevice(args.at(0), config);
  client->Close();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: wgctl_tool COMMAND ARGS...\n");
    return 2;
  }
  const std::string command = argv[1];
  const Args args(argv + 2, argv + argc);
  Status status;
  try {
    if (command == "family") {
      status = familyCommand(args);
    } else if (command == "wg-show") {
      status = showCommand(args);
    } else if (command == "wg-set") {
      status = setCommand(args);
    } else {
      status = linkCommand(command, args);
    }
  } catch (const std::exception& e) {  // a missing or unparsable argument
    fmt::print(stderr, "bad arguments: {}\n", e.what());
    return 2;
  }
  if (!status) {
    fmt::print(stderr, "{}\n", status.error().message);
    return 1;
  }
  return 0;
}
