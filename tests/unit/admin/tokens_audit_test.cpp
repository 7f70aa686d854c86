// API tokens, the audit log and client expiry through the application.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>

#include "admin/api/api.hpp"
#include "automation_fixture.hpp"

namespace quorvel::admin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::AutomationApi;
using testing::readFile;

// Follows one token through its life: made, used to create and disable a client, listed, revoked
// and refused.
TEST_F(AutomationApi, TokenDrivesClientRoutesUntilRevoked) {
  logIn();
  std::string token = makeToken("ci");
  ASSERT_TRUE(token.starts_with("qvt_"));

  Response created = withToken(token, http::verb::post, "/api/wireguard/client", R"({"name":"alice"})");
  ASSERT_EQ(created.status, http::status::ok) << created.body();
  std::string id = json(created)["id"];
  EXPECT_EQ(withToken(token, http::verb::post, "/api/wireguard/client/" + id + "/disable").status,
            http::status::no_content);
  EXPECT_EQ(withToken(token, http::verb::get, "/api/wireguard/client").status, http::status::ok);

  auto list = json(asSession(http::verb::get, "/api/tokens"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "ci");
  // Set by the requests above, which is why the list is fetched only after the token was used.
  EXPECT_TRUE(list[0]["lastUsedAt"].is_string());
  // The list describes the token but does not give it out again.
  EXPECT_FALSE(list[0].contains("token"));
  EXPECT_EQ(asSession(http::verb::delete_, "/api/tokens/" + list[0]["id"].get<std::string>()).status,
            http::status::no_content);

  // The first request after the revocation already fails; there is no grace period.
  Response refused = withToken(token, http::verb::get, "/api/wireguard/client");
  EXPECT_EQ(refused.status, http::status::unauthorized);
  EXPECT_EQ(refused.body(), "{\"error\":\"Invalid token\"}\n");
  // Revoking removes the entry, so a second attempt finds nothing.
  EXPECT_EQ(asSession(http::verb::delete_, "/api/tokens/" + list[0]["id"].get<std::string>()).status,
            http::status::not_found);
}

// A token reaches the client routes, but not those for tokens and the second factor, which need a
// session.
TEST_F(AutomationApi, TokenIsJudgedAloneAndCannotManageTokens) {
  logIn();
  std::string token = makeToken("ci");
  for (auto [method, target] : {std::pair{http::verb::get, "/api/tokens"},
                                std::pair{http::verb::post, "/api/tokens"},
                                std::pair{http::verb::get, "/api/totp"},
                                std::pair{http::verb::delete_, "/api/totp"}}) {
    // Forbidden and not unauthorized: the token itself is good, but it may not do this.
    EXPECT_EQ(withToken(token, method, target, R"({"name":"more"})").status, http::status::forbidden)
        << target;
  }
  // A wrong token with a good cookie: the cookie does not rescue it.
  Response mixed = send(http::verb::get, "/api/wireguard/client", "",
                        {{"Cookie", cookie}, {"Authorization", "Bearer qvt_wrong"}});
  // Once a bearer token is sent, it alone decides.
  EXPECT_EQ(mixed.status, http::status::unauthorized);
  // A token as a cookie is nothing.
  EXPECT_EQ(send(http::verb::get, "/api/wireguard/client", "", {{"Cookie", "connect.sid=" + token}}).status,
            http::status::unauthorized);
}

// A browser attaches cookies to requests that another site starts, but not a bearer token, so only
// the cookie needs the check of where the request came from.
TEST_F(AutomationApi, TokenNeedsNoOriginWhileCookieFromAnotherSiteIsRefused) {
  logIn();
  std::string token = makeToken("ci");
  std::vector<std::pair<std::string, std::string>> foreign = {{"Origin", "https://evil.example"},
                                                              {"Host", "vpn.example"}};
  // Both requests carry the same foreign Origin and Host and differ only in the credential, so the
  // different answers must come from it.
  auto withCookie = foreign;
  withCookie.emplace_back("Cookie", cookie);
  auto withBearer = foreign;
  withBearer.emplace_back("Authorization", "Bearer " + token);
  EXPECT_EQ(send(http::verb::post, "/api/wireguard/client", R"({"name":"a"})", withCookie).status,
            http::status::forbidden);
  EXPECT_EQ(send(http::verb::post, "/api/wireguard/client", R"({"name":"a"})", withBearer).status,
            http::status::ok);
}

TEST_F(AutomationApi, WrongTokensAreThrottledLikeLogins) {
  http::status last{};
  // Each guess is a different token, so failures must add up across tokens. Only the last answer
  // is checked, which leaves the exact limit open.
  for (int i = 0; i < 8; ++i) last = withToken("qvt_guess" + std::to_string(i), http::verb::get, "/api/wireguard/client").status;
  EXPECT_EQ(last, http::status::too_many_requests);
}

TEST_F(AutomationApi, TokenNamesAreCheckedAndUnique) {
  logIn();
  makeToken("ci");
  // The line break case is a JSON escape inside a raw string, so the parsed name holds a real
  // newline. A name that is taken gives a conflict, unlike a malformed one. The last case shows
  // that space, dot, hyphen and underscore are allowed.
  const std::pair<std::string, http::status> cases[] = {
      {R"({"name":""})", http::status::bad_request},
      {"{\"name\":\"" + std::string(65, 'a') + "\"}", http::status::bad_request},
      {R"({"name":"a/b"})", http::status::bad_request},
      {R"({"name":"line\nbreak"})", http::status::bad_request},
      {R"({"name":"ci"})", http::status::conflict},
      {R"({"name":"deploy bot-2.x_y"})", http::status::ok},
  };
  for (const auto& [body, status] : cases)
    EXPECT_EQ(asSession(http::verb::post, "/api/tokens", body).status, status) << body;
}

TEST_F(AutomationApi, TokensAreStoredHashedAndOutliveRestart) {
  logIn();
  std::string token = makeToken("ci");
  std::filesystem::path file = dir / "conf/tokens.json";
  std::string stored = readFile(file);
  // Looks for the token as it was handed out, which must not be readable from the file.
  EXPECT_THAT(stored, Not(HasSubstr(token)));
  EXPECT_THAT(stored, HasSubstr("\"sha256\""));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  restart();
  // The same token still works, so what is in the file is enough to recognise it.
  EXPECT_EQ(withToken(token, http::verb::get, "/api/wireguard/client").status, http::status::ok);
}

TEST_F(AutomationApi, UnreadableTokenFileTurnsTokensOffAndIsKept) {
  std::filesystem::create_directories(dir / "conf");
  // JSON that breaks off in the middle. The temporary stream is closed at the end of the
  // statement, so the text is on disk before the restart.
  std::ofstream(dir / "conf/tokens.json") << "[{\"id\": ";
  restart();
  logIn();
  // Making a token fails, because saving it would replace a file that could not be read.
  EXPECT_EQ(asSession(http::verb::post, "/api/tokens", R"({"name":"ci"})").status,
            http::status::internal_server_error);
  // Byte for byte as before, so the entries can still be repaired by hand.
  EXPECT_EQ(readFile(dir / "conf/tokens.json"), "[{\"id\": ");
}

// Mixes token and session requests so that both kinds of actor appear in the log.
TEST_F(AutomationApi, ChangesAreAuditedNewestFirstWithWhoAndWhere) {
  logIn();
  std::string token = makeToken("ci");
  auto id = json(withToken(token, http::verb::post, "/api/wireguard/client", R"({"name":"alice"})"))["id"]
                .get<std::string>();
  asSession(http::verb::put, "/api/wireguard/client/" + id + "/name", R"({"name":"bob"})");
  withToken(token, http::verb::post, "/api/wireguard/client/" + id + "/disable");
  asSession(http::verb::post, "/api/wireguard/client", R"({"name":"bad-name"})");  // refused: no line

  // Five changes are on record by now; the limit cuts off the two oldest, the login and the making
  // of the token.
  auto entries = json(asSession(http::verb::get, "/api/audit?limit=3"));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["action"], "client.disable");
  EXPECT_EQ(entries[0]["actor"], "token:ci");
  // Disabling records the bare id, while creating, checked below, records the name with the id.
  EXPECT_EQ(entries[0]["target"], id);
  EXPECT_EQ(entries[0]["address"], "192.0.2.1");
  EXPECT_EQ(entries[1]["action"], "client.rename");
  EXPECT_EQ(entries[1]["actor"], "session");
  EXPECT_EQ(entries[2]["action"], "client.create");
  EXPECT_EQ(entries[2]["target"], "alice (" + id + ")");

  // One line each in the file, read back after a restart.
  std::string lines = readFile(dir / "audit.log");
  EXPECT_THAT(lines, HasSubstr("\"action\":\"token.create\""));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 5);  // login, token, create, rename, disable
  restart();
  logIn();
  // The login after the restart is the newest entry at index 0, which puts the last change before
  // it at index 1.
  EXPECT_EQ(json(asSession(http::verb::get, "/api/audit"))[1]["action"], "client.disable");
  EXPECT_EQ(asSession(http::verb::get, "/api/audit?limit=x").status, http::status::bad_request);
}

