// One-time passwords against RFC 6238's own figures, and the second login factor through the API.
#include <gmock/gmock.h>

#include "admin/auth/totp.hpp"
#include "automation_fixture.hpp"

namespace quorvel::admin {
namespace {

using testing::AutomationApi;
using testing::header;

TEST(Totp, MatchesTheRfcFigures) {
  // RFC 6238, appendix B, SHA-1: the last six of its eight digits.
  const std::pair<int64_t, const char*> cases[] = {
      {59, "287082"}, {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  for (auto [seconds, code] : cases)
    EXPECT_EQ(totpCode("12345678901234567890", seconds / 30), code) << seconds;
}

TEST(Totp, Base32RoundTripsAndRefusesOtherCharacters) {
  EXPECT_EQ(base32Encode("12345678901234567890"), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  EXPECT_EQ(base32Decode("gezdgnbvgy3tqojqgezdgnbvgy3tqojq"), "12345678901234567890");
  EXPECT_EQ(base32Decode("GEZ1"), std::nullopt);
}

class SecondFactorApi : public AutomationApi {
 protected:
  std::string codeAt(util::TimePoint time) { return totpCode(*base32Decode(secret), totpStep(time)); }
  Response login(std::string_view code) {
    return send(http::verb::post, "/api/session",
                fmt::format(R"({{"password":"s3cret","code":"{}"}})", code));
  }
  // The fresh cookie a change of the factor gives the browser that made it.
  void takeCookie(const Response& response) {
    std::string setCookie = header(response, http::field::set_cookie);
    ASSERT_FALSE(setCookie.empty());
    cookie = setCookie.substr(0, setCookie.find(';'));
  }
  std::string secret;
};

TEST_F(SecondFactorApi, EnrolmentLoginReplayAndRecovery) {
  logIn();
  Response enrolled = asSession(http::verb::post, "/api/totp/enroll");
  ASSERT_EQ(enrolled.status, http::status::ok);
  secret = json(enrolled)["secret"];
  EXPECT_THAT(json(enrolled)["qrcode"].get<std::string>(), ::testing::StartsWith("data:image/png;base64,"));
  EXPECT_EQ(asSession(http::verb::post, "/api/totp/confirm", R"({"code":"12345"})").status,
            http::status::bad_request);

  auto now = std::chrono::system_clock::now();
  // The code of the step before counts (one step of drift); it is then spent with every step
  // up to it.
  Response confirmed = asSession(http::verb::post, "/api/totp/confirm",
                                 fmt::format(R"({{"code":"{}"}})", codeAt(now - std::chrono::seconds(30))));
  ASSERT_EQ(confirmed.status, http::status::ok) << confirmed.body();
  auto recovery = json(confirmed)["recoveryCodes"];
  ASSERT_EQ(recovery.size(), 10u);

  Response bare = send(http::verb::post, "/api/session", R"({"password":"s3cret"})");
  EXPECT_EQ(bare.status, http::status::unauthorized);
  EXPECT_EQ(json(bare)["error"], "Code required");
  EXPECT_EQ(json(bare)["totpRequired"], true);
  EXPECT_EQ(json(login("000000"))["error"], "Wrong code");

  std::string next = codeAt(now + std::chrono::seconds(30));
  EXPECT_EQ(login(next).status, http::status::no_content);
  EXPECT_EQ(login(next).status, http::status::unauthorized);  // not twice
  EXPECT_EQ(login(codeAt(now)).status, http::status::unauthorized);  // an earlier step neither

  std::string code = recovery[3];
  EXPECT_EQ(login(code).status, http::status::no_content);
  EXPECT_EQ(login(code).status, http::status::unauthorized);
  restart();  // what was spent stays spent
  EXPECT_EQ(login(next).status, http::status::unauthorized);
  EXPECT_EQ(login(code).status, http::status::unauthorized);
}

// Turning the factor on or off changes what a login needs: sessions opened before end, and the
// browser that made the change goes on with the fresh cookie it is given.
TEST_F(SecondFactorApi, TurningOnOrOffNeedsACodeAndEndsOtherSessions) {
  logIn();
  std::string other = cookie;
  logIn();
  secret = json(asSession(http::verb::post, "/api/totp/enroll"))["secret"];
  auto now = std::chrono::system_clock::now();
  Response confirmed = asSession(http::verb::post, "/api/totp/confirm", fmt::format(R"({{"code":"{}"}})", codeAt(now)));
  ASSERT_EQ(confirmed.status, http::status::ok);
  EXPECT_EQ(send(http::verb::get, "/api/totp", "", {{"Cookie", other}}).status, http::status::unauthorized);
  EXPECT_EQ(asSession(http::verb::get, "/api/totp").status, http::status::unauthorized);
  takeCookie(confirmed);
  auto codes = json(confirmed)["recoveryCodes"];

  other = cookie;
  EXPECT_EQ(asSession(http::verb::delete_, "/api/totp", R"({"code":"999999x"})").status, http::status::bad_request);
  Response off = asSession(http::verb::delete_, "/api/totp",
                           fmt::format(R"({{"code":"{}"}})", codes[0].get<std::string>()));
  ASSERT_EQ(off.status, http::status::no_content);
  takeCookie(off);
  EXPECT_EQ(send(http::verb::get, "/api/totp", "", {{"Cookie", other}}).status, http::status::unauthorized);
  EXPECT_EQ(json(asSession(http::verb::get, "/api/totp"))["enabled"], false);
  EXPECT_EQ(send(http::verb::post, "/api/session", R"({"password":"s3cret"})").status, http::status::no_content);
}

// Codes are guessed no faster than passwords: past a few wrong ones the address waits, on the
// way on as on the way off; the logins have a throttle of their own.
TEST_F(SecondFactorApi, WrongCodesAreThrottledApartFromLogins) {
  auto throttledOfTenWrong = [&](http::verb method, std::string_view route) {
    int throttled = 0;
    for (int i = 0; i < 10; ++i) {
      Response answer = asSession(method, route, R"({"code":"000000"})");
      if (answer.status != http::status::too_many_requests) continue;
      ++throttled;
      EXPECT_THAT(header(answer, http::field::retry_after), ::testing::MatchesRegex("[0-9]+"));
    }
    return throttled;
  };
  logIn();
  secret = json(asSession(http::verb::post, "/api/totp/enroll"))["secret"];
  EXPECT_GT(throttledOfTenWrong(http::verb::post, "/api/totp/confirm"), 0);

  restart();  // a throttle with no record, to turn the factor on
  logIn();
  secret = json(asSession(http::verb::post, "/api/totp/enroll"))["secret"];
  Response on = asSession(http::verb::post, "/api/totp/confirm",
                          fmt::format(R"({{"code":"{}"}})", codeAt(std::chrono::system_clock::now())));
  ASSERT_EQ(on.status, http::status::ok);
  takeCookie(on);
  EXPECT_GT(throttledOfTenWrong(http::verb::delete_, "/api/totp"), 0);
  EXPECT_EQ(login("000000").status, http::status::unauthorized);
}

}  // namespace
}  // namespace quorvel::admin
