/*
 * Checks that the same four protective headers are set on plain and TLS answers, and that
 * Strict-Transport-Security depends on the flag passed to setSecurityHeaders.
 */
#include "http/security_headers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::http {
namespace {

TEST(SecurityHeaders, EveryAnswerGetsThemAndHstsOnlyOverTls) {
  http::fields plain, tls;
  setSecurityHeaders(plain, false);
  setSecurityHeaders(tls, true);
  for (const http::fields* headers : {&plain, &tls}) {
    auto value = [headers](const char* name) { return std::string((*headers)[name]); };
    EXPECT_EQ(value("X-Frame-Options"), "DENY");
    EXPECT_EQ(value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(value("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(value("Content-Security-Policy"), kContentSecurityPolicy);
  }
  // count tells an absent field from an empty one; operator[] gives empty text for both.
  EXPECT_EQ(plain.count("Strict-Transport-Security"), 0u);
  EXPECT_EQ(std::string(tls["Strict-Transport-Security"]), "max-age=31536000");
}

}  // namespace
}  // namespace quorvel::http
