// The application as a whole (middleware, route table, handlers) against the in-memory
// client operations.
#include "admin/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/key.hpp"
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "memory_peers.hpp"
#include "web_test_support.hpp"

namespace quorvel::admin {
namespace {

using ::testing::HasSubstr;
using testing::header;
using testing::makeRequest;

// The tests compare answers with these values and log in with this password, so a change here has
// to be repeated in their expected texts.
config::Config defaultConfig() {
  config::Config config;
  // 4.4 has no exact binary form. The version route is expected to print 4.4, so the value must
  // not show the extra digits that widening it to double would bring out.
  config.Version = 4.4f;
  config.Port = 50121;
  config.Password = "s3cret";
  config.Lang = "en";
  config.UiTrafficStats = true;
  config.UiChartType = 2;
  return config;
}

// Unpacks a complete gzip body in a single call. Anything that does not reach the end of the
// stream, including a body that unpacks to more than the 1 MiB buffer, comes back as a marker
// text, so a comparison fails with a readable message.
std::string gunzip(std::string_view packed) {
  z_stream stream{};
  // 15 selects the largest window, and adding 16 makes zlib accept a gzip header only, so a bare
  // zlib stream is rejected.
  inflateInit2(&stream, 15 + 16);
  std::string out(1 << 20, '\0');
  // The input pointer of zlib is not const by default, hence the cast; inflate only reads from it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = inflate(&stream, Z_FINISH);
  // Cuts the zero-filled buffer down to the bytes really written.
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return result == Z_STREAM_END ? out : "<not gzip>";
}

class Api : public ::testing::Test {
 protected:
  // Sends one request as the browser described by the members cookie and remote. A test plays
  // another browser or address by changing them. Cookies in the answer are not stored, so a test
  // that wants to keep one has to copy it itself.
  Response send(http::verb method, std::string_view target, std::string body = "",
                std::string_view contentType = "application/json") {
    Request request = makeRequest(method, target, std::move(body), contentType);
    // Without a cookie the header is left out altogether instead of being sent empty.
    if (!cookie.empty()) request.headers.set(http::field::cookie, cookie);
    request.remote = remote;
    return testing::answer(*app, std::move(request));
  }

  // Logs in and keeps the session cookie for later calls of send. A failed assertion ends only
  // this helper, not the calling test, which would then go on with the old cookie.
  void logIn() {
    Response response = send(http::verb::post, "/api/session", R"({"password":"s3cret"})");
    ASSERT_EQ(response.status, http::status::no_content);
    std::string setCookie = header(response, http::field::set_cookie);
    // Keeps the name and value before the first semicolon, as a browser would send them back:
    // "connect.sid=abc; Path=/" becomes "connect.sid=abc".
    cookie = setCookie.substr(0, setCookie.find(';'));
  }

  // The ordered type keeps members in the order of the body, which the tests that list keys depend
  // on. A body that is not JSON throws and so fails the test.
  nlohmann::ordered_json json(const Response& response) {
    return nlohmann::ordered_json::parse(response.body());
  }

