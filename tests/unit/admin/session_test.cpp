/*
 * Tests the signed session value from its making to its reading back out of a Cookie header. The
 * store gets the time as an argument, so age limits and cookie dates are checked exactly and
 * without waiting. A value is accepted only if its signature fits the key, it is not too old and
 * it was not revoked.
 */
#include "admin/auth/session.hpp"

#include <gtest/gtest.h>

#include "util/key.hpp"

#include "web_test_support.hpp"

namespace quorvel::admin {
namespace {

using Clock = SessionStore::Clock;
using namespace std::chrono_literals;

// A fixed moment, 15 January 2027 at 08:00 UTC, from which the Expires date in the cookie test
// follows a day later.
const Clock::time_point now = Clock::from_time_t(1'800'000'000);

TEST(Session, SignedValueReadsBackUnderTheSameKeyOnly) {
  SessionStore store(util::GenerateKey());
  auto value = store.encode(Session{true}, now);
  ASSERT_TRUE(value);
  auto session = store.decode(*value, now);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->authenticated);

  // A new random key stands for a restart: values signed before it no longer read back.
  SessionStore afterRestart(util::GenerateKey());
  EXPECT_FALSE(afterRestart.decode(*value, now));
}

TEST(Session, EveryAlteredCharacterIsRefused) {
  SessionStore store("k");
  std::string value = *store.encode(Session{true}, now);
  for (size_t i = 0; i < value.size(); ++i) {
    for (char replacement : {'A', 'z', '0', '|', '-'}) {
      // Putting the same character back would leave the value intact, and it would rightly be
      // accepted.
      if (value[i] == replacement) continue;
      std::string altered = value;
      altered[i] = replacement;
      EXPECT_FALSE(store.decode(altered, now)) << "position " << i << " as " << replacement;
    }
  }
  // Added and missing characters count as alterations too.
  EXPECT_FALSE(store.decode(value + "A", now));
  EXPECT_FALSE(store.decode(value.substr(1), now));
}

// The server holds a session no longer than the browser is told to keep its cookie.
TEST(Session, RefusesValuesOlderThanTheCookieLifetime) {
  SessionStore store("k");
  std::string value = *store.encode(Session{true}, now);
  // The limit itself still passes; one second more does not.
  EXPECT_TRUE(store.decode(value, now + SessionStore::maxAge));
  EXPECT_FALSE(store.decode(value, now + SessionStore::maxAge + 1s));
  EXPECT_EQ(SessionStore::maxAge, SessionStore::loginCookieLifetime);
}

// All values here are written at the same moment, so the store cannot tell old from new by time
// alone.
TEST(Session, RevokingEndsEverySessionWrittenBeforeButNotAfter) {
  SessionStore store("k");
  std::string first = *store.encode(Session{true}, now);
  std::string second = *store.encode(Session{true}, now);
  store.revokeAll();
  EXPECT_FALSE(store.decode(first, now));
  EXPECT_FALSE(store.decode(second, now));
  // Within the same second as the revocation: still a new session.
  std::string after = *store.encode(Session{true}, now);
  EXPECT_TRUE(store.decode(after, now));
}

TEST(Session, RefusesValuesLongerThanTheLimitAndAnEmptyKey) {
  SessionStore store("k");
  EXPECT_FALSE(store.decode(std::string(SessionStore::maxValueLength + 1, 'a'), now));
  SessionStore keyless("");
  EXPECT_FALSE(keyless.encode(Session{true}, now));
  EXPECT_FALSE(keyless.decode(*store.encode(Session{true}, now), now));
}

TEST(Session, ReadsTheCookieFromTheRequest) {
  SessionStore store("k");
  std::string value = *store.encode(Session{true}, now);
  Request request;
  // The result tells two cases apart: without a cookie there is a session that is not logged in,
  // while a cookie that fails the check gives no session at all.
  EXPECT_FALSE(store.read(request, now)->authenticated);  // no cookie: a new, empty session

  request.headers.insert(http::field::cookie, "theme=dark; connect.sid=" + value + "; other=1");
  EXPECT_TRUE(store.read(request, now)->authenticated);

  Request quoted;
  quoted.headers.insert(http::field::cookie, "connect.sid=\"" + value + "\"");
  EXPECT_TRUE(store.read(quoted, now)->authenticated);

  Request forged;
  // Two characters short, so the signature no longer fits.
  forged.headers.insert(http::field::cookie, "connect.sid=" + value.substr(0, value.size() - 2));
  EXPECT_FALSE(store.read(forged, now));
}

TEST(Session, CookieAttributes) {
  SessionStore store("k");
  std::string login = *store.loginCookie(Session{true}, false, now);
  EXPECT_TRUE(login.starts_with("connect.sid="));
  EXPECT_TRUE(login.ends_with(
      "; Path=/; Expires=Sat, 16 Jan 2027 08:00:00 GMT; Max-Age=86400; HttpOnly; SameSite=Lax"))
      << login;
  EXPECT_EQ(SessionStore::deletionCookie(false),
            "connect.sid=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0");
  // Over TLS the browser must never send the cookie in the clear.
  EXPECT_TRUE(store.loginCookie(Session{true}, true, now)->ends_with("; SameSite=Lax; Secure"));
  EXPECT_TRUE(SessionStore::deletionCookie(true).ends_with("; Max-Age=0; Secure"));
}

}  // namespace
}  // namespace quorvel::admin
