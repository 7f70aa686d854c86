#include "wg/address_pool.hpp"

namespace quorvel::wg {
namespace {

// One address, one text: "fd00::0002" and "fd00::2" are the same client address.
std::string canonical(const std::string& text) {
  auto ip = util::ParseIP(text);
  return ip ? util::IPToString(*ip) : text;
}

}  // namespace

AddressPool::AddressPool(const WgAddress& server, const std::vector<Peer>& peers,
                         std::string Peer::*held)
    : server_(server), cursor_(server.IP) {
  taken_.reserve(peers.size());
  for (const auto& peer : peers) {
    if (!(peer.*held).empty()) taken_.insert(canonical(peer.*held));
  }
}

Result<std::string> AddressPool::Next() {
  while (!exhausted_) {
    cursor_ = util::NextIP(cursor_);
    if (!server_.Network.Contains(cursor_)) {
      exhausted_ = true;
      break;
    }
    // The readdress rule, so that no client is handed an address (a pool's broadcast address)
    // that it could not have chosen; ".0" and ".255" stay free whatever the prefix, for the
    // clients that treat them as special.
    if (clientAddressRefusal(cursor_, server_)) continue;
    std::string text = util::IPToString(cursor_);
    if (text.ends_with(".0") || text.ends_with(".255")) continue;
    if (taken_.insert(text).second) return text;
  }
  return fail("Maximum number of clients reached");
}

}  // namespace quorvel::wg
