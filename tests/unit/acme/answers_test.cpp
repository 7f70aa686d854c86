#include "acme/answers.hpp"

#include <gtest/gtest.h>

namespace quorvel::acme {
namespace {

using namespace std::chrono_literals;

TEST(DescribeProblem, ReadsMembersOfTheWrongTypeAsMissing) {
  struct Case {
    std::string_view body, expected;
  };
  for (const auto& c : {
           Case{R"({"type":"urn:ietf:params:acme:error:malformed","detail":"bad"})",
                "400 urn:ietf:params:acme:error:malformed: bad"},
           Case{R"({"type":123,"detail":456})", "400 unknown problem: "},
           Case{R"({"type":null,"detail":["x"]})", "400 unknown problem: "},
           Case{R"({"type":{"a":1}})", "400 unknown problem: "},
           Case{"{\"type\":\"tr", "400 {\"type\":\"tr"},
           Case{"[1,2]", "400 [1,2]"},
       }) {
    EXPECT_EQ(DescribeProblem(400, c.body), c.expected) << c.body;
  }
  EXPECT_EQ(ProblemType(R"({"type":7})"), "");
  EXPECT_EQ(ProblemType("garbage"), "");
  EXPECT_EQ(ProblemType(R"({"type":"urn:ietf:params:acme:error:badNonce"})"),
            "urn:ietf:params:acme:error:badNonce");
}

TEST(ReadAuthorization, TakesTheTlsAlpnChallengeAndIgnoresMalformedOnes) {
  auto read = ReadAuthorization(R"({"status":"pending","identifier":{"type":"dns","value":"vpn.test"},
    "challenges":[5,{"type":"http-01","token":"h","url":"u1"},
                  {"type":"tls-alpn-01","token":"t","url":"u2","error":{"detail":"no"}}]})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, "pending");
  EXPECT_EQ(read->name, "vpn.test");
  EXPECT_EQ(read->challengeToken, "t");
  EXPECT_EQ(read->challengeUrl, "u2");
  EXPECT_EQ(read->challengeError, R"({"detail":"no"})");

  for (std::string_view odd : {R"({"status":1,"identifier":"vpn.test","challenges":{"a":1}})",
                               R"({"identifier":{"value":9},"challenges":[{"type":"tls-alpn-01","token":1}]})"}) {
    auto answer = ReadAuthorization(odd);
    ASSERT_TRUE(answer) << odd;
    EXPECT_TRUE(answer->name.empty() || answer->challengeToken.empty()) << odd;
  }
  EXPECT_FALSE(ReadAuthorization("{\"status\":"));
}

TEST(ReadOrder, RefusesMalformedAuthorizationListsAndKeepsTheError) {
  auto order = ReadOrder(R"({"status":"invalid","authorizations":["a","b"],"finalize":"f",
    "error":{"type":"urn:ietf:params:acme:error:rejectedIdentifier"}})");
  ASSERT_TRUE(order);
  EXPECT_EQ(order->authorizations, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(order->finalize, "f");
  EXPECT_EQ(order->error, R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier"})");
  EXPECT_FALSE(ReadOrder(R"({"authorizations":["a",3]})"));
  EXPECT_FALSE(ReadOrder(R"({"authorizations":"a"})"));
  EXPECT_FALSE(ReadOrder("null"));
  EXPECT_TRUE(ReadOrder(R"({"status":4,"certificate":[]})"));
}

TEST(HeaderToken, KeepsOnlyVisibleAscii) {
  EXPECT_EQ(HeaderToken("abc-_Q9"), "abc-_Q9");
  EXPECT_EQ(HeaderToken("https://ca.test/acct/1"), "https://ca.test/acct/1");
  EXPECT_EQ(HeaderToken("a b"), "");
  EXPECT_EQ(HeaderToken("nonce\xff"), "");
  EXPECT_EQ(HeaderToken(std::string_view("a\0b", 3)), "");
}

TEST(RetryAfter, HoldsSmallNumbersBetweenTheFallbackAndTenSeconds) {
  EXPECT_EQ(RetryAfter("", 1s), 1s);
  EXPECT_EQ(RetryAfter("3", 1s), 3s);
  EXPECT_EQ(RetryAfter("0", 1s), 1s);
  EXPECT_EQ(RetryAfter("9999", 1s), 10s);
  EXPECT_EQ(RetryAfter("-1", 1s), 1s);
  EXPECT_EQ(RetryAfter("12345", 1s), 1s);
  EXPECT_EQ(RetryAfter("Wed, 21 Oct 2015 07:28:00 GMT", 2s), 2s);
  EXPECT_EQ(RetryAfter("5", 30s), 30s);  // a fallback above the ceiling stays the fallback
}

}  // namespace
}  // namespace quorvel::acme
