/*
 * Holds the rules for single settings against tables of accepted and refused values, and pins the
 * exact text of the refusals in the second table. with() copies a record that passes, changes one
 * field found through kFields, and gives the copy to CheckSetting, which answers for the key it is
 * asked about; CheckSettings answers for the whole record with a list. Settings::parse is then
 * tested as the gate built on such rules: it gives either the record or the list of refusals. Each
 * test builds its own records, so their order does not matter.
 */
#include "config/check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/fields.hpp"
#include "config/settings.hpp"
#include "valid_settings.hpp"

namespace quorvel::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sets one field of the record from text, whatever its type.
Config with(std::string_view key, std::string_view value) {
  Config c = testing::validSettings();
  // The key must be one that kFields lists, because the entry found is used directly. Its member
  // is a variant of pointers to members, so the visit below picks the assignment by the field's
  // type.
  auto field = std::ranges::find(kFields, key, &FieldSpec::key);
  std::visit(
      [&](auto member) {
        using T = std::decay_t<decltype(c.*member)>;
        // Numbers must be readable by std::stoll, which throws on other text, and a bool is true
        // for "true" alone. A field of another type matches no branch and keeps its valid value,
        // so a table row for one would test nothing.
        if constexpr (std::is_same_v<T, std::string>) c.*member = std::string(value);
        else if constexpr (std::is_same_v<T, int64_t>) c.*member = std::stoll(std::string(value));
        else if constexpr (std::is_same_v<T, bool>) c.*member = value == "true";
      },
      field->member);
  return c;
}

// Ranges are tried at both ends, such as port 1 and 65535 or MTU 1280 and 9000. "a-name-of-15-ch"
// is exactly 15 characters, the longest interface name Linux takes. An empty value is fine where
// the setting is optional, as for host, wg_address6 and wg_dns.
TEST(CheckSettings, GoodValuesPass) {
  const std::pair<const char*, const char*> good[] = {
      {"host", ""}, {"host", "203.0.113.7"}, {"host", "2001:db8::1"}, {"host", "a-b.example"},
      {"host", "localhost"}, {"port", "1"}, {"port", "65535"}, {"lang", "si"}, {"lang", "cn"},
      {"ui_chart_type", "0"}, {"ui_chart_type", "3"}, {"log_level", "debug"}, {"log_level", "WARNING"},
      {"wg_device", "enp0s31f6"}, {"wg_device", "a-name-of-15-ch"}, {"wg_device", "wg-0"}, {"wg_mtu", "1280"}, {"wg_mtu", "9000"},
      {"wg_persistent_keepalive", "0"}, {"wg_persistent_keepalive", "65535"},
      {"wg_address", "10.8.0.1/24"}, {"wg_address6", ""}, {"wg_address6", "fd12:3456:789a::1/64"},
      {"wg_dns", ""}, {"wg_dns", "1.1.1.1,2606:4700::1111"},
      {"wg_dns", " 10.0.0.53 , 10.0.0.54 "}, {"wg_allowed_ips", "10.0.0.0/8"},
      {"wg_allowed_ips", "10.0.0.0/8, 192.168.1.7/32, fd00::/8"}, {"wg_proxy_address", "0.0.0.0:443"},
      {"wg_proxy_address", "[::1]:50122"}, {"wg_proxy_address", "relay.example:8443"},
  };
  for (auto [key, value] : good)
    EXPECT_EQ(CheckSetting(with(key, value), key), std::nullopt) << key << "=" << value;
  // The unchanged record has to pass as a whole, since the tests further down break a few fields
  // and expect refusals for those alone.
  EXPECT_THAT(CheckSettings(testing::validSettings()), IsEmpty());
}

