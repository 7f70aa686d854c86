// The application as a whole (middleware, route table, handlers) against the in-memory
// client operations.
#include "web/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/key.hpp"
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "memory_peers.hpp"
#include "web_test_support.hpp"

namespace quorvel::web {
namespace {

using ::testing::HasSubstr;
using testing::header;
using testing::makeRequest;

config::Config defaultConfig() {
  config::Config config;
  // A float, whose nearest value to 4.4 is about 4.4000001; the version route must still print
  // 4.4.
  config.Version = 4.4f;
  config.Port = 50121;
  config.Password = "s3cret";
  config.Lang = "en";
  config.UiTrafficStats = true;
  config.UiChartType = 2;
  return config;
}

// Unpacks a gzip body in one inflate call. Window bits of 15 plus 16 make zlib expect a gzip
// header, so plain or zlib-wrapped data fails. The output buffer holds 1 MiB; a larger result
// never reaches Z_STREAM_END and comes back as the marker text, which then fails the caller's
// comparison.
std::string gunzip(std::string_view packed) {
  z_stream stream{};
  inflateInit2(&stream, 15 + 16);
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return result == Z_STREAM_END ? out : "<not gzip>";
}

// Gives each test its own application over in-memory clients. Requests go straight to App::handle
// with no network between, and the cookie member plays the browser's part: send() attaches it
// whenever it is not empty. A test that needs a session calls logIn() first; one that changes
// config must build app again, as the tests below do.
class Api : public ::testing::Test {
 protected:
  Response send(http::verb method, std::string_view target, std::string body = "",
                std::string_view contentType = "application/json") {
    Request request = makeRequest(method, target, std::move(body), contentType);
    if (!cookie.empty()) request.headers.set(http::field::cookie, cookie);
    return app->handle(request);
  }

  // Keeps the name=value part of Set-Cookie, up to the first semicolon, since attributes such as
  // Path are not sent back by a browser. A failed ASSERT here ends this helper but not the calling
  // test.
  void logIn() {
    Response response = send(http::verb::post, "/api/session", R"({"password":"s3cret"})");
    ASSERT_EQ(response.status, http::status::no_content);
    std::string setCookie = header(response, http::field::set_cookie);
    cookie = setCookie.substr(0, setCookie.find(';'));
  }

  // The ordered variant keeps members as they appear in the body, so tests can check their order.
  // Text that is not JSON throws and fails the test.
  nlohmann::ordered_json json(const Response& response) {
    return nlohmann::ordered_json::parse(response.body());
  }

