/*
 * Translates the client routes into calls on wg::PeerOperations and their results into HTTP
 * answers. Each route is wrapped by loggedIn, so its operation runs only after the session check.
 * An operation reads the path parameters or one string member of the JSON body, makes its call and
 * answers with JSON, a file or an empty 204. Input refused here is answered 403, and a failed call
 * 500 with the error's text. No state is kept between requests.
 */
#include <algorithm>

#include "web/api.hpp"
#include "web/json_answer.hpp"
#include "web/qr_png.hpp"
#include "web/request_body.hpp"
#include "web/url.hpp"
#include "wg/peer_store.hpp"

namespace quorvel::web {
namespace {

// Compares ASCII ranges directly, so the result does not depend on the locale and any byte of a
// multi-byte UTF-8 character is refused. The empty test is needed because all_of is true for an
// empty range.
bool isClientName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// The name inside filename="...": quotes and backslashes escaped, control characters replaced,
// so a stored name can never end the header or start another one.
std::string quotedFileName(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    // The name a"b comes out as a\"b. Bytes from 0x80 up pass through unchanged, so UTF-8 names
    // keep their bytes.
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

// Wraps a client route: nothing of the request is looked at before the session check.
template <class Body>
Handler loggedIn(Body body) {
  // The closure owns `body`, so the handler stays usable after loggedIn has returned.
  return [body = std::move(body)](Exchange& exchange) {
    if (!verify(exchange)) {
      return answerError(exchange, http::status::unauthorized, "Not logged in");
    }
    body(exchange);
  };
}

// Shared ending of the operations that change a client and have nothing to send back.
void answerNoContent(Exchange& exchange, const Status& result) {
  if (!result)
    return answerError(exchange, http::status::internal_server_error, result.error().what());
  exchange.response.status = http::status::no_content;
}

void listClients(Exchange& exchange, wg::PeerOperations& peers) {
  // The list is fetched before any JSON is written, so a failure can still be answered as a plain
  // error.
  auto list = peers.GetPeers();
  if (!list) return answerError(exchange, http::status::internal_server_error, list.error().what());
  answerJson(exchange, http::status::ok, [&](JsonWriter& json) {
    json.BeginArray();
    for (const wg::PeerStatus& status : *list) writePeerStatus(json, status);
    json.EndArray();
  });
}

void downloadConfiguration(Exchange& exchange, wg::PeerOperations& peers) {
  auto document = peers.GetPeerConfig(std::string(exchange.param("clientId")));
  if (!document) {
    return answerError(exchange, http::status::internal_server_error, document.error().what());
  }
  // The name is given twice: filename* carries it percent-encoded as UTF-8 for clients that know
  // that form, and the quoted filename serves the others. Both are built from document->name
  // before the document text is moved into the body.
  exchange.response.headers.set(
      http::field::content_disposition,
      fmt::format("attachment; filename*=UTF-8''{}.conf; filename=\"{}.conf\"",
                  encodeQueryComponent(document->name), quotedFileName(document->name)));
  exchange.response.headers.set(http::field::content_type, "text/plain");
  exchange.response.setBody(std::move(document->document));
}

void qrCode(Exchange& exchange, wg::PeerOperations& peers) {
  auto document = peers.GetPeerConfig(std::string(exchange.param("clientId")));
  if (!document) {
    return answerError(exchange, http::status::internal_server_error, document.error().what());
  }
  // The image is made from the same text that downloadConfiguration sends, so both routes hand out
  // the same configuration. Fetching and drawing can each fail, and either failure is answered
  // 500.
  auto png = qrCodePng(document->document);
  if (!png) return answerError(exchange, http::status::internal_server_error, png.error().what());
  exchange.response.headers.set(http::field::content_type, "image/png");
  exchange.response.setBody(std::move(*png));
}

void createClient(Exchange& exchange, wg::PeerOperations& peers) {
  auto name = decodeStringMember(exchange.request, "name");
  if (!name) return answerError(exchange, http::status::forbidden, "Missing name");
  // The name is checked before AddPeer is called, so a refused name changes nothing.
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
  // The same rule as in createClient; keep the two alike, or a rename could bring in a name that
  // creation refuses.
  if (!isClientName(*name)) {
    return answerError(exchange, http::status::forbidden, "Only letters and numbers allowed");
  }
  // As the calls here show, SetPeer takes the id, the enabled state, the name and the address in
  // that order. Each route fills in its own value and passes empty text for the others.
  answerNoContent(exchange, peers.SetPeer(std::string(exchange.param("clientId")), "", *name, ""));
}

void readdressClient(Exchange& exchange, wg::PeerOperations& peers) {
  auto address = decodeStringMember(exchange.request, "address");
  if (!address) return answerError(exchange, http::status::forbidden, "Missing address");
  // The address text is handed on as received; when SetPeer returns an error, the client sees a
  // 500 with its message.
  answerNoContent(exchange,
                  peers.SetPeer(std::string(exchange.param("clientId")), "", "", *address));
}

}  // namespace

void addClientRoutes(Router& router, wg::PeerOperations& peers) {
  // Turns a plain function into a guarded handler. The inner closure refers to the PeerOperations
  // object itself, not to a local of this function, so that object must outlive the router.
  auto with = [&peers](void (*operation)(Exchange&, wg::PeerOperations&)) {
    return loggedIn([&peers, operation](Exchange& exchange) { operation(exchange, peers); });
  };
  router.add(http::verb::get, "/api/wireguard/client", with(listClients));
  router.add(http::verb::get, "/api/wireguard/client/:clientId/qrcode.png", with(qrCode));
  router.add(http::verb::get, "/api/wireguard/client/:clientId/configuration",
             with(downloadConfiguration));
  router.add(http::verb::post, "/api/wireguard/client", with(createClient));
  router.add(http::verb::delete_, "/api/wireguard/client/:clientId",
             loggedIn([&peers](Exchange& exchange) {
               answerNoContent(exchange, peers.DelPeer(std::string(exchange.param("clientId"))));
             }));
  // The path has as many segments as the two PUT routes below, and the verb keeps them apart. The
  // last segment is passed to SetPeer as text, without being interpreted here.
  router.add(http::verb::post, "/api/wireguard/client/:clientId/:enabled",
             loggedIn([&peers](Exchange& exchange) {
               answerNoContent(exchange,
                               peers.SetPeer(std::string(exchange.param("clientId")),
                                             std::string(exchange.param("enabled")), "", ""));
             }));
  router.add(http::verb::put, "/api/wireguard/client/:clientId/name", with(renameClient));
  router.add(http::verb::put, "/api/wireguard/client/:clientId/address", with(readdressClient));
}

}  // namespace quorvel::web
