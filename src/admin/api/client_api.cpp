/*
 * Serves the client operations over HTTP: each handler reads the path parameter or JSON body,
 * makes one call on wg::PeerOperations and turns its result into an answer. Checks made here
 * concern the form of the request, such as a missing member or a wrong JSON type; other refusals
 * come back from the operation as a wg::PeerError, which answerFailure maps to a status. Handlers
 * keep no state between requests. The registration at the end wraps them in forAdministrator, and
 * deleting a client also ends its one-time links.
 */
#include <algorithm>

#include "admin/api/api.hpp"
#include "admin/api/peer_json.hpp"
#include "admin/auth/access.hpp"
#include "admin/qr_png.hpp"
#include "http/etag.hpp"
#include "http/json_answer.hpp"
#include "http/request_body.hpp"
#include "http/url.hpp"
#include "util/log.hpp"
#include "wg/peer_store.hpp"

namespace quorvel::admin {
namespace {

// ASCII only, whatever the locale: "Phone2" passes, while "my phone", "Zoë" and the empty name do
// not. Names are checked here only when created or changed over this API, so code that reads
// stored names cannot count on this form.
bool isClientName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// The name inside filename="...": quotes and backslashes escaped, control characters replaced,
// so a stored name can never end the header or start another one.
std::string quotedFileName(std::string_view name) {
  // The name a"b becomes a\"b, and a line break becomes an underscore. Bytes from 0x80 up pass
  // unchanged, so UTF-8 names keep their bytes.
  std::string out;
  for (unsigned char c : name) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += '_';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// 404 for an identifier that names no client, 400 for a request the operation refused (naming the
// member at fault when it is one), 500 for a failure of the system.
void answerFailure(Exchange& exchange, const wg::PeerError& failure) {
  // Handled first because only this form of answer can name the field; a refusal without a field
  // falls through to the plain 400 below.
  if (failure.fault == wg::Fault::Refused && !failure.field.empty())
    return answerRefused(exchange, failure.what(), failure.field);
  auto status = failure.fault == wg::Fault::NotFound  ? http::status::not_found
                : failure.fault == wg::Fault::Refused ? http::status::bad_request
                                                      : http::status::internal_server_error;
  answerError(exchange, status, failure.what());
}

// Ends the operations that have nothing to return: 204 without a body on success, otherwise the
// mapped failure.
void answerNoContent(Exchange& exchange, const wg::PeerResult<void>& result) {
  if (!result) return answerFailure(exchange, result.error());
  exchange.response.status = http::status::no_content;
}

// Writes the full list of clients. Unlike clientStatus it leaves none out, so a poller can take
// names and settings from here and only the changing figures from there.
void listClients(Exchange& exchange, wg::PeerOperations& peers) {
  auto list = peers.GetPeers();
  if (!list) return answerError(exchange, http::status::internal_server_error, list.error().what());
  answerJson(exchange, http::status::ok, [&](JsonWriter& json) {
    json.BeginArray();
    for (const wg::PeerStatus& status : *list) writePeerStatus(json, status);
    json.EndArray();
  });
  answerConditionally(exchange);
}

// A session lasts at most three minutes without a new handshake: a client whose last one is
// older has no session left, and one that is online renews it every two minutes.
constexpr std::chrono::seconds kConnectedWithin{180};

// The cheap poll: the live figures of the clients that have any, with counts. A client that is
// not listed has never completed a handshake, has sent and received nothing and has no endpoint.
void clientStatus(Exchange& exchange, wg::PeerOperations& peers) {
  auto report = peers.GetLiveStatus();
  if (!report) return answerError(exchange, http::status::internal_server_error, report.error().what());
  // Taken once, so every client is measured against the same moment. At 12:05:00 the limit is
  // 12:02:00, and a handshake at exactly 12:02:00 no longer counts as connected.
  const util::TimePoint recent = std::chrono::system_clock::now() - kConnectedWithin;
  size_t connected = 0;
  for (const wg::PeerLive& client : report->Clients) {
    // A disabled client is not counted even when its last handshake is recent. The optional is
    // tested before it is read, as a client may never have had a handshake.
    if (client.Enabled && client.LatestHandshakeAt && *client.LatestHandshakeAt > recent) ++connected;
  }
  // "total" and "connected" are counted over all clients of the report, including those the list
  // leaves out, so "total" may be larger than the length of "clients".
  answerJson(exchange, http::status::ok, [&](JsonWriter& json) {
    json.BeginObject()
        .Key("revision").String(report->Revision)
        .Key("total").Int(static_cast<int64_t>(report->Clients.size()))
        .Key("connected").Int(static_cast<int64_t>(connected))
        .Key("clients").BeginArray();
    for (const wg::PeerLive& client : report->Clients) {
      // Left out only when all four figures are blank. A client with a known endpoint but no
      // handshake yet is still listed, with a null time.
      if (!client.LatestHandshakeAt && client.TransferRx == 0 && client.TransferTx == 0 &&
          client.Endpoint.empty())
        continue;
      json.BeginObject().Key("id").String(client.Id).Key("latestHandshakeAt");
      if (client.LatestHandshakeAt) json.Time(*client.LatestHandshakeAt);
      else json.Null();
      // The byte counts are always written, as 0 when nothing was sent, while a missing endpoint
      // is written as null and not as an empty string.
      json.Key("transferRx").Int(client.TransferRx).Key("transferTx").Int(client.TransferTx).Key("endpoint");
      if (client.Endpoint.empty()) json.Null();
      else json.String(client.Endpoint);
      json.EndObject();
    }
    json.EndArray().EndObject();
  });
  answerConditionally(exchange);
}

// Offers the client's configuration as a .conf file named after the client.
void downloadConfiguration(Exchange& exchange, wg::PeerOperations& peers) {
  auto document = peers.GetPeerConfig(std::string(exchange.param("clientId")));
  if (!document) return answerFailure(exchange, document.error());
  // The name is sent in two forms: filename* carries it percent-encoded as UTF-8 for browsers that
  // know that form, and filename is the quoted fallback for the others. Each needs its own
  // escaping, so the two helpers are not interchangeable.
  exchange.response.headers.set(
      http::field::content_disposition,
      fmt::format("attachment; filename*=UTF-8''{}.conf; filename=\"{}.conf\"",
                  encodeQueryComponent(document->name), quotedFileName(document->name)));
  exchange.response.headers.set(http::field::content_type, "text/plain");
  exchange.response.setBody(std::move(document->document));
}

// Draws the same document that downloadConfiguration sends, so scanning the image and importing
// the file configure a device alike. A document that cannot be drawn is answered with 500, as the
// request itself was fine.
void qrCode(Exchange& exchange, wg::PeerOperations& peers) {
  auto document = peers.GetPeerConfig(std::string(exchange.param("clientId")));
  if (!document) return answerFailure(exchange, document.error());
  auto png = qrCodePng(document->document);
  if (!png) return answerError(exchange, http::status::internal_server_error, png.error().what());
  exchange.response.headers.set(http::field::content_type, "image/png");
  exchange.response.setBody(std::move(*png));
}

// Checks the name and then answers with the new client as JSON, so the caller learns its id
// without reading the list again.
void createClient(Exchange& exchange, wg::PeerOperations& peers) {
  auto name = decodeStringMember(exchange.request, "name");
  // Only an absent or unreadable member ends here. An empty name gets past this test and is
  // refused by isClientName with the other message. Both are answered with 403, not 400.
  if (!name) return answerError(exchange, http::status::forbidden, "Missing name");
  if (!isClientName(*name)) {
    return answerError(exchange, http::status::forbidden, "Only letters and numbers allowed");
  }
  auto peer = peers.AddPeer(*name);
  if (!peer) return answerError(exchange, http::status::internal_server_error, peer.error().what());
  answerJson(exchange, http::status::ok, [&](JsonWriter& json) { wg::writePeer(json, *peer); });
}

void renameClient(Exchange& exchange, wg::PeerOperations& peers) {
  auto name = decodeStringMember(exchange.request, "name");
  if (!name) return answerError(exchange, http::status::forbidden, "Missing name");
  if (!isClientName(*name)) {
    return answerError(exchange, http::status::forbidden, "Only letters and numbers allowed");
  }
  // SetPeer takes the enabled state, name and address together; this call fills in the name and
  // passes the other two empty.
  answerNoContent(exchange, peers.SetPeer(std::string(exchange.param("clientId")), "", *name, ""));
}

void readdressClient(Exchange& exchange, wg::PeerOperations& peers) {
  auto address = decodeStringMember(exchange.request, "address");
  if (!address) return answerError(exchange, http::status::forbidden, "Missing address");
  // An empty string must not reach SetPeer from here: it is what the rename and enable calls pass
  // for the address when they mean no change to it.
  if (address->empty()) return answerError(exchange, http::status::bad_request, "Missing address");
  answerNoContent(exchange,
                  peers.SetPeer(std::string(exchange.param("clientId")), "", "", *address));
}

// Reads the body of a settings change: texts for allowedIPs, dns and networks; a whole number or
// null (the server's value) for mtu and keepalive.
std::optional<wg::Refusal> readSettingsChange(const util::json::Value& body, wg::PeerSettingsChange& change) {
  // Stops at the first member it cannot accept and returns its name and the reason. By then
  // `change` may already hold earlier members, so a caller must drop it on a refusal.
  for (const auto& [key, value] : body.items()) {
    // Finds the field that belongs to the key. At most one of `text` and `number` is set, and when
    // both stay null the key is unknown.
    std::optional<std::string>* text = key == "allowedIPs" ? &change.AllowedIPs
                                       : key == "dns"      ? &change.DNS
                                       : key == "networks" ? &change.Networks
                                                           : nullptr;
    // The outer optional tells whether the member was sent, the inner one whether it has a value.
    // {"mtu": 1420} sets both, {"mtu": null} sets only the outer one and so asks for the server's
    // value, and a body without mtu leaves the outer one empty.
    std::optional<std::optional<int64_t>>* number = key == "mtu"         ? &change.MTU
                                                    : key == "keepalive" ? &change.Keepalive
                                                                         : nullptr;
    if (text != nullptr) {
      if (!value.is_string()) return wg::Refusal{key, fmt::format("{} must be a string", key)};
      *text = value.get<std::string>();
    } else if (number != nullptr) {
      // Checks the JSON type only: 1420 passes, while 1420.5 and "1420" are refused. Whether the
      // number is in a usable range is not tested here.
      if (!value.is_null() && !value.is_number_integer())
        return wg::Refusal{key, fmt::format("{} must be a whole number or null", key)};
      *number = value.is_null() ? std::nullopt : std::optional<int64_t>(value.get<int64_t>());
    } else {
      return wg::Refusal{key, fmt::format("Unknown setting \"{}\"", key)};
    }
  }
  return std::nullopt;
}

// Applies the settings in one call after the whole body has been read, so a body with one bad
// member changes nothing, even if the members before it were good.
void changeClientSettings(Exchange& exchange, wg::PeerOperations& peers) {
  auto body = decodeObject(exchange.request);
  if (!body) return answerError(exchange, http::status::bad_request, "Settings must be a JSON object");
  wg::PeerSettingsChange change;
  if (auto refused = readSettingsChange(*body, change)) return answerRefused(exchange, refused->message, refused->field);
  answerNoContent(exchange, peers.SetPeerSettings(std::string(exchange.param("clientId")), change));
}

// The IPv6 address has an operation of its own, apart from the address that SetPeer takes. Whether
// the text is a usable address is left to that operation; here it only has to be present and not
// empty.
void readdressClient6(Exchange& exchange, wg::PeerOperations& peers) {
  auto address6 = decodeStringMember(exchange.request, "address6");
  if (!address6) return answerError(exchange, http::status::forbidden, "Missing address");
  if (address6->empty()) return answerError(exchange, http::status::bad_request, "Missing address");
  answerNoContent(exchange, peers.SetPeerAddress6(std::string(exchange.param("clientId")), *address6));
}

}  // namespace

// The handlers keep references to `peers` and `links`, so both must outlive the router.
void addClientRoutes(Router& router, wg::PeerOperations& peers, OneTimeLinks& links) {
  // Turns a plain handler function into a route handler that passes `peers` along. The function
  // pointer is captured by value, because the parameter is gone once the route has been
  // registered.
  auto with = [&peers](void (*operation)(Exchange&, wg::PeerOperations&)) {
    return forAdministrator([&peers, operation](Exchange& exchange) { operation(exchange, peers); });
  };
  router.add(http::verb::get, "/api/wireguard/client", with(listClients));
  router.add(http::verb::get, "/api/wireguard/client/status", with(clientStatus));
  router.add(http::verb::get, "/api/wireguard/client/:clientId/qrcode.png", with(qrCode));
  router.add(http::verb::get, "/api/wireguard/client/:clientId/configuration",
             with(downloadConfiguration));
  router.add(http::verb::post, "/api/wireguard/client", with(createClient));
  router.add(http::verb::delete_, "/api/wireguard/client/:clientId",
             forAdministrator([&peers, &links](Exchange& exchange) {
               // Copied once, as the deletion and the ending of the links must both use the same
               // id.
               std::string id(exchange.param("clientId"));
               auto deleted = peers.DelPeer(id);
               // The links end only after the client is really gone, so a failed deletion leaves
               // them working. If ending them fails, this is logged and the answer is still 204,
               // because the deletion itself succeeded.
               if (deleted) {
                 // The lookup of a link finds the client gone anyway; this keeps a restored one
                 // with the same id from reviving its links.
                 if (auto ended = links.endClient(id, std::chrono::system_clock::now()); !ended)
                   log::error("failed to end the links of deleted client {}: {}", id, ended.error());
               }
               answerNoContent(exchange, deleted);
             }));
  router.add(http::verb::post, "/api/wireguard/client/:clientId/:enabled",
             forAdministrator([&peers](Exchange& exchange) {
               // The last path segment goes to SetPeer as text, unchecked here, with the name and
               // address left empty.
               answerNoContent(exchange,
                               peers.SetPeer(std::string(exchange.param("clientId")),
                                             std::string(exchange.param("enabled")), "", ""));
             }));
  router.add(http::verb::put, "/api/wireguard/client/:clientId/name", with(renameClient));
  router.add(http::verb::put, "/api/wireguard/client/:clientId/address", with(readdressClient));
  router.add(http::verb::put, "/api/wireguard/client/:clientId/settings", with(changeClientSettings));
  // Registers two routes from one handler body: POST asks for a new preshared key and DELETE, with
  // false, for none. `generate` is captured by value, as the loop variable does not outlive its
  // turn.
  for (auto [method, generate] : {std::pair{http::verb::post, true}, {http::verb::delete_, false}}) {
    router.add(method, "/api/wireguard/client/:clientId/preshared-key",
               forAdministrator([&peers, generate](Exchange& exchange) {
                 answerNoContent(exchange, peers.SetPresharedKey(std::string(exchange.param("clientId")), generate));
               }));
  }
  router.add(http::verb::put, "/api/wireguard/client/:clientId/address6", with(readdressClient6));
}

}  // namespace quorvel::admin
