/*
 * Checks which WebSocket upgrade requests are accepted and what the answer carries. Tests start
 * from a valid request built by request, change or remove single fields, and pass the header to
 * checkHandshake. The verdict holds the status, and handshakeResponse turns header and verdict
 * into the reply, for refusals as well as for accepted requests.
 */
#include "proxy/handshake.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::proxy {
namespace {

namespace http = boost::beast::http;
using http::status;

// One change to the valid request. The value "<erase>" removes the field, which differs from an
// empty value: that leaves the field present but empty.
struct Field {
  http::field name;
  std::string value;
};

// With no changes this is a request that must be accepted, so a case in the table fails for just
// the reason it names.
RequestHeader request(std::vector<Field> changes, http::verb method = http::verb::get,
                      std::string target = "/quorvel") {
  RequestHeader header;
  header.method(method);
  header.target(target);
  // Beast writes HTTP/1.1 as 11.
  header.version(11);
  header.set(http::field::host, "relay.example");
  header.set(http::field::upgrade, "websocket");
  header.set(http::field::connection, "Upgrade");
  header.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  header.set(http::field::sec_websocket_version, "13");
  header.set(http::field::origin, "https://client.example");
  for (const auto& change : changes) {
    if (change.value == "<erase>") {
      header.erase(change.name);
    } else {
      // set replaces the earlier value, so the result never holds two fields of the same name.
      header.set(change.name, change.value);
    }
  }
  return header;
}

TEST(Handshake, AcceptKeyAsTheProtocolComputesIt) {
  // The accept value is the base64 form of a SHA-1 hash over the key text and a fixed suffix: 20
  // bytes become 28 characters.
  EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The path must match exactly once the query is cut off, while the upgrade words ignore case and
// may stand in a list, as in "keep-alive, UPGRADE". An origin must be present and parse, but its
// host is not compared with anything: elsewhere.test passes, whereas "null" and the broken escape
// %zz do not. Offering more than one sub-protocol is refused.
TEST(Handshake, RequestsAndTheirStatus) {
  const struct {
    std::string why;
    RequestHeader header;
    status expected;
  } cases[] = {
      {"good request", request({}), status::switching_protocols},
      {"query string", request({}, http::verb::get, "/quorvel?x=1"), status::switching_protocols},
      {"header values in other case", request({{http::field::upgrade, "WebSocket"},
                                               {http::field::connection, "keep-alive, UPGRADE"}}),
       status::switching_protocols},
      {"trailing slash", request({}, http::verb::get, "/quorvel/"), status::not_found},
      {"other path", request({}, http::verb::get, "/"), status::not_found},
      {"prefix path", request({}, http::verb::get, "/quorvelx"), status::not_found},
      {"POST", request({}, http::verb::post), status::method_not_allowed},
      {"no upgrade", request({{http::field::upgrade, "<erase>"}}), status::bad_request},
      {"other upgrade", request({{http::field::upgrade, "h2c"}}), status::bad_request},
      {"connection without upgrade", request({{http::field::connection, "keep-alive"}}),
       status::bad_request},
      {"version 8", request({{http::field::sec_websocket_version, "8"}}), status::bad_request},
      {"no version", request({{http::field::sec_websocket_version, "<erase>"}}), status::bad_request},
      {"no key", request({{http::field::sec_websocket_key, "<erase>"}}), status::bad_request},
      {"short key", request({{http::field::sec_websocket_key, "abc"}}), status::bad_request},
      {"no origin", request({{http::field::origin, "<erase>"}}), status::forbidden},
      {"origin null", request({{http::field::origin, "null"}}), status::forbidden},
      {"empty origin", request({{http::field::origin, ""}}), status::forbidden},
      {"origin with bad escape", request({{http::field::origin, "http://a%zz"}}), status::forbidden},
      {"origin of any host", request({{http::field::origin, "http://elsewhere.test:81"}}),
       status::switching_protocols},
      {"origin as absolute path", request({{http::field::origin, "/app"}}), status::switching_protocols},
      {"two sub-protocols", request({{http::field::sec_websocket_protocol, "a, b"}}), status::bad_request},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkHandshake(c.header).status, c.expected) << c.why;
  }
}

TEST(Handshake, TwoSubProtocolFieldsCountAsTwo) {
  auto header = request({});
  // insert adds a second field beside the first, where set would overwrite it. Two fields with one
  // name each must count like the single list "a, b".
  header.insert(http::field::sec_websocket_protocol, "a");
  header.insert(http::field::sec_websocket_protocol, "b");
  EXPECT_EQ(checkHandshake(header).status, status::bad_request);
}

TEST(Handshake, AnswerEchoesTheOneSubProtocol) {
  const auto header = request({{http::field::sec_websocket_protocol, "a"}});
  const auto verdict = checkHandshake(header);
  // Stops here on a refusal, since the fields checked below belong to a successful upgrade.
  ASSERT_TRUE(verdict.accepted());
  const auto response = handshakeResponse(header, verdict);
  EXPECT_EQ(response[http::field::sec_websocket_protocol], "a");
  EXPECT_EQ(response[http::field::upgrade], "websocket");
  EXPECT_EQ(response[http::field::connection], "Upgrade");
  EXPECT_EQ(response[http::field::sec_websocket_accept], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Handshake, WrongVersionIsToldTheRightOne) {
  const auto header = request({{http::field::sec_websocket_version, "8"}});
  // The refusal still goes through handshakeResponse, because a 400 for a wrong version has to
  // name the supported one so that the client can try again.
  const auto response = handshakeResponse(header, checkHandshake(header));
  EXPECT_EQ(response.result(), status::bad_request);
  EXPECT_EQ(response[http::field::sec_websocket_version], "13");
}

}  // namespace
}  // namespace quorvel::proxy
