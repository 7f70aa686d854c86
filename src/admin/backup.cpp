/*
 * Writes the stored state out as a backup document and turns such a document back into state that
 * has passed its checks. Decoding stops at once when the text is not JSON, not this format or not
 * this version. After that, settings and clients are both examined whatever the other holds, and
 * their problems go into one bounded list. State is returned only when that list stays empty, so a
 * caller gets either a whole result or the reasons, not a part.
 */
#include "admin/backup.hpp"

#include <set>

#include <fmt/format.h>

#include "config/settings.hpp"
#include "util/json.hpp"
#include "util/key.hpp"
#include "util/bounded_list.hpp"
#include "wg/address.hpp"
#include "wg/client_record.hpp"
#include "wg/peer_store.hpp"
#include "wg/site_networks.hpp"

namespace quorvel::admin {
namespace {

namespace json = util::json;

// A backup of 100,000 clients nests no deeper than this.
constexpr int backupDepth = 4;

// The settings through the gate every other writer of them uses.
std::optional<config::Settings> checkedSettings(config::Config raw, util::BoundedList<std::string>& problems) {
  auto settings = config::Settings::parse(std::move(raw));
  if (settings) return std::move(*settings);
  for (const config::Refusal& refused : settings.error())
    problems.add(fmt::format("settings: {}: {}", refused.key, refused.message));
  return std::nullopt;
}

// Each client through the record's gate, then what holds between them and the server's network:
// identifiers, addresses and keys unique, addresses inside the network and not the server's.
std::vector<wg::Peer> checkedClients(std::vector<wg::Peer> raw, const config::Config& settings,
                                     util::BoundedList<std::string>& problems) {
  // If the server address does not parse, the network check in the loop is skipped, while the
  // other checks on each client still run.
  auto server = wg::parseAddress(settings.WgAddress);
  const auto pools = wg::clientPools(settings);
  std::set<std::string> ids, addresses, addresses6, keys;
  std::vector<wg::Peer> clients;
  clients.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // The name is copied into the lambda because raw[i] is moved from just below, before most
    // problems are reported. Clients are numbered from 1 in the messages.
    auto problem = [&, name = raw[i].Name](std::string_view what) {
      problems.add(fmt::format("client {} ({}): {}", i + 1, name, what));
    };
    auto record = wg::ClientRecord::parse(std::move(raw[i]));
    // A refused record adds nothing to the sets, so a later client with the same address is not
    // reported as a duplicate of it.
    if (!record) {
      for (const wg::Refusal& refused : record.error()) problem(refused.message);
      continue;
    }
    const wg::Peer& client = record->peer();
    if (!ids.insert(client.Id).second) problem("id used twice");
    // The parsed address is dereferenced without a test here, as is the key further down, so this
    // relies on the record's gate refusing any client whose address or key does not parse.
    auto ip = util::ParseIP(client.Address);
    // To16 brings both addresses to one length before they are compared, so a 4-byte and a 16-byte
    // form of the same IPv4 address count as equal.
    if (server && (!server->Network.Contains(*ip) || util::To16(*ip) == util::To16(server->IP)))
      problem("address is outside the client network or the server's own");
    // The set holds the parsed address written back as text, so different spellings match: for
    // address6, fd00::1 and fd00:0::1 are one address.
    if (!addresses.insert(util::IPToString(*ip)).second) problem("address used twice");
    if (!client.Address6.empty() && !addresses6.insert(util::IPToString(*util::ParseIP(client.Address6))).second)
      problem("address6 used twice");
    // Public keys are compared because WireGuard tells peers apart by them, and private keys that
    // differ only in the bits Curve25519 clamps yield the same one.
    if (!keys.insert(util::Key::Parse(client.PrivateKey)->PublicKey()->ToBase64()).second) problem("key used twice");
    if (auto networks = wg::parseSiteNetworks(client.Networks, pools); !networks)
      problem("networks: " + networks.error());
    // A client with a problem from the cross checks is still added; decodeBackup drops the whole
    // list once any problem is recorded.
    clients.push_back(std::move(*record).take());
  }
  return clients;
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
  // If the writer fails, the result is an empty object, which decodeBackup refuses because it has
  // no format.
  return out.Finish().value_or("{}");
}

std::expected<wg::StoredState, std::vector<std::string>> decodeBackup(std::string_view text) {
  auto fails = [](std::string problem) {
    return std::unexpected(std::vector<std::string>{std::move(problem)});
  };
  auto document = json::Parse(text, backupDepth);
  if (!document) return fails("not JSON: " + document.error().what());
  // The object test comes first because the lookups by key need an object.
  if (!document->is_object() || !(*document)["format"].is_string() ||
      (*document)["format"].get<std::string>() != kBackupFormat)
    return fails("not a backup of this server");
  // The integer test matters because 1.0 would compare equal to 1; only a whole-number version
  // passes.
  if (!(*document)["version"].is_number_integer() || (*document)["version"] != kBackupVersion)
    return fails(fmt::format("backup version is not {}", kBackupVersion));

  util::BoundedList<std::string> problems;
  auto raw = config::DecodeObject((*document)["settings"]);
  if (!raw) problems.add("settings: " + raw.error().what());
  // The gate gets a copy, since the raw settings are needed again for the client checks even when
  // the gate refuses them.
  auto settings = raw ? checkedSettings(*raw, problems) : std::nullopt;
  std::vector<wg::Peer> clients;
  const json::Value& list = (*document)["clients"];
  if (!list.is_array()) {
    problems.add("clients: not a list");
  } else if (auto peers = wg::decodePeers(list.dump()); peers) {
    // With settings that did not decode, defaults stand in so that the clients' own faults are
    // still named. The settings problem is already recorded, so nothing checked against defaults
    // is accepted.
    clients = checkedClients(std::move(*peers), raw ? *raw : config::Config{}, problems);
  } else {
    problems.add("clients: " + peers.error().what());
  }
  if (!problems.empty()) {
    std::vector<std::string> named = problems.first();
    // If 23 problems were added and the list kept 20, the last line would read "and 3 more".
    if (problems.more() > 0) named.push_back(fmt::format("and {} more", problems.more()));
    return std::unexpected(std::move(named));
  }
  // Dereferencing settings relies on each path that leaves it empty having added a problem: a
  // failed decode adds one, and checkedSettings adds one per refusal.
  return wg::StoredState{settings->record(), std::move(clients)};
}

}  // namespace quorvel::admin
