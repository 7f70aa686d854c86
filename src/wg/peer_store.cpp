/*
 * Keeps the client list as one JSON array in a file. A load decodes the whole file and a save
 * encodes the whole list again, so a change is a load, an edit of the vector and a save. Nothing
 * here locks: of two overlapping rounds the later save would drop the other's change, so callers
 * hold a lock from load to save, as the client operations do with `mu`.
 */
#include "wg/peer_store.hpp"

#include <algorithm>

#include "util/file.hpp"
#include "util/json.hpp"
#include "util/program_directory.hpp"

namespace quorvel::wg {

namespace json = util::json;

std::string peersPath() { return util::ProgramDirectory() + "conf/peers.json"; }

Result<std::vector<Peer>> loadPeers() {
  const std::string path = peersPath();
  auto text = util::ReadFileIfExists(path);
  if (!text) return fail(text.error());
  // The outer result carries a read error, the inner optional a missing file. A file that exists
  // but is empty goes on to decodePeers.
  if (!*text) {
    if (auto written = util::ReplaceFile(path, "[]"); !written) return fail(written.error());
    return std::vector<Peer>{};
  }
  return decodePeers(**text);
}

PeerResult<StoredClients> loadPeersWith(const std::string& id) {
  auto peers = loadPeers();
  if (!peers) return std::unexpected(peers.error());
  auto found = std::ranges::find(*peers, id, &Peer::Id);
  if (found == peers->end()) return notFound();
  // The index has to be computed before the vector is moved into the result on the next line.
  const auto index = static_cast<size_t>(found - peers->begin());
  return StoredClients{std::move(*peers), index};
}

Status savePeers(const std::vector<Peer>& peers) {
  auto text = encodePeers(peers);
  if (!text) return fail(text.error());
  return util::ReplaceFile(peersPath(), *text);
}

// One member per line reads like the record it writes.
// clang-format off
void writePeer(util::json::Writer& out, const Peer& peer) {
  out.BeginObject()
      .Key("id").String(peer.Id)
      .Key("name").String(peer.Name)
      .Key("address").String(peer.Address);
  if (!peer.Address6.empty()) out.Key("address6").String(peer.Address6);
  out.Key("privateKey").String(peer.PrivateKey)
      .Key("preSharedKey").String(peer.PreSharedKey)
      .Key("allowedIPs").String(peer.AllowedIPs)
      .Key("createdAt").Time(peer.CreatedAt)
      .Key("updatedAt").Time(peer.UpdatedAt)
      .Key("enabled").Bool(peer.Enabled);
  if (!peer.DNS.empty()) out.Key("dns").String(peer.DNS);
  if (peer.MTU != 0) out.Key("mtu").Int(peer.MTU);
  // Presence is tested here, not the value: a keepalive of 0 is written, while an MTU of 0 means
  // unset and is left out.
  if (peer.Keepalive) out.Key("keepalive").Int(*peer.Keepalive);
  if (!peer.Networks.empty()) out.Key("networks").String(peer.Networks);
  if (peer.ExpiresAt) out.Key("expiresAt").Time(*peer.ExpiresAt);
  out.EndObject();
}
// clang-format on

Result<std::string> encodePeers(const std::vector<Peer>& peers) {
  json::Writer out(1);
  out.BeginArray();
  for (const auto& p : peers) writePeer(out, p);
  out.EndArray();
  return out.Finish();
}

Result<std::vector<Peer>> decodePeers(std::string_view text) {
  auto document = json::Parse(text);
  if (!document) return fail(document.error());
  std::vector<Peer> peers;
  // One reader bound to one record, reused for every element: a client file of many thousand
  // clients is read on every operation.
  Peer p;
  // The reader holds pointers to the members of `p`, so `p` has to stay in place for as long as
  // the reader is used.
  json::ObjectReader reader;
  reader.Field("id", &p.Id)
      .Field("name", &p.Name)
      .Field("address", &p.Address)
      .Field("address6", &p.Address6)
      .Field("privateKey", &p.PrivateKey)
      .Field("preSharedKey", &p.PreSharedKey)
      .Field("allowedIPs", &p.AllowedIPs)
      .Field("createdAt", &p.CreatedAt)
      .Field("updatedAt", &p.UpdatedAt)
      .Field("enabled", &p.Enabled)
      .Field("dns", &p.DNS)
      .Field("mtu", &p.MTU)
      .Field("keepalive",
             [&](const json::Value& v) -> Status {
               if (v.is_null()) return {};
               if (!v.is_number_integer())
                 return fail("json: cannot unmarshal {} into Peer field \"keepalive\" of type int64",
                             json::TypeName(v));
               p.Keepalive = v.get<int64_t>();
               return {};
             })
      .Field("networks", &p.Networks)
      .Field("expiresAt", &p.ExpiresAt);
  if (document->is_array()) peers.reserve(document->size());
  auto read = json::ReadArray(*document, "client list", [&](const json::Value& v) {
    // Clears what the last record left, even after the move. Without it, a client with no
    // "keepalive" member that follows one with 25 would be given 25 as well. Assigning keeps the
    // address of `p`, so the reader's pointers stay good.
    p = Peer{};
    auto status = reader.Read(v, "Peer");
    if (status) peers.push_back(std::move(p));
    return status;
  });
  if (!read) return fail(read.error());
  return peers;
}

}  // namespace quorvel::wg
