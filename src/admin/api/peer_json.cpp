/*
 * Writes one client's status as a single JSON object straight into the caller's writer. Absent
 * values follow two conventions that readers depend on: an empty IPv6 address leaves its member
 * out, while the other optional values keep their key and are written as null.
 */
#include "admin/api/peer_json.hpp"

namespace quorvel::admin {

// One member per line reads like the record it writes.
// clang-format off
void writePeerStatus(JsonWriter& json, const wg::PeerStatus& status) {
  json.BeginObject()
      .Key("id").String(status.Id)
      .Key("name").String(status.Name)
      .Key("address").String(status.Address);
  if (!status.Address6.empty()) json.Key("address6").String(status.Address6);
  json.Key("publicKey").String(status.PublicKey)
      .Key("createdAt").Time(status.CreatedAt)
      .Key("updatedAt").Time(status.UpdatedAt)
      .Key("enabled").Bool(status.Enabled)
      .Key("allowedIPs").String(status.AllowedIPs)
      .Key("downloadableConfig").Bool(status.DownloadableConfig)
      .Key("persistentKeepalive").Int(status.PersistentKeepalive);
  json.Key("latestHandshakeAt");
  if (status.LatestHandshakeAt) {
    json.Time(*status.LatestHandshakeAt);
  } else {
    json.Null();
  }
  json.Key("transferRx").Int(status.TransferRx)
      .Key("transferTx").Int(status.TransferTx)
      .Key("dns").String(status.DNS);
  // Zero stands for "no MTU set" and becomes null. The keepalive below is an optional instead, so
  // a keepalive of 0 is written as 0.
  json.Key("mtu");
  if (status.MTU != 0) json.Int(status.MTU);
  else json.Null();
  json.Key("keepalive");
  if (status.Keepalive) json.Int(*status.Keepalive);
  else json.Null();
  json.Key("networks").String(status.Networks)
      .Key("hasPresharedKey").Bool(status.HasPresharedKey);
  json.Key("endpoint");
  if (status.Endpoint.empty()) json.Null();
  else json.String(status.Endpoint);
  json.Key("expiresAt");
  if (status.ExpiresAt) {
    json.Time(*status.ExpiresAt);
  } else {
    json.Null();
  }
  // Worked out at writing time, not stored. The bound is inclusive: a client expiring at 12:00:00
  // is expired at 12:00:00 exactly.
  json.Key("expired").Bool(status.ExpiresAt && *status.ExpiresAt <= std::chrono::system_clock::now())
      .EndObject();
}

// clang-format on

}  // namespace quorvel::admin