  config::Config config = defaultConfig();
  // Declared before app, which is built on it and has to be destroyed first. Tests change this
  // object after app exists and expect the handlers to see the change.
  testing::MemoryPeers peers;
  // The key is generated anew for each application, so a cookie from one is refused by the next.
  std::unique_ptr<App> app = std::make_unique<App>(config, peers, util::GenerateKey());
  std::string cookie;
};

TEST_F(Api, SettingsRoutesAnswerWithoutSession) {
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

// Walks a session through its whole life: status without a cookie, login, status with the cookie,
// logout. It logs in by hand instead of through logIn() because the cookie's attributes are under
// test; Max-Age=86400 is one day in seconds.
TEST_F(Api, LoginStatusAndLogout) {
  EXPECT_EQ(send(http::verb::get, "/api/session").body(),
            "{\"requiresPassword\":true,\"authenticated\":false}\n");

  Response login = send(http::verb::post, "/api/session", R"({"password":"s3cret"})");
  EXPECT_EQ(login.status, http::status::no_content);
  EXPECT_EQ(login.body(), "");
  std::string setCookie = header(login, http::field::set_cookie);
  EXPECT_THAT(setCookie, HasSubstr("; Path=/;"));
  EXPECT_THAT(setCookie, HasSubstr("; Max-Age=86400; HttpOnly"));
  cookie = setCookie.substr(0, setCookie.find(';'));

  EXPECT_EQ(send(http::verb::get, "/api/session").body(),
            "{\"requiresPassword\":true,\"authenticated\":true}\n");

  Response logout = send(http::verb::delete_, "/api/session");
  EXPECT_EQ(logout.status, http::status::no_content);
  // An empty value, a past Expires and a zero Max-Age make the browser discard the cookie. The
  // path has to match the one set at login, or the browser would keep the original.
  EXPECT_EQ(header(logout, http::field::set_cookie),
            "connect.sid=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0");
  // Logging out only tells the browser to drop its cookie.
  cookie.clear();
  EXPECT_EQ(json(send(http::verb::get, "/api/session"))["authenticated"], false);
}

// Two messages share status 401. An empty body counts as an empty password and is "Incorrect",
// while a body that does not parse, has the wrong shape or comes with another content type is
// "Missing". The comparison is exact: letter case and a trailing space both matter.
TEST_F(Api, LoginFailures) {
  struct Case {
    std::string body;
    const char* contentType;
    const char* error;
  };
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
  for (const Case& c : cases) {
    Response response = send(http::verb::post, "/api/session", c.body, c.contentType);
    EXPECT_EQ(response.status, http::status::unauthorized) << c.body;
    EXPECT_EQ(response.body(), fmt::format("{{\"error\":\"{}\"}}\n", c.error)) << c.body;
    EXPECT_EQ(header(response, http::field::set_cookie), "");
  }
  // Member names match regardless of letter case, as the standard decoder does.
  EXPECT_EQ(send(http::verb::post, "/api/session", R"({"Password":"s3cret"})").status,
            http::status::no_content);
}

TEST_F(Api, RefusedCookies) {
  logIn();
  std::string good = cookie;
  // Alters one character in the middle of the cookie's value. The name "connect.sid=" takes 12
  // characters, so adding 6 to half the total length lands at the value's midpoint: with a
  // 100-character value the size is 112 and the index 62, which is 12 + 50. Choosing between A and
  // B guarantees a real change.
  cookie[cookie.size() / 2 + 6] = cookie[cookie.size() / 2 + 6] == 'A' ? 'B' : 'A';
  EXPECT_EQ(json(send(http::verb::get, "/api/session"))["authenticated"], false);
  EXPECT_EQ(send(http::verb::get, "/api/wireguard/client").status, http::status::unauthorized);
  // Logout with a refused cookie leaves it alone; login replaces it.
  EXPECT_EQ(header(send(http::verb::delete_, "/api/session"), http::field::set_cookie), "");
  // The altered cookie is still attached to this login, so a refused cookie must not prevent a new
  // session from being issued.
  EXPECT_NE(header(send(http::verb::post, "/api/session", R"({"password":"s3cret"})"),
                   http::field::set_cookie),
            "");

  // Goes back to the unaltered cookie, so the refusals below can come only from the changed key.
  cookie = good;
  app = std::make_unique<App>(config, peers, util::GenerateKey());  // a restart: a new key
  EXPECT_EQ(json(send(http::verb::get, "/api/session"))["authenticated"], false);
  EXPECT_EQ(send(http::verb::get, "/api/wireguard/client").status, http::status::unauthorized);
}

// With no password configured the status says none is required, yet logging in with an empty one
// is still refused and sets no cookie. A plain equality check between the two empty strings would
// let it through.
TEST_F(Api, EmptyConfiguredPasswordOpensNoSession) {
  config.Password = "";
  app = std::make_unique<App>(config, peers, util::GenerateKey());
  EXPECT_EQ(send(http::verb::get, "/api/session").body(),
            "{\"requiresPassword\":false,\"authenticated\":false}\n");
  Response login = send(http::verb::post, "/api/session", R"({"password":""})");
  EXPECT_EQ(login.status, http::status::unauthorized);
  EXPECT_EQ(header(login, http::field::set_cookie), "");
}

// The session check has to run before the body is parsed or a client is looked up. Each request
// carries "not json", which would draw "Missing name" from the create route if its handler ran
// first; the answer must be 401 instead.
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
    Response response = send(method, target, "not json");
    EXPECT_EQ(response.status, http::status::unauthorized) << target;
    EXPECT_EQ(response.body(), "{\"error\":\"Not logged in\"}\n") << target;
  }
  // MemoryPeers records DelPeer and SetPeer here, but not reads or AddPeer, so this shows that no
  // change or deletion got through.
  EXPECT_TRUE(peers.calls.empty());
}

// Names are limited to unaccented letters and digits, so a hyphen or "ë" is refused. An absent
// name and an empty body both count as an empty name and fail that same rule; "Missing name" is
// kept for a body that cannot be read as the expected JSON. Refusals use 403, not 400.
TEST_F(Api, CreateValidatesTheName) {
  logIn();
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
      continue;
    }
    auto peer = json(response);
    EXPECT_EQ(peer["name"], "alice01");
    std::vector<std::string> keys;
    for (auto& [key, value] : peer.items()) keys.push_back(key);
    // ElementsAre demands exactly these members in this order. The answer to a creation includes
    // the private key, which the client list leaves out.
    EXPECT_THAT(keys, ::testing::ElementsAre("id", "name", "address", "privateKey", "preSharedKey",
                                             "allowedIPs", "createdAt", "updatedAt", "enabled"));
  }
}