TEST(CheckSettings, BadValuesAreRefusedWithTheirReason) {
  constexpr const char* kAddress6Refusal =
      "IPv6 address must be an IPv6 address with the prefix length of the client network, such as "
      "fd12:3456:789a::1/64, or empty for none";
  struct Case {
    const char* key;
    const char* value;
    const char* message;
  };
  const Case bad[] = {
      {"host", "vpn example", "Host must be a DNS name or an IP address"},
      {"host", "-vpn.example", "Host must be a DNS name or an IP address"},
      {"host", "vpn..example", "Host must be a DNS name or an IP address"},
      {"host", "vpn.example:443", "Host must be a DNS name or an IP address"},
      {"port", "0", "Port must be between 1 and 65535"},
      {"port", "65536", "Port must be between 1 and 65535"},
      {"lang", "xx", "Unknown language \"xx\""},
      {"lang", "", "Unknown language \"\""},
      {"ui_chart_type", "4", "Chart type must be between 0 and 3"},
      {"log_level", "loud", "Log level must be one of error, warning, info, debug, trace"},
      {"wg_device", "", "Device must be the name of a network interface, such as eth0"},
      {"wg_device", "a-name-far-too-long", "Device must be the name of a network interface, such as eth0"},
      {"wg_device", "eth0/../x", "Device must be the name of a network interface, such as eth0"},
      // Read as an option by iptables and ip.
      {"wg_device", "-j", "Device must be the name of a network interface, such as eth0"},
      {"wg_device", "..", "Device must be the name of a network interface, such as eth0"},
      {"wg_device", "eth0:1", "Device must be the name of a network interface, such as eth0"},
      {"wg_mtu", "1279", "MTU must be between 1280 and 9000"},
      {"wg_mtu", "9001", "MTU must be between 1280 and 9000"},
      {"wg_persistent_keepalive", "-1", "Persistent keepalive must be between 0 and 65535"},
      {"wg_persistent_keepalive", "65536", "Persistent keepalive must be between 0 and 65535"},
      {"wg_address", "198.18.0.0/15", "Address must be an IPv4 address with the prefix length of the client network, such as 198.18.0.1/15"},
      {"wg_address", "198.18.0.1", "Address must be an IPv4 address with the prefix length of the client network, such as 198.18.0.1/15"},
      {"wg_address", "fd00::1/64", "Address must be an IPv4 address with the prefix length of the client network, such as 198.18.0.1/15"},
      {"wg_address6", "198.18.0.1/15", kAddress6Refusal},
      {"wg_address6", "::ffff:198.18.0.1/120", kAddress6Refusal},
      {"wg_address6", "fd00::1", kAddress6Refusal},
      {"wg_dns", "1.1.1.1, dns.google", "DNS must be a comma-separated list of IP addresses; \"dns.google\" is not one"},
      {"wg_dns", "1.1.1.1,,8.8.8.8", "DNS must be a comma-separated list of IP addresses; \"\" is not one"},
      {"wg_dns", "8.8.8.8\nPostUp = id", "DNS must not hold a control character"},
      {"wg_dns", "8.8.8.8\t", "DNS must not hold a control character"},
      {"wg_allowed_ips", "0.0.0.0/0\r", "A list of networks must not hold a control character"},
      {"wg_allowed_ips", "", "Allowed IPs must name at least one network, such as 0.0.0.0/0"},
      {"wg_allowed_ips", "10.0.0.0/8, 10.1.0.0", "\"10.1.0.0\" is not a network in CIDR form, such as 10.0.0.0/24"},
      {"wg_allowed_ips", "10.0.0.0/33", "\"10.0.0.0/33\" is not a network in CIDR form, such as 10.0.0.0/24"},
      {"wg_proxy_address", "50122", "Relay address must be HOST:PORT or :PORT, such as :50122"},
      {"wg_proxy_address", ":0", "Relay address must be HOST:PORT or :PORT, such as :50122"},
      {"wg_proxy_address", "::1:50122", "Relay address must be HOST:PORT or :PORT, such as :50122"},
  };
  for (const Case& c : bad) {
    // The assertion that follows ends the test on a missing refusal, so the optional is not
    // dereferenced when empty.
    auto refusal = CheckSetting(with(c.key, c.value), c.key);
    ASSERT_TRUE(refusal) << c.key << "=" << c.value;
    EXPECT_EQ(refusal->key, c.key);
    EXPECT_EQ(refusal->message, c.message) << c.key << "=" << c.value;
  }
}

// One bad value must not hide the next: the whole record is checked and each refusal is listed.
TEST(CheckSettings, ReportsEveryRefusedValueAndWhichStopTheStart) {
  Config c = testing::validSettings();
  c.Host = "not a host";
  c.WgMTU = 100;
  std::vector<std::string> keys;
  for (const Refusal& refused : CheckSettings(c)) keys.push_back(refused.key);
  // ElementsAre compares order as well as content, so host has to come before wg_mtu and nothing
  // else may be reported.
  EXPECT_THAT(keys, ElementsAre("host", "wg_mtu"));
  // A refused value need not keep the program from starting: a bad host is tolerated, a bad MTU is
  // not.
  EXPECT_FALSE(NeededToStart("host"));
  EXPECT_TRUE(NeededToStart("wg_mtu"));
  // Keys without a rule: nothing to refuse.
  EXPECT_EQ(CheckSetting(with("password", ""), "password"), std::nullopt);
}

TEST(Settings, ParseGivesTheRecordOnlyWhenEveryValueAndTheServerKeyPass) {
  auto good = Settings::parse(testing::validSettings());
  ASSERT_TRUE(good);
  EXPECT_EQ(good->record().WgDevice, "eth0");

  Config c = testing::validSettings();
  // Three fields are broken at once to show that parse collects its refusals instead of stopping
  // at the first, and that the server key is judged along with the rest.
  c.WgPrivateKey = "not-a-key";
  c.WgDevice = "-j";
  c.WgDNS = "\nPostUp = touch /tmp/x";
  auto refused = Settings::parse(c);
  ASSERT_FALSE(refused);
  std::vector<std::string> keys;
  for (const Refusal& r : refused.error()) keys.push_back(r.key);
  EXPECT_THAT(keys, ElementsAre("wg_private_key", "wg_device", "wg_dns"));
}

TEST(CheckSettings, ControlCharacters) {
  // The é is two UTF-8 bytes, both above 0x7f. They are negative where char is signed, so a plain
  // "less than 0x20" comparison would wrongly count them as control characters.
  EXPECT_FALSE(HasControlCharacter("alice 1.1.1.1 é"));
  // The explicit length 3 keeps the NUL inside the view; built from the bare literal it would end
  // after "a" and hold nothing odd.
  const std::string_view odd[] = {"a\nb", "a\rb", std::string_view("a\0b", 3), "\x7f", "\t"};
  for (std::string_view text : odd)
    EXPECT_TRUE(HasControlCharacter(text)) << text;
}

}  // namespace
}  // namespace quorvel::config
