// wgctl_tool COMMAND ARGS...: runs one netlink or configuration-client operation and prints the
// result, for the integration tests of this folder.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "netlink/address.hpp"
#include "netlink/genl.hpp"
#include "netlink/link.hpp"
#include "netlink/socket.hpp"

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
