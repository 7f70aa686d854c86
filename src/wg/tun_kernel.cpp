// The kernel back-end: a link of kind "wireguard" made over routing netlink.

#include <linux/netlink.h>

#include <cerrno>

#include "netlink/error.hpp"
#include "netlink/link.hpp"
#include "util/log.hpp"
#include "wg/wg.hpp"

namespace quorvel::wg {
namespace {

// The kernel link, always addressed by its name: a fresh one for the same name is the same link.
class wgLink final : public NetInterface {
 public:
  explicit wgLink(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  static constexpr const char* Type() { return "wireguard"; }

  Status Close() override {
    auto socket = netlink::Socket::open(NETLINK_ROUTE);
    if (!socket) return fail(socket.error());
    return netlink::deleteLink(*socket, name_);
  }

 private:
  std::string name_;
};

}  // namespace

bool canCreateFakeWireguardInterface() {
  auto socket = netlink::Socket::open(NETLINK_ROUTE);
  if (!socket) return false;
  auto added = netlink::addLink(*socket, "mustnotexist", wgLink::Type(), 0xFFFFFFFFu);
  return !added && netlink::hasErrno(added.error(), EINVAL);
}

Status WgIface::createWithKernel() {
  auto link = std::make_unique<wgLink>(Name);
  auto socket = netlink::Socket::open(NETLINK_ROUTE);
  if (!socket) return fail(socket.error());

  auto existing = netlink::findLink(*socket, Name);
  if (!existing) return fail(existing.error());
  // A leftover "quorvel" of any kind from an earlier run is replaced by a new link.
  if (*existing) {
    if (auto deleted = netlink::deleteLink(*socket, Name); !deleted) return deleted;
  }

  log::debug("adding device: {}", Name);
  if (auto added = netlink::addLink(*socket, Name, wgLink::Type()); !added) {
    if (!netlink::hasErrno(added.error(), EEXIST)) return added;
    log::info("interface {} already exists. Will reuse.", Name);
  }
  Interface = std::move(link);

  if (auto assigned = assignAddr(); !assigned) return assigned;
  if (auto mtu = netlink::setLinkMtu(*socket, Name, static_cast<uint32_t>(MTU)); !mtu) {
    log::error("error setting MTU on interface: {}", Name);
    return mtu;
  }
  if (auto configured = configure(); !configured) return configured;
  if (auto up = netlink::setLinkUp(*socket, Name); !up) {
    log::error("error bringing up interface: {}", Name);
    return up;
  }
  return {};
}

}  // namespace quorvel::wg