// Sets an expiry through the route, then runs the sweep by hand instead of waiting for it.
TEST_F(AutomationApi, ExpiryIsSetShownAndSweptByTheSystem) {
  logIn();
  auto id = json(asSession(http::verb::post, "/api/wireguard/client", R"({"name":"alice"})"))["id"]
                .get<std::string>();
  std::string path = "/api/wireguard/client/" + id + "/expiry";
  // A date in the past is accepted, so the client is due at once. Leaving expiresAt out is
  // refused, while null removes the expiry: an empty body must not clear it by accident.
  const std::pair<std::string, http::status> cases[] = {
      {R"({"expiresAt":"2001-02-03T04:05:06Z"})", http::status::no_content},
      {R"({"expiresAt":"tomorrow"})", http::status::bad_request},
      {R"({"expiresAt":5})", http::status::bad_request},
      {R"({})", http::status::bad_request},
  };
  for (const auto& [body, status] : cases)
    EXPECT_EQ(asSession(http::verb::put, path, body).status, status) << body;
  // The body is good, so the missing client is the only reason for the answer.
  EXPECT_EQ(asSession(http::verb::put, "/api/wireguard/client/nobody/expiry", R"({"expiresAt":null})").status,
            http::status::not_found);

  auto client = json(asSession(http::verb::get, "/api/wireguard/client"))[0];
  // The refused bodies came after the good one, so this also shows that they left the stored date
  // alone.
  EXPECT_EQ(client["expiresAt"], "2001-02-03T04:05:06Z");
  // Already true although no sweep has run.
  EXPECT_EQ(client["expired"], true);

  // A log of its own, so the newest entry can only come from the sweep.
  AuditLog audit((dir / "sweep.log").string());
  // Works on the same clients that the application serves, which is why the next request sees the
  // change.
  disableExpiredClients(peers, audit);
  EXPECT_EQ(json(asSession(http::verb::get, "/api/wireguard/client"))[0]["enabled"], false);
  auto swept = audit.newest(1);
  ASSERT_EQ(swept.size(), 1u);
  EXPECT_EQ(swept[0].actor, "system");
  EXPECT_EQ(swept[0].action, "client.expire");
  EXPECT_EQ(swept[0].target, "alice (" + id + ")");

  EXPECT_EQ(asSession(http::verb::put, path, R"({"expiresAt":null})").status, http::status::no_content);
  EXPECT_TRUE(json(asSession(http::verb::get, "/api/wireguard/client"))[0]["expiresAt"].is_null());
}

}  // namespace
}  // namespace quorvel::admin
