#include "admin/backup.hpp"

#include <set>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/key.hpp"
#include "wg/address.hpp"
#include "wg/peer_store.hpp"
#include "wg/site_networks.hpp"

namespace quorvel::admin {
namespace {

namespace json = util::json;

// A backup of 100,000 clients nests no deeper than this.
constexpr int backupDepth = 4;

void checkSettings(const config::Config& settings, std::vector<std::string>& problems) {
  if (!util::Key::Parse(settings.WgPrivateKey)) problems.push_back("settings: wg_private_key is not a key");
  if (!wg::parseAddress(settings.WgAddress)) problems.push_back("settings: wg_address is not an address with prefix");
  if (!settings.WgAddress6.empty() && !wg::parseAddress6(settings.WgAddress6))
    problems.push_back("settings: wg_address6 is not an address with prefix");
  for (auto [key, port] : {std::pair{"port", settings.Port}, std::pair{"wg_port", settings.WgPort}}) {
    if (port < 1 || port > 65535) problems.push_back(fmt::format("settings: {} is not a port", key));
  }
}

void checkClients(const std::vector<wg::Peer>& clients, const config::Config& settings,
                  std::vector<std::string>& problems) {
  auto server = wg::parseAddress(settings.WgAddress);
  const auto pools = wg::clientPools(settings);
  std::set<std::string> ids, addresses, addresses6, keys;
  for (size_t i = 0; i < clients.size(); ++i) {
    const wg::Peer& client = clients[i];
    auto problem = [&](std::string_view what) {
      problems.push_back(fmt::format("client {} ({}): {}", i + 1, client.Name, what));
    };
    if (client.Id.empty()) problem("no id");
    if (!ids.insert(client.Id).second) problem("id used twice");
    if (client.Name.empty()) problem("no name");
    auto ip = util::ParseIP(client.Address);
    if (!ip || !util::IsIPv4(*ip)) {
      problem("address is not an IPv4 address");
    } else {
      if (server && (!server->Network.Contains(*ip) || util::To16(*ip) == util::To16(server->IP)))
        problem("address is outside the client network or the server's own");
      if (!addresses.insert(util::IPToString(*ip)).second) problem("address used twice");
    }
    if (!client.Address6.empty()) {
      auto ip6 = util::ParseIP(client.Address6);
      if (!ip6 || util::IsIPv4(*ip6)) {
        problem("address6 is not an IPv6 address");
      } else if (!addresses6.insert(util::IPToString(*ip6)).second) {
        problem("address6 used twice");
      }
    }
    auto key = util::Key::Parse(client.PrivateKey);
    auto publicKey = key ? key->PublicKey() : Result<util::Key>(fail(key.error()));
    if (!publicKey) {
      problem("private key is not a key");
    } else if (!keys.insert(publicKey->ToBase64()).second) {
      problem("key used twice");
    }
    if (!client.PreSharedKey.empty() && !util::Key::Parse(client.PreSharedKey))
      problem("preshared key is not a key");
    if (auto networks = wg::parseSiteNetworks(client.Networks, pools); !networks)
      problem("networks: " + networks.error());
  }
}

}  // namespace

std::string encodeBackup(const wg::StoredState& state, util::TimePoint createdAt) {
  json::Writer out(1);
  out.BeginObject()
      .Key("format").String(kBackupFormat)
      .Key("version").Int(kBackupVersion)
      .Key("createdAt").Time(createdAt)
      .Key("settings");
  config::WriteObject(out, state.settings, {"password"});
  out.Key("clients").BeginArray();
  for (const wg::Peer& peer : state.peers) wg::writePeer(out, peer);
  out.EndArray().EndObject();
  return out.Finish().value_or("{}");
}

std::expected<wg::StoredState, std::vector<std::string>> decodeBackup(std::string_view text) {
  auto fails = [](std::string problem) {
    return std::unexpected(std::vector<std::string>{std::move(problem)});
  };
  auto document = json::Parse(text, backupDepth);
  if (!document) return fails("not JSON: " + document.error().what());
  if (!document->is_object() || !(*document)["format"].is_string() ||
      (*document)["format"].get<std::string>() != kBackupFormat)
    return fails("not a backup of this server");
  if (!(*document)["version"].is_number_integer() || (*document)["version"] != kBackupVersion)
    return fails(fmt::format("backup version is not {}", kBackupVersion));

  std::vector<std::string> problems;
  wg::StoredState state;
  if (auto settings = config::DecodeObject((*document)["settings"]); settings) {
    state.settings = std::move(*settings);
    checkSettings(state.settings, problems);
  } else {
    problems.push_back("settings: " + settings.error().what());
  }
  const json::Value& clients = (*document)["clients"];
  if (!clients.is_array()) {
    problems.push_back("clients: not a list");
  } else if (auto peers = wg::decodePeers(clients.dump()); peers) {
    state.peers = std::move(*peers);
    checkClients(state.peers, state.settings, problems);
  } else {
    problems.push_back("clients: " + peers.error().what());
  }
  if (!problems.empty()) return std::unexpected(std::move(problems));
  return state;
}

}  // namespace quorvel::admin