// The recorded call reads id|action|name|address, and each route fills one field after the id.
// Values are passed on without judgement: "Enable" with a capital and "not an address" both reach
// SetPeer and answer 204. No client c1 exists, but the in-memory SetPeer and DelPeer report
// success for an unknown identifier.
TEST_F(Api, ChangesPassTheirArgumentsToSetPeerAndDelPeer) {
  logIn();
  const std::tuple<http::verb, const char*, std::string, const char*> cases[] = {
      {http::verb::post, "/api/wireguard/client/c1/enable", "", "SetPeer c1|enable||"},
      {http::verb::post, "/api/wireguard/client/c1/disable", "", "SetPeer c1|disable||"},
      {http::verb::post, "/api/wireguard/client/c1/Enable", "", "SetPeer c1|Enable||"},
      {http::verb::put, "/api/wireguard/client/c1/name", R"({"name":"bob2"})", "SetPeer c1||bob2|"},
      {http::verb::put, "/api/wireguard/client/c1/address", R"({"address":"10.1.1.1"})",
       "SetPeer c1|||10.1.1.1"},
      {http::verb::put, "/api/wireguard/client/c1/address", R"({"address":""})", "SetPeer c1|||"},
      {http::verb::put, "/api/wireguard/client/c1/address", R"({"address":"not an address"})",
       "SetPeer c1|||not an address"},
      {http::verb::delete_, "/api/wireguard/client/c1", "", "DelPeer c1"},
  };
  for (const auto& [method, target, body, call] : cases) {
    peers.calls.clear();
    Response response = send(method, target, body);
    EXPECT_EQ(response.status, http::status::no_content) << target << " " << body;
    EXPECT_EQ(response.body(), "");
    EXPECT_THAT(peers.calls, ::testing::ElementsAre(call));
  }

  // A name with a space, unparsable JSON and a numeric address are refused by the handler itself,
  // so the call list must still be empty at the end.
  peers.calls.clear();
  EXPECT_EQ(send(http::verb::put, "/api/wireguard/client/c1/name", R"({"name":"bo b"})").body(),
            "{\"error\":\"Only letters and numbers allowed\"}\n");
  EXPECT_EQ(send(http::verb::put, "/api/wireguard/client/c1/name", "[").body(),
            "{\"error\":\"Missing name\"}\n");
  EXPECT_EQ(send(http::verb::put, "/api/wireguard/client/c1/address", "{\"address\":1}").body(),
            "{\"error\":\"Missing address\"}\n");
  EXPECT_TRUE(peers.calls.empty());
}

