/*
 * Checks a raw client record against a table of rules and yields a ClientRecord only if all of
 * them pass. A rule returns nothing for a good field and the refusal text for a bad one. parse
 * collects the refusals of the whole table, while admitted serves callers that want the plain Peer
 * back or just the first refusal.
 */
#include "wg/client_record.hpp"

#include <optional>
#include <string>

#include "config/check.hpp"
#include "util/ip.hpp"
#include "util/key.hpp"

namespace quorvel::wg {
namespace {

using Rule = std::optional<std::string> (*)(const Peer&);

// An identifier or a name reaches file names, headers and logs: never empty, never a control
// character, whatever else a restored record may hold.
std::optional<std::string> textRefusal(std::string_view text, std::string_view missing, std::string_view odd) {
  if (text.empty()) return std::string(missing);
  if (config::HasControlCharacter(text)) return std::string(odd);
  return std::nullopt;
}

std::optional<std::string> keyRefusal(std::string_view key, bool optional, std::string_view what) {
  // With optional set, an empty key passes as not given; a key that is present must parse in
  // either case.
  if ((optional && key.empty()) || util::Key::Parse(key)) return std::nullopt;
  return std::string(what);
}

// One rule per key of the client file, in its order.
constexpr std::pair<std::string_view, Rule> kRules[] = {
    {"id", [](const Peer& p) { return textRefusal(p.Id, "no id", "id holds a control character"); }},
    {"name", [](const Peer& p) { return textRefusal(p.Name, "no name", "name holds a control character"); }},
    {"address",
     [](const Peer& p) -> std::optional<std::string> {
       auto ip = util::ParseIP(p.Address);
       if (ip && util::IsIPv4(*ip)) return std::nullopt;
       return "address is not an IPv4 address";
     }},
    {"address6",
     [](const Peer& p) -> std::optional<std::string> {
       // Empty means that the client has no IPv6 address, which is allowed, whereas the address
       // rule above has no such exception.
       if (p.Address6.empty()) return std::nullopt;
       auto ip = util::ParseIP(p.Address6);
       // An IPv4-mapped text parses but counts as IPv4, so it is refused here.
       if (ip && !util::IsIPv4(*ip)) return std::nullopt;
       return "address6 is not an IPv6 address";
     }},
    {"privateKey", [](const Peer& p) { return keyRefusal(p.PrivateKey, false, "private key is not a key"); }},
    {"preSharedKey", [](const Peer& p) { return keyRefusal(p.PreSharedKey, true, "preshared key is not a key"); }},
    {"allowedIPs", [](const Peer& p) { return config::NetworkListRefusal(p.AllowedIPs, false); }},
    {"dns", [](const Peer& p) { return config::DnsListRefusal(p.DNS); }},
    {"mtu",
     [](const Peer& p) { return p.MTU == 0 ? std::nullopt : config::MtuRefusal(p.MTU); }},
    {"keepalive",
     [](const Peer& p) { return p.Keepalive ? config::KeepaliveRefusal(*p.Keepalive) : std::nullopt; }},
    {"networks", [](const Peer& p) { return config::NetworkListRefusal(p.Networks, false); }},
};

}  // namespace

std::expected<ClientRecord, std::vector<Refusal>> ClientRecord::parse(Peer raw) {
  std::vector<Refusal> refused;
  // The loop goes on after a refusal, so a record with a bad name and a bad MTU reports both, in
  // table order.
  for (const auto& [key, rule] : kRules) {
    if (auto message = rule(raw)) refused.push_back({std::string(key), std::move(*message)});
  }
  if (!refused.empty()) return std::unexpected(std::move(refused));
  // raw is given away only now, after every rule has read it.
  return ClientRecord(std::move(raw));
}

PeerResult<Peer> admitted(Peer raw) {
  auto record = ClientRecord::parse(std::move(raw));
  // front() exists because parse fails only with at least one refusal. Table order decides which
  // it is: a bad id is reported before a bad address.
  if (!record) return refuse(std::move(record.error().front()));
  return std::move(*record).take();
}

}  // namespace quorvel::wg
