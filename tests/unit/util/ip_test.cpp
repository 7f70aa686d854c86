/*
 * Checks address arithmetic and text conversion. Addresses are byte strings of 4 or 16 bytes;
 * NewNetworkNumber turns them into 32-bit words, ToIP turns words back, and other lengths give
 * empty results instead of errors.
 */
#include <gtest/gtest.h>

#include "util/ip.hpp"

namespace quorvel::util {
namespace {

// Only for text known to be valid, since the result is unwrapped without a check.
IP parse(const char* text) { return ParseIP(text).value(); }

TEST(NextIP, StepsUpwardWithCarry) {
  // IPv4 wraps inside its own 32 bits, even in mapped form. In 2001:db8::ffff:ffff the last word
  // overflows to 0 and carries 1 into the word before it, giving 2001:db8::1:0:0.
  struct Case {
    IP in;
    const char* out;
  } cases[] = {
      {parse("10.0.0.1"), "10.0.0.2"},
      {IP{10, 0, 0, 1}, "10.0.0.2"},
      {parse("10.0.0.255"), "10.0.1.0"},
      {parse("10.255.255.255"), "11.0.0.0"},
      {parse("255.255.255.255"), "0.0.0.0"},
      {parse("::ffff:255.255.255.255"), "0.0.0.0"},
      {parse("2001:db8::ffff:ffff"), "2001:db8::1:0:0"},
      {parse("2001:db8::1"), "2001:db8::2"},
      {parse("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), "::"},
  };
  for (const auto& c : cases) {
    IP before = c.in;
    IP next = NextIP(c.in);
    EXPECT_EQ(IPToString(next), c.out) << IPToString(c.in);
    EXPECT_EQ(next.size(), 16u) << "IPv4 results come in the mapped form";
    EXPECT_EQ(c.in, before) << "the argument is unchanged";
  }
  EXPECT_EQ(NextIP(parse("255.255.255.255")), parse("0.0.0.0"));
}

TEST(NextIP, GivesNoAddressForOtherLengths) {
  EXPECT_TRUE(NextIP(IP{}).empty());
  EXPECT_TRUE(NextIP(IP{1, 2, 3, 4, 5}).empty());
  EXPECT_TRUE(NewNetworkNumber(IP(15, 0)).words.empty());
  EXPECT_TRUE(NetworkNumber{}.ToIP().empty());
}

TEST(NetworkNumber, HoldsBigEndianWords) {
  EXPECT_EQ(NewNetworkNumber(IP{10, 0, 1, 2}).words, std::vector<std::uint32_t>{0x0a000102});
  EXPECT_EQ(NewNetworkNumber(parse("10.0.1.2")).words, std::vector<std::uint32_t>{0x0a000102});
  EXPECT_EQ(NewNetworkNumber(parse("2001:db8:0:1::2")).words,
            (std::vector<std::uint32_t>{0x20010db8, 1, 0, 2}));
  EXPECT_EQ(NetworkNumber{{0x0a000102}}.ToIP(), parse("10.0.1.2"));
}

TEST(IPText, FollowsTheUsualForms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"0.0.0.0", "0.0.0.0"},         {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::", "::"},                   {"::1", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::1.2.3.4", "::102:304"},     {"fe80::", "fe80::"},
  };
  for (const auto& c : cases) EXPECT_EQ(IPToString(parse(c.in)), c.out) << c.in;
  for (const char* bad : {"", "1.2.3", "1.2.3.256", "01.2.3.4", "fe80::1%eth0", " 1.2.3.4", "x"})
    EXPECT_FALSE(ParseIP(bad)) << bad;
  EXPECT_EQ(IPToString(IP{}), "<nil>");
  EXPECT_EQ(IPToString(IP{1, 2, 3, 4, 5}), "?0102030405");
}

}  // namespace
}  // namespace quorvel::util