TEST_F(Api, OperationFailuresAnswer500WithTheirText) {
  logIn();
  // Every operation in MemoryPeers now fails with this text. Its quotes check that the message is
  // escaped when placed in the JSON error body. Login does not touch the peers and is unaffected.
  peers.failure = "received error \"boom\" while doing things";
  // The bodies here are valid, so that each request passes its handler's own checks and reaches
  // the failing operation.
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
  // No clients must give an empty array, not null.
  EXPECT_EQ(send(http::verb::get, "/api/wireguard/client").body(), "[]\n");

  auto stamp =
      std::chrono::system_clock::from_time_t(1'700'000'000) + std::chrono::milliseconds(250);
  peers.add(
      wg::Peer{"id1", "a<b&c>", "198.18.0.2", "k", "", "0.0.0.0/0, ::/0", stamp, stamp, false});
  Response list = send(http::verb::get, "/api/wireguard/client");
  EXPECT_THAT(std::string(list.body()), HasSubstr("\"name\":\"a\\u003cb\\u0026c\\u003e\""));
  auto entry = json(list)[0];
  std::vector<std::string> keys;
  for (auto& [key, value] : entry.items()) keys.push_back(key);
  // The exact match also guards against leaking secrets: a privateKey or preSharedKey member in
  // the list would fail it.
  EXPECT_THAT(keys, ::testing::ElementsAre("id", "name", "address", "publicKey", "createdAt",
                                           "updatedAt", "enabled", "allowedIPs",
                                           "downloadableConfig", "persistentKeepalive",
                                           "latestHandshakeAt", "transferRx", "transferTx"));
  // MemoryPeers leaves the handshake time unset, and an unset time is written as null rather than
  // as a zero date.
  EXPECT_EQ(entry["latestHandshakeAt"], nullptr);
  EXPECT_EQ(entry["downloadableConfig"], true);

  // The parameter needs no value; its presence alone switches to two-space indentation. The body
  // still ends with a newline.
  Response pretty = send(http::verb::get, "/api/wireguard/client?pretty");
  EXPECT_THAT(std::string(pretty.body()), ::testing::StartsWith("[\n  {\n    \"id\": \"id1\",\n"));
  EXPECT_THAT(std::string(pretty.body()), ::testing::EndsWith("\n]\n"));
}

// The file name is sent twice: filename* percent-encoded as UTF-8, and filename as a quoted string
// for clients that do not read the first form.
TEST_F(Api, DownloadsTheConfigurationAsAnAttachment) {
  logIn();
  std::string id =
      json(send(http::verb::post, "/api/wireguard/client", R"({"name":"phone"})"))["id"];
  Response download = send(http::verb::get, "/api/wireguard/client/" + id + "/configuration");
  EXPECT_EQ(download.status, http::status::ok);
  EXPECT_EQ(header(download, http::field::content_type), "text/plain");
  EXPECT_EQ(header(download, http::field::content_disposition),
            "attachment; filename*=UTF-8''phone.conf; filename=\"phone.conf\"");
  EXPECT_THAT(std::string(download.body()), ::testing::StartsWith("[Interface]\nPrivateKey = "));

  // GetPeerConfig returns an empty document for an unknown identifier, not an error, so the answer
  // is 200 with no body and a file named just ".conf".
  Response unknown = send(http::verb::get, "/api/wireguard/client/nobody/configuration");
  EXPECT_EQ(unknown.status, http::status::ok);
  EXPECT_EQ(unknown.body(), "");
  EXPECT_EQ(header(unknown, http::field::content_disposition),
            "attachment; filename*=UTF-8''.conf; filename=\".conf\"");

  // A name edited into the client file by hand cannot break out of the header.
  auto now = std::chrono::system_clock::now();
  peers.add(wg::Peer{"odd", "my \"ph\\one\"\r\nSet-Cookie: x=1 é", "198.18.0.9", "k", "", "", now,
                     now, true});
  // The two forms escape differently. In filename* a space becomes +, the line break %0D%0A and é
  // %C3%A9. In filename the quotes and backslash gain a backslash, CR and LF each become an
  // underscore, and é stays as it is. Either way no raw line break remains that could begin a
  // second header.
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
  // A PNG file begins with byte 0x89 followed by the letters PNG, so this checks for an image
  // without decoding it.
  EXPECT_EQ(qr.body().substr(0, 4), "\x89PNG");

  // An unknown client yields empty configuration text. The download route sends that with status
  // 200, but a QR code cannot be made from it, so this route answers 500.
  Response unknown = send(http::verb::get, "/api/wireguard/client/nobody/qrcode.png");
  EXPECT_EQ(unknown.status, http::status::internal_server_error);
  EXPECT_EQ(unknown.body(), "{\"error\":\"no data to encode\"}\n");
}

// Vary must be present even when nothing is compressed; otherwise a shared cache could hand a gzip
// body to a client that cannot read it. Requests are built with makeRequest because send() has no
// way to add Accept-Encoding.
TEST_F(Api, CompressesBodiesForGzipClientsAndVariesOnEncoding) {
  Request request = makeRequest(http::verb::get, "/api/version");
  request.headers.set(http::field::accept_encoding, "gzip, deflate");
  Response packed = app->handle(request);
  EXPECT_EQ(header(packed, http::field::content_encoding), "gzip");
  EXPECT_EQ(header(packed, http::field::vary), "Accept-Encoding");
  EXPECT_EQ(gunzip(packed.body()), "4.4\n");

  Response plain = send(http::verb::get, "/api/version");
  EXPECT_EQ(header(plain, http::field::content_encoding), "");
  EXPECT_EQ(header(plain, http::field::vary), "Accept-Encoding");

  // A 204 answer has no body, so it must not claim an encoding, even though the client accepts
  // gzip.
  Request logout = makeRequest(http::verb::delete_, "/api/session");
  logout.headers.set(http::field::accept_encoding, "gzip");
  Response bodiless = app->handle(logout);
  EXPECT_EQ(bodiless.status, http::status::no_content);
  EXPECT_EQ(header(bodiless, http::field::vary), "Accept-Encoding");
  EXPECT_EQ(header(bodiless, http::field::content_encoding), "");

  // Static files come from a cache of compressed files, the same bytes every time.
  Request page = makeRequest(http::verb::get, "/");
  page.headers.set(http::field::accept_encoding, "gzip");
  Response first = app->handle(page);
  Response second = app->handle(page);
  EXPECT_EQ(header(first, http::field::content_encoding), "gzip");
  EXPECT_EQ(first.body(), second.body());
  // send() asks for no encoding and so gets the plain page, which the unpacked one has to equal.
  EXPECT_EQ(gunzip(first.body()), send(http::verb::get, "/").body());
}

// The name "panic" passes validation and makes AddPeer throw. The exception must be caught around
// the handler, printed to standard output and turned into a 500 whose member is "message", not the
// "error" used for ordinary failures.
TEST_F(Api, FaultInAHandlerAnswers500AndIsReported) {
  logIn();
  ::testing::internal::CaptureStdout();
  Response response = send(http::verb::post, "/api/wireguard/client", R"({"name":"panic"})");
  // Ends the capture as well as returning the text, so it comes before the checks, whose own
  // output should reach the console.
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(response.status, http::status::internal_server_error);
  EXPECT_EQ(response.body(), "{\"message\":\"Internal Server Error\"}\n");
  EXPECT_THAT(printed,
              ::testing::StartsWith("[PANIC RECOVER] stand-in fault while adding a client "));
  // The application goes on answering.
  EXPECT_EQ(send(http::verb::get, "/api/version").status, http::status::ok);
}

}  // namespace
}  // namespace quorvel::web