  config::Config config = defaultConfig();
  testing::MemoryPeers peers;
  Warnings warnings;
  // Declared after config, peers and warnings because it is built from them; members are destroyed
  // in reverse order, so it also goes first.
  std::unique_ptr<App> app = std::make_unique<App>(config, peers, warnings, util::GenerateKey());
  std::string cookie;
  // Failed logins are counted per address, so tests change this to start with a fresh count.
  boost::asio::ip::address remote = boost::asio::ip::make_address("192.0.2.1");
};

TEST_F(Api, SettingsRoutesAnswerWithoutSession) {
  // The bodies are compared whole: each is a JSON value followed by a line break, which is why the
  // language keeps its quotes.
  const std::pair<const char*, const char*> cases[] = {
      {"/api/version", "4.4\n"},
      {"/api/lang", "\"en\"\n"},
      {"/api/ui-traffic-stats", "true\n"},
      {"/api/ui-chart-type", "2\n"},
  };
  for (auto [target, body] : cases) {
    Response response = send(http::verb::get, target);
    EXPECT_EQ(response.status, http::status::ok);
    EXPECT_EQ(header(response, http::field::content_type), "application/json; charset=UTF-8");
    EXPECT_EQ(response.body(), body) << target;
  }
}

TEST_F(Api, LoginStatusAndLogout) {
  EXPECT_EQ(send(http::verb::get, "/api/session").body(),
            "{\"requiresPassword\":true,\"authenticated\":false}\n");

  Response login = send(http::verb::post, "/api/session", R"({"password":"s3cret"})");
  EXPECT_EQ(login.status, http::status::no_content);
  EXPECT_EQ(login.body(), "");
  std::string setCookie = header(login, http::field::set_cookie);
  // The cookie's value depends on a key generated for each run, so only the attributes after it
  // are compared. Its lifetime of 86400 seconds is 24 hours.
  EXPECT_THAT(setCookie, HasSubstr("; Path=/;"));
  EXPECT_THAT(setCookie, HasSubstr("; Max-Age=86400; HttpOnly"));
  cookie = setCookie.substr(0, setCookie.find(';'));

  EXPECT_EQ(send(http::verb::get, "/api/session").body(),
            "{\"requiresPassword\":true,\"authenticated\":true}\n");

  Response logout = send(http::verb::delete_, "/api/session");
  EXPECT_EQ(logout.status, http::status::no_content);
  // An empty value, an expiry date in the past and a Max-Age of zero make the browser drop the
  // cookie. The fixture does not act on this, so the next requests still send the old one.
  EXPECT_EQ(header(logout, http::field::set_cookie),
            "connect.sid=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0");
  // The server forgets the session too: a copy of the cookie kept past the logout is refused.
  EXPECT_EQ(json(send(http::verb::get, "/api/session"))["authenticated"], false);
  EXPECT_EQ(send(http::verb::get, "/api/wireguard/client").status, http::status::unauthorized);
  // Logging out does not block the application: a new login on the same instance opens a working
  // session.
  logIn();
  EXPECT_EQ(send(http::verb::get, "/api/wireguard/client").status, http::status::ok);
}

TEST_F(Api, OnlyALoggedInLogoutEndsTheSessions) {
  logIn();
  std::string administrator = cookie;
  cookie.clear();
  // The status is the same as for a real logout, so it proves nothing here. The request with the
  // administrator's cookie at the end shows that the session is still alive.
  EXPECT_EQ(send(http::verb::delete_, "/api/session").status, http::status::no_content);
  cookie = administrator;
  EXPECT_EQ(send(http::verb::get, "/api/wireguard/client").status, http::status::ok);
}

TEST_F(Api, LoginsAreThrottledPerAddress) {
  // Five failures are free; the sixth makes the address wait.
  for (int i = 0; i < 6; ++i) {
    // The sixth failure still gets the ordinary answer; only the attempts after it are turned
    // away.
    EXPECT_EQ(send(http::verb::post, "/api/session", R"({"password":"guess"})").status,
              http::status::unauthorized);
  }
  // The correct password is refused as well, so the answer during the wait does not reveal whether
  // a guess was right.
  for (const char* body : {R"({"password":"guess"})", R"({"password":"s3cret"})"}) {
    Response refused = send(http::verb::post, "/api/session", body);
    EXPECT_EQ(refused.status, http::status::too_many_requests);
    EXPECT_EQ(header(refused, http::field::retry_after), "1");
    EXPECT_EQ(refused.body(), "{\"error\":\"Too many failed logins, try again later\"}\n");
  }
  // The count belongs to the address, so a login from another one succeeds while the first is
  // still waiting.
  remote = boost::asio::ip::make_address("2001:db8::7");
  logIn();
}

TEST_F(Api, CrossSiteStateChangesAreRefused) {
  logIn();
  // Builds the request by hand because send sets neither Host nor Origin. The session cookie is
  // valid in both calls, so the origin alone decides the outcome.
  auto create = [&](const char* origin) {
    Request request = makeRequest(http::verb::post, "/api/wireguard/client", R"({"name":"x1"})");
    request.headers.set(http::field::cookie, cookie);
    request.headers.set(http::field::host, "vpn.example:50121");
    request.headers.set(http::field::origin, origin);
    return testing::answer(*app, std::move(request));
  };
  Response refused = create("https://evil.example");
  EXPECT_EQ(refused.status, http::status::forbidden);
  EXPECT_EQ(refused.body(), "{\"error\":\"Cross-site request refused\"}\n");
  // The status alone would not show whether the client had been created before the refusal; the
  // empty list does.
  EXPECT_EQ(json(send(http::verb::get, "/api/wireguard/client")).size(), 0u);
  // Host and port of the origin equal the Host header, so the same request now passes.
  EXPECT_EQ(create("http://vpn.example:50121").status, http::status::ok);
}

TEST_F(Api, EveryAnswerCarriesTheSecurityHeaders) {
  logIn();
  ::testing::internal::CaptureStdout();
  Response fault = send(http::verb::post, "/api/wireguard/client", R"({"name":"panic"})");
  ::testing::internal::GetCapturedStdout();
  // Covers the page, a public route, an unknown path, a PUT on the session route, a route that
  // needs a session, and the fault, since a header added only in ordinary handlers would be
  // lacking on some of them.
  for (const Response& response :
       {send(http::verb::get, "/"), send(http::verb::get, "/api/version"),
        send(http::verb::get, "/nothing"), send(http::verb::put, "/api/session"),
        send(http::verb::get, "/api/wireguard/client"), fault}) {
    EXPECT_EQ(std::string(response.headers["X-Frame-Options"]), "DENY");
    EXPECT_EQ(std::string(response.headers["X-Content-Type-Options"]), "nosniff");
    EXPECT_EQ(std::string(response.headers["Referrer-Policy"]), "no-referrer");
    EXPECT_THAT(std::string(response.headers["Content-Security-Policy"]),
                ::testing::StartsWith("default-src 'self'"));
    // A browser that sees this header over HTTPS insists on HTTPS for the host from then on, so
    // its absence is checked as well.
    EXPECT_EQ(response.headers.count("Strict-Transport-Security"), 0u);
  }
}

TEST_F(Api, DeeplyNestedBodiesAreRefusedBeforeParsing) {
  // 1 << 20 is 1,048,576 opening brackets. A parser that recurses once per bracket could run out
  // of stack, so the body has to be turned away first, with the same answer as any other
  // unreadable login.
  Response login = send(http::verb::post, "/api/session", std::string(1 << 20, '['));
  EXPECT_EQ(login.status, http::status::unauthorized);
  EXPECT_EQ(login.body(), "{\"error\":\"Missing password\"}\n");
}

TEST_F(Api, LoginFailures) {
  struct Case {
    std::string body;
    const char* contentType;
    const char* error;
  };
  // Two errors are told apart. A body that can be decoded but holds a wrong or empty password is
  // incorrect, and an empty body counts among these. A body of the wrong shape, type or content
  // type is missing its password, even if the right one is in the text.
  const Case cases[] = {
      {R"({"password":""})", "application/json", "Incorrect password"},
      {R"({"password":"S3CRET"})", "application/json", "Incorrect password"},
      {R"({"password":"s3cret "})", "application/json", "Incorrect password"},
      {"", "application/json", "Incorrect password"},
      {"not json", "application/json", "Missing password"},
      {R"({"password":1})", "application/json", "Missing password"},
      {R"(["s3cret"])", "application/json", "Missing password"},
      {R"({"password":"s3cret"})", "text/plain", "Missing password"},
  };
  int client = 0;
  for (const Case& c : cases) {
    // Each from an address of its own, below the throttle.
    remote = boost::asio::ip::make_address("198.51.100." + std::to_string(++client));
    Response response = send(http::verb::post, "/api/session", c.body, c.contentType);
    EXPECT_EQ(response.status, http::status::unauthorized) << c.body;
    // Doubled braces print as single ones, so the expected text is an object with one error member
    // and a line break.
    EXPECT_EQ(response.body(), fmt::format("{{\"error\":\"{}\"}}\n", c.error)) << c.body;
    // A failed login must not hand out a cookie.
    EXPECT_EQ(header(response, http::field::set_cookie), "");
  }
  // Member names match regardless of letter case, as the standard decoder does.
  EXPECT_EQ(send(http::verb::post, "/api/session", R"({"Password":"s3cret"})").status,
            http::status::no_content);
}

TEST_F(Api, RefusedCookies) {
  logIn();
  std::string good = cookie;
  // Changes one character in the middle of the value. The prefix "connect.sid=" has 12 characters,
  // so with a value of 100 the index is 112 / 2 + 6 = 62, which is character 50 of the value.
  // Choosing B when an A is already there makes sure that the cookie really differs.
  cookie[cookie.size() / 2 + 6] = cookie[cookie.size() / 2 + 6] == 'A' ? 'B' : 'A';
  EXPECT_EQ(json(send(http::verb::get, "/api/session"))["authenticated"], false);
  EXPECT_EQ(send(http::verb::get, "/api/wireguard/client").status, http::status::unauthorized);
  // Logout with a refused cookie leaves it alone; login replaces it.
  EXPECT_EQ(header(send(http::verb::delete_, "/api/session"), http::field::set_cookie), "");
  EXPECT_NE(header(send(http::verb::post, "/api/session", R"({"password":"s3cret"})"),
                   http::field::set_cookie),
            "");

  // The unaltered cookie is put back, so the new key is the only reason left for refusing it.
  cookie = good;
  app = std::make_unique<App>(config, peers, warnings, util::GenerateKey());  // a restart: a new key
  EXPECT_EQ(json(send(http::verb::get, "/api/session"))["authenticated"], false);
  EXPECT_EQ(send(http::verb::get, "/api/wireguard/client").status, http::status::unauthorized);
}

TEST_F(Api, EmptyConfiguredPasswordOpensNoSession) {
  config.Password = "";
  // The fixture built its application with a password set, so another one is built after the
  // change.
  app = std::make_unique<App>(config, peers, warnings, util::GenerateKey());
  // Needing no password does not mean being logged in: the session still counts as not
  // authenticated.
  EXPECT_EQ(send(http::verb::get, "/api/session").body(),
            "{\"requiresPassword\":false,\"authenticated\":false}\n");
  // The empty password equals the configured one, and the login must fail all the same. Otherwise
  // a configuration without a password would let anyone in.
  Response login = send(http::verb::post, "/api/session", R"({"password":""})");
  EXPECT_EQ(login.status, http::status::unauthorized);
  EXPECT_EQ(header(login, http::field::set_cookie), "");
}

TEST_F(Api, ClientRoutesNeedASessionBeforeAnythingElse) {
  const std::pair<http::verb, const char*> routes[] = {
      {http::verb::get, "/api/wireguard/client"},
      {http::verb::get, "/api/wireguard/client/x/qrcode.png"},
      {http::verb::get, "/api/wireguard/client/x/configuration"},
      {http::verb::post, "/api/wireguard/client"},
      {http::verb::delete_, "/api/wireguard/client/x"},
      {http::verb::post, "/api/wireguard/client/x/enable"},
      {http::verb::put, "/api/wireguard/client/x/name"},
      {http::verb::put, "/api/wireguard/client/x/address"},
  };
  for (auto [method, target] : routes) {
    // Neither the body nor the client named x is valid, so any check made ahead of the session
    // would show up as a different answer.
    Response response = send(method, target, "not json");
    EXPECT_EQ(response.status, http::status::unauthorized) << target;
    EXPECT_EQ(response.body(), "{\"error\":\"Not logged in\"}\n") << target;
  }
  // The refusals must also come before any client operation is called.
  EXPECT_TRUE(peers.calls.empty());
}

TEST_F(Api, CreateValidatesTheName) {
  logIn();
  // A name that is empty or absent, or an empty body, fails the letters and numbers rule, while a
  // body that cannot be decoded is missing its name. The ë shows that only plain ASCII letters
  // count.
  const std::tuple<std::string, const char*, int, const char*> cases[] = {
      {R"({"name":"alice01"})", "application/json", 200, ""},
      {R"({"name":"alice-01"})", "application/json", 403, "Only letters and numbers allowed"},
      {R"({"name":"Zoë"})", "application/json", 403, "Only letters and numbers allowed"},
      {R"({"name":""})", "application/json", 403, "Only letters and numbers allowed"},
      {R"({})", "application/json", 403, "Only letters and numbers allowed"},
      {"", "application/json", 403, "Only letters and numbers allowed"},
      {"not json", "application/json", 403, "Missing name"},
      {R"({"name":7})", "application/json", 403, "Missing name"},
      {R"({"name":"bob"})", "application/x-www-form-urlencoded", 403, "Missing name"},
  };
  for (const auto& [body, type, status, error] : cases) {
    Response response = send(http::verb::post, "/api/wireguard/client", body, type);
    EXPECT_EQ(static_cast<int>(response.status), status) << body;
    if (status != 200) {
      EXPECT_EQ(response.body(), fmt::format("{{\"error\":\"{}\"}}\n", error)) << body;
      // The checks below fit only a created client, which is the first case.
      continue;
    }
    auto peer = json(response);
    EXPECT_EQ(peer["name"], "alice01");
    std::vector<std::string> keys;
    for (auto& [key, value] : peer.items()) keys.push_back(key);
    // Fixes the members and their order in the answer to a creation. Unlike the client list, it
    // includes the private key.
    EXPECT_THAT(keys, ::testing::ElementsAre("id", "name", "address", "privateKey", "preSharedKey",
                                             "allowedIPs", "createdAt", "updatedAt", "enabled"));
  }
}

TEST_F(Api, ChangesPassTheirArgumentsToSetPeerAndDelPeer) {
  logIn();
  auto now = std::chrono::system_clock::now();
  peers.add(wg::Peer{"c1", "alice", "198.18.0.2", "k", "", "", now, now, true, ""});
  // The recorded call reads id, action, name and address, separated by bars. Each route fills one
  // field after the id and leaves the others empty, so renaming c1 gives "SetPeer c1||bob2|".
  const std::tuple<http::verb, const char*, std::string, const char*> cases[] = {
      {http::verb::post, "/api/wireguard/client/c1/enable", "", "SetPeer c1|enable||"},
      {http::verb::post, "/api/wireguard/client/c1/disable", "", "SetPeer c1|disable||"},
      {http::verb::put, "/api/wireguard/client/c1/name", R"({"name":"bob2"})", "SetPeer c1||bob2|"},
      {http::verb::put, "/api/wireguard/client/c1/address", R"({"address":"10.1.1.1"})",
       "SetPeer c1|||10.1.1.1"},
      {http::verb::delete_, "/api/wireguard/client/c1", "", "DelPeer c1"},
  };
  for (const auto& [method, target, body, call] : cases) {
    // Cleared for each case, so the check below proves that the route made exactly one call.
    peers.calls.clear();
    Response response = send(method, target, body);
    EXPECT_EQ(response.status, http::status::no_content) << target << " " << body;
    EXPECT_EQ(response.body(), "");
    EXPECT_THAT(peers.calls, ::testing::ElementsAre(call));
  }

  peers.calls.clear();
  EXPECT_EQ(send(http::verb::put, "/api/wireguard/client/c1/name", R"({"name":"bo b"})").body(),
            "{\"error\":\"Only letters and numbers allowed\"}\n");
  EXPECT_EQ(send(http::verb::put, "/api/wireguard/client/c1/name", "[").body(),
            "{\"error\":\"Missing name\"}\n");
  EXPECT_EQ(send(http::verb::put, "/api/wireguard/client/c1/address", "{\"address\":1}").body(),
            "{\"error\":\"Missing address\"}\n");
  // Invalid input is turned away in the handler, before any operation is asked.
  EXPECT_TRUE(peers.calls.empty());
}

// A request the operation refuses answers 400 and one for an unknown client 404, on every route
// that names a client; an empty address is refused before the operation is asked.
TEST_F(Api, RefusalsAnswer400AndUnknownClients404) {
  logIn();
  auto now = std::chrono::system_clock::now();
  peers.add(wg::Peer{"c1", "alice", "198.18.0.2", "k", "", "", now, now, true, ""});
  // The first case shows that the action is matched with its letter case: "Enable" is not accepted
  // for enable.
  const std::tuple<http::verb, std::string, std::string, http::status, const char*> cases[] = {
      {http::verb::post, "/api/wireguard/client/c1/Enable", "", http::status::bad_request,
       "Action must be enable or disable"},
      {http::verb::put, "/api/wireguard/client/c1/address", R"({"address":""})",
       http::status::bad_request, "Missing address"},
      {http::verb::put, "/api/wireguard/client/c1/address", "{}", http::status::bad_request,
       "Missing address"},
      {http::verb::put, "/api/wireguard/client/c1/address6", R"({"address6":""})",
       http::status::bad_request, "Missing address"},
      {http::verb::delete_, "/api/wireguard/client/nobody", "", http::status::not_found, "Client not found"},
      {http::verb::post, "/api/wireguard/client/nobody/enable", "", http::status::not_found,
       "Client not found"},
      {http::verb::post, "/api/wireguard/client/nobody/disable", "", http::status::not_found,
       "Client not found"},
      {http::verb::put, "/api/wireguard/client/nobody/name", R"({"name":"bob"})",
       http::status::not_found, "Client not found"},
      {http::verb::put, "/api/wireguard/client/nobody/address", R"({"address":"198.18.0.9"})",
       http::status::not_found, "Client not found"},
      {http::verb::put, "/api/wireguard/client/nobody/address6", R"({"address6":"fd00::9"})",
       http::status::not_found, "Client not found"},
      {http::verb::get, "/api/wireguard/client/nobody/configuration", "", http::status::not_found,
       "Client not found"},
      {http::verb::get, "/api/wireguard/client/nobody/qrcode.png", "", http::status::not_found,
       "Client not found"},
  };
  for (const auto& [method, target, body, status, error] : cases) {
    Response response = send(method, target, body);
    EXPECT_EQ(response.status, status) << target << " " << body;
    // Comparing the whole object also rules out further members next to the error.
    EXPECT_EQ(json(response), nlohmann::ordered_json({{"error", error}})) << target << " " << body;
    // An error must not be offered to the browser as a file to download, which matters most on the
    // configuration route.
    EXPECT_EQ(header(response, http::field::content_disposition), "") << target;
  }
  // This is what a call would look like if the empty address had been passed on to the operation.
  EXPECT_THAT(peers.calls, ::testing::Not(::testing::Contains("SetPeer c1|||")));
}

TEST_F(Api, WarningsForALoggedInBrowser) {
  EXPECT_EQ(send(http::verb::get, "/api/warnings").status, http::status::unauthorized);
  logIn();
  EXPECT_EQ(send(http::verb::get, "/api/warnings").body(), "[]\n");
  // Added after the application was built, so the route has to read the warnings at the time of
  // the request.
  warnings.Add(Warnings::kHostEmpty, "host is <empty>");
  warnings.Add(Warnings::kRelayFailed, "failed to start proxy: address already in use");
  // Comparing parsed values leaves aside whether the angle brackets are written as escapes, while
  // the order of the warnings still counts.
  EXPECT_EQ(json(send(http::verb::get, "/api/warnings")),
            nlohmann::ordered_json::parse(R"([{"id": "hostEmpty", "message": "host is <empty>"},
              {"id": "relayFailed", "message": "failed to start proxy: address already in use"}])"));
}

TEST_F(Api, Address6GoesToItsOwnOperationAndTheListCarriesIt) {
  logIn();
  std::string id = json(send(http::verb::post, "/api/wireguard/client", R"({"name":"phone"})"))["id"];
  peers.calls.clear();
  // The body names both kinds of address. Only address6 may be used, and the single recorded call
  // below shows that the other one was ignored.
  Response changed = send(http::verb::put, "/api/wireguard/client/" + id + "/address6",
                          R"({"address6":"fd00::9","address":"10.0.0.1"})");
  EXPECT_EQ(changed.status, http::status::no_content);
  EXPECT_THAT(peers.calls, ::testing::ElementsAre("SetPeerAddress6 " + id + "|fd00::9"));
  auto entry = json(send(http::verb::get, "/api/wireguard/client"))[0];
  std::vector<std::string> keys;
  for (auto& [key, value] : entry.items()) keys.push_back(key);
  // The member address6 follows address here; a client without such an address is listed without
  // the member.
  EXPECT_THAT(keys, ::testing::ElementsAre("id", "name", "address", "address6", "publicKey", "createdAt",
                                           "updatedAt", "enabled", "allowedIPs", "downloadableConfig",
                                           "persistentKeepalive", "latestHandshakeAt", "transferRx",
                                           "transferTx", "dns", "mtu", "keepalive", "networks",
                                           "hasPresharedKey", "endpoint", "expiresAt", "expired"));
  EXPECT_EQ(entry["address6"], "fd00::9");

  peers.calls.clear();
  // A number in place of the text is answered like a missing address and does not reach the
  // operation.
  EXPECT_EQ(send(http::verb::put, "/api/wireguard/client/" + id + "/address6", R"({"address6":6})").body(),
            "{\"error\":\"Missing address\"}\n");
  EXPECT_TRUE(peers.calls.empty());
}

TEST_F(Api, OperationFailuresAnswer500WithTheirText) {
  logIn();
  peers.failure = "received error \"boom\" while doing things";
  // There is no client x, yet the answer is 500 and not 404: a failed operation must not look like
  // an unknown client.
  const std::tuple<http::verb, const char*, std::string> routes[] = {
      {http::verb::get, "/api/wireguard/client", ""},
      {http::verb::get, "/api/wireguard/client/x/qrcode.png", ""},
      {http::verb::get, "/api/wireguard/client/x/configuration", ""},
      {http::verb::post, "/api/wireguard/client", R"({"name":"a"})"},
      {http::verb::delete_, "/api/wireguard/client/x", ""},
      {http::verb::post, "/api/wireguard/client/x/enable", ""},
      {http::verb::put, "/api/wireguard/client/x/name", R"({"name":"a"})"},
      {http::verb::put, "/api/wireguard/client/x/address", R"({"address":"a"})"},
  };
  for (const auto& [method, target, body] : routes) {
    Response response = send(method, target, body);
    EXPECT_EQ(response.status, http::status::internal_server_error) << target;
    EXPECT_EQ(response.body(), "{\"error\":\"received error \\\"boom\\\" while doing things\"}\n")
        << target;
  }
}

TEST_F(Api, ListsClientsAsJson) {
  logIn();
  // Without clients the answer is an empty array, not null, so a page can loop over it.
  EXPECT_EQ(send(http::verb::get, "/api/wireguard/client").body(), "[]\n");

  auto stamp =
      std::chrono::system_clock::from_time_t(1'700'000'000) + std::chrono::milliseconds(250);
  peers.add(
      wg::Peer{"id1", "a<b&c>", "198.18.0.2", "k", "", "0.0.0.0/0, ::/0", stamp, stamp, false, ""});
  Response list = send(http::verb::get, "/api/wireguard/client");
  EXPECT_THAT(std::string(list.body()), HasSubstr("\"name\":\"a\\u003cb\\u0026c\\u003e\""));
  auto entry = json(list)[0];
  std::vector<std::string> keys;
  for (auto& [key, value] : entry.items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("id", "name", "address", "publicKey", "createdAt",
                                           "updatedAt", "enabled", "allowedIPs",
                                           "downloadableConfig", "persistentKeepalive",
                                           "latestHandshakeAt", "transferRx", "transferTx", "dns", "mtu",
                                           "keepalive", "networks", "hasPresharedKey", "endpoint",
                                           "expiresAt", "expired"));
  // A client that has not connected yet has null here instead of a made-up date.
  EXPECT_EQ(entry["latestHandshakeAt"], nullptr);
  EXPECT_EQ(entry["downloadableConfig"], true);

  // The query parameter needs no value; its presence alone switches to indented output.
  Response pretty = send(http::verb::get, "/api/wireguard/client?pretty");
  EXPECT_THAT(std::string(pretty.body()), ::testing::StartsWith("[\n  {\n    \"id\": \"id1\",\n"));
  EXPECT_THAT(std::string(pretty.body()), ::testing::EndsWith("\n]\n"));
}

TEST_F(Api, DownloadsTheConfigurationAsAnAttachment) {
  logIn();
  std::string id =
      json(send(http::verb::post, "/api/wireguard/client", R"({"name":"phone"})"))["id"];
  Response download = send(http::verb::get, "/api/wireguard/client/" + id + "/configuration");
  EXPECT_EQ(download.status, http::status::ok);
  EXPECT_EQ(header(download, http::field::content_type), "text/plain");
  // The encoded form can carry any character, and the quoted one is there for programs that do not
  // read the first.
  EXPECT_EQ(header(download, http::field::content_disposition),
            "attachment; filename*=UTF-8''phone.conf; filename=\"phone.conf\"");
  EXPECT_THAT(std::string(download.body()), ::testing::StartsWith("[Interface]\nPrivateKey = "));

  // A name edited into the client file by hand cannot break out of the header.
  auto now = std::chrono::system_clock::now();
  // The name holds quotes, a backslash and a line break followed by what would be a header of its
  // own.
  peers.add(wg::Peer{"odd", "my \"ph\\one\"\r\nSet-Cookie: x=1 é", "198.18.0.9", "k", "", "", now,
                     now, true, ""});
  // In the encoded form each special byte becomes a percent code and a space becomes a plus, so é,
  // two bytes in UTF-8, gives %C3%A9. In the quoted form quotes and backslashes get a backslash in
  // front, while carriage return and line feed each become an underscore, hence the two in a row.
  EXPECT_EQ(header(send(http::verb::get, "/api/wireguard/client/odd/configuration"),
                   http::field::content_disposition),
            "attachment; filename*=UTF-8''my+%22ph%5Cone%22%0D%0ASet-Cookie%3A+x%3D1+%C3%A9.conf; "
            "filename=\"my \\\"ph\\\\one\\\"__Set-Cookie: x=1 é.conf\"");
}

TEST_F(Api, QrCodeOfTheConfiguration) {
  logIn();
  std::string id =
      json(send(http::verb::post, "/api/wireguard/client", R"({"name":"phone"})"))["id"];
  Response qr = send(http::verb::get, "/api/wireguard/client/" + id + "/qrcode.png");
  EXPECT_EQ(qr.status, http::status::ok);
  EXPECT_EQ(header(qr, http::field::content_type), "image/png");
  // A PNG file starts with byte 0x89 and the letters PNG. P is not a hexadecimal digit, so the
  // escape ends before it.
  EXPECT_EQ(qr.body().substr(0, 4), "\x89PNG");
}

TEST_F(Api, CompressesBodiesForGzipClientsAndVariesOnEncoding) {
  Request request = makeRequest(http::verb::get, "/api/version");
  // Set by hand, because send does not ask for compression.
  request.headers.set(http::field::accept_encoding, "gzip, deflate");
  Response packed = testing::answer(*app, request);
  EXPECT_EQ(header(packed, http::field::content_encoding), "gzip");
  EXPECT_EQ(header(packed, http::field::vary), "Accept-Encoding");
  EXPECT_EQ(gunzip(packed.body()), "4.4\n");

  Response plain = send(http::verb::get, "/api/version");
  EXPECT_EQ(header(plain, http::field::content_encoding), "");
  // Vary is needed on the plain answer too. Without it a shared cache could hand this copy to
  // every client, whatever encoding it accepts.
  EXPECT_EQ(header(plain, http::field::vary), "Accept-Encoding");

  Request logout = makeRequest(http::verb::delete_, "/api/session");
  logout.headers.set(http::field::accept_encoding, "gzip");
  // An answer with status 204 has no body, so it must not claim an encoding, although the client
  // accepts gzip.
  Response bodiless = testing::answer(*app, logout);
  EXPECT_EQ(bodiless.status, http::status::no_content);
  EXPECT_EQ(header(bodiless, http::field::vary), "Accept-Encoding");
  EXPECT_EQ(header(bodiless, http::field::content_encoding), "");

  // Static files come from a cache of compressed files, the same bytes every time.
  Request page = makeRequest(http::verb::get, "/");
  page.headers.set(http::field::accept_encoding, "gzip");
  Response first = testing::answer(*app, page);
  Response second = testing::answer(*app, page);
  EXPECT_EQ(header(first, http::field::content_encoding), "gzip");
  EXPECT_EQ(first.body(), second.body());
  // Unpacking has to give exactly the page sent to a client that does not ask for compression.
  EXPECT_EQ(gunzip(first.body()), send(http::verb::get, "/").body());
}

TEST_F(Api, FaultInAHandlerAnswers500AndIsReported) {
  logIn();
  ::testing::internal::CaptureStdout();
  Response response = send(http::verb::post, "/api/wireguard/client", R"({"name":"panic"})");
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(response.status, http::status::internal_server_error);
  // The text of the fault stays out of the answer, unlike that of an operation that fails in the
  // ordinary way, and the member is called message instead of error.
  EXPECT_EQ(response.body(), "{\"message\":\"Internal Server Error\"}\n");
  // Only the beginning of the report is fixed, so whatever detail follows the text may change.
  EXPECT_THAT(printed,
              ::testing::StartsWith("[PANIC RECOVER] stand-in fault while adding a client "));
  // The application goes on answering.
  EXPECT_EQ(send(http::verb::get, "/api/version").status, http::status::ok);
}

}  // namespace
}  // namespace quorvel::admin
