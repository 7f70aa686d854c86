/*
 * Checks configuration values against a table that pairs a key of the file with a rule and says
 * whether the server can start without a good value. A rule returns nothing for a good value and
 * otherwise the message to show. CheckSetting and NeededToStart look up one key in the table,
 * while CheckSettings runs it from top to bottom. The list, MTU and keepalive rules are also
 * callable on their own, for values that are not part of a Config.
 */
#include "config/check.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "util/ip.hpp"
#include "util/log.hpp"
#include "wgctl/address.hpp"

namespace quorvel::config {
namespace {

using Rule = std::function<std::optional<std::string>(const Config&)>;

// A rule takes the whole Config and picks its own member, which lets rules for texts and numbers
// share one table.
struct KeyRule {
  std::string_view key;
  Rule rule;
  bool neededToStart;
};

// Returns a view into `text`, empty when it holds nothing but spaces and tabs. Line breaks are not
// trimmed.
std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 1123 host name: dot-separated labels of 1 to 63 letters, digits and inner hyphens, 253
// characters at most.
bool isDnsName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    // The last label runs to the end of the text, as a count of npos means the rest. In "a..b" the
    // second label is empty, and in "example.com." the last one is, so both names are refused.
    std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::ranges::all_of(label, [](char c) { return isAsciiAlnum(c) || c == '-'; })) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Both bounds are themselves allowed.
std::optional<std::string> rangeRefusal(std::string_view what, int64_t value, int64_t low, int64_t high) {
  if (value >= low && value <= high) return std::nullopt;
  return fmt::format("{} must be between {} and {}", what, low, high);
}

// An empty host passes here, so a Config without a public address is not refused.
std::optional<std::string> hostRefusal(std::string_view host) {
  if (host.empty() || util::ParseIP(host) || isDnsName(host)) return std::nullopt;
  return "Host must be a DNS name or an IP address";
}

// Serves both the web port and the WireGuard port, so the message is the same for the two; the key
// in the Refusal tells them apart.
std::optional<std::string> portRefusal(int64_t port) { return rangeRefusal("Port", port, 1, 65535); }

// Linux interface names: 1 to 15 bytes, no slash, colon or white space, not "." or "..". A leading
// '-' the kernel takes, but iptables and ip would read the name as an option.
std::optional<std::string> deviceRefusal(std::string_view name) {
  bool good = !name.empty() && name.size() <= 15 && name != "." && name != ".." && name.front() != '-' &&
              std::ranges::none_of(name, [](char c) {
                // The cast matters where char is signed: a byte such as 0xC3 would be negative
                // there and count as white space.
                return c == '/' || c == ':' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
              });
  if (good) return std::nullopt;
  return "Device must be the name of a network interface, such as eth0";
}

// The server's IPv4 address with the prefix length of the client pool; like a client's address it
// cannot be a network's ".0" or ".255".
std::optional<std::string> serverAddressRefusal(std::string_view text) {
  // The parsed address is 4 bytes long for IPv4 and 16 for IPv6, which is how the two families are
  // told apart.
  auto network = wgctl::parseNetwork(text);
  std::string_view address = text.substr(0, text.find('/'));
  if (!network || network->address.size() != 4 || address.ends_with(".0") || address.ends_with(".255"))
    return "Address must be an IPv4 address with the prefix length of the client network, such as 198.18.0.1/15";
  return std::nullopt;
}

// The server's IPv6 address with the prefix length of the IPv6 client pool; empty turns IPv6 off.
std::optional<std::string> serverAddress6Refusal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto network = wgctl::parseNetwork(text);
  // The part before the slash is parsed again so that IsIPv4 can judge it; a length of 16 bytes
  // alone is not taken as proof of an IPv6 address.
  auto address = util::ParseIP(text.substr(0, text.find('/')));
  if (!network || network->address.size() != 16 || !address || util::IsIPv4(*address))
    return "IPv6 address must be an IPv6 address with the prefix length of the client network, such as "
           "fd12:3456:789a::1/64, or empty for none";
  return std::nullopt;
}

// "HOST:PORT" or ":PORT", HOST being a name, an IPv4 address or a bracketed IPv6 address.
std::optional<std::string> relayAddressRefusal(std::string_view text) {
  constexpr std::string_view refusal = "Relay address must be HOST:PORT or :PORT, such as :50122";
  // The last colon divides host from port, so "[::1]:50122" gives "[::1]" and "50122".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::string(refusal);
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  int64_t number = 0;
  // Digits alone are let through, so a sign or a space is refused, and five of them at most keep
  // the number at 99999 or below before the range test.
  if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
    return std::string(refusal);
  for (char c : port) number = number * 10 + (c - '0');
  if (number < 1 || number > 65535) return std::string(refusal);
  // Brackets are taken off before the address is parsed. Without them a host with a colon is
  // refused, since in "fd00::1:80" the 80 could be the port or the end of the address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos) return std::string(refusal);
  // An empty host is good: that is the ":PORT" form.
  if (!host.empty() && !util::ParseIP(host) && !isDnsName(host)) return std::string(refusal);
  return std::nullopt;
}

std::optional<std::string> languageRefusal(std::string_view lang) {
  if (std::ranges::find(kLanguages, lang) != kLanguages.end()) return std::nullopt;
  return fmt::format("Unknown language \"{}\"", lang);
}

std::optional<std::string> logLevelRefusal(std::string_view level) {
  if (log::ParseLevel(level)) return std::nullopt;
  return "Log level must be one of error, warning, info, debug, trace";
}

// Built on the first call and kept for the life of the process, so pointers to its rows stay
// valid. The row order is the order in which CheckSettings reports. A new setting without a row
// here is never refused, and NeededToStart answers false for it.
const std::vector<KeyRule>& rules() {
  static const std::vector<KeyRule> table{
      {"host", [](const Config& c) { return hostRefusal(c.Host); }, false},
      {"port", [](const Config& c) { return portRefusal(c.Port); }, true},
      {"lang", [](const Config& c) { return languageRefusal(c.Lang); }, false},
      {"ui_chart_type", [](const Config& c) { return rangeRefusal("Chart type", c.UiChartType, 0, 3); }, false},
      {"log_level", [](const Config& c) { return logLevelRefusal(c.LogLevel); }, true},
      {"wg_device", [](const Config& c) { return deviceRefusal(c.WgDevice); }, true},
      {"wg_port", [](const Config& c) { return portRefusal(c.WgPort); }, true},
      {"wg_mtu", [](const Config& c) { return MtuRefusal(c.WgMTU); }, true},
      {"wg_persistent_keepalive", [](const Config& c) { return KeepaliveRefusal(c.WgPersistentKeepalive); }, false},
      {"wg_address", [](const Config& c) { return serverAddressRefusal(c.WgAddress); }, true},
      {"wg_address6", [](const Config& c) { return serverAddress6Refusal(c.WgAddress6); }, true},
      {"wg_dns", [](const Config& c) { return DnsListRefusal(c.WgDNS); }, false},
      {"wg_allowed_ips", [](const Config& c) { return NetworkListRefusal(c.WgAllowedIPs, true); }, false},
      {"wg_proxy_address", [](const Config& c) { return relayAddressRefusal(c.WgProxyAddress); }, true},
      {"metrics_allow", [](const Config& c) { return NetworkListRefusal(c.MetricsAllow, false); }, false},
  };
  return table;
}

// Null for a key without a row; both callers test for that.
const KeyRule* ruleFor(std::string_view key) {
  auto found = std::ranges::find(rules(), key, &KeyRule::key);
  return found == rules().end() ? nullptr : &*found;
}

}  // namespace

// The parts are views into `text`, which must outlive them.
std::vector<std::string_view> SplitList(std::string_view text) {
  std::vector<std::string_view> parts;
  // Without this test a blank text would give one empty part rather than none, and the list rules
  // could not tell an empty list from a bad entry.
  if (trim(text).empty()) return parts;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // "a, b" gives "a" and "b"; a comma at the end, as in "a,", adds an empty last part.
    parts.push_back(trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) return parts;
    start = comma + 1;
  }
}

bool HasControlCharacter(std::string_view text) {
  // The cast keeps bytes from 0x80 up, as in UTF-8 text, from being taken for negative values
  // below 0x20.
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Lists reach documents line by line; their parts are trimmed of tabs, so a rule on the parts
// alone would let a tab (or worse) through.
std::optional<std::string> DnsListRefusal(std::string_view text) {
  if (HasControlCharacter(text)) return "DNS must not hold a control character";
  for (std::string_view part : SplitList(text)) {
    if (!util::ParseIP(part))
      return fmt::format("DNS must be a comma-separated list of IP addresses; \"{}\" is not one", part);
  }
  return std::nullopt;
}

std::optional<std::string> NetworkListRefusal(std::string_view text, bool required) {
  if (HasControlCharacter(text)) return "A list of networks must not hold a control character";
  auto parts = SplitList(text);
  // An empty list gets past this point when it is not required, and the loop then has nothing to
  // check.
  if (parts.empty() && required) return "Allowed IPs must name at least one network, such as 0.0.0.0/0";
  for (std::string_view part : parts) {
    if (!wgctl::parseNetwork(part))
      return fmt::format("\"{}\" is not a network in CIDR form, such as 10.0.0.0/24", part);
  }
  return std::nullopt;
}

std::optional<std::string> MtuRefusal(int64_t mtu) { return rangeRefusal("MTU", mtu, kMinMTU, kMaxMTU); }

// 0 is allowed, which in WireGuard turns keepalives off; the upper end is the largest 16-bit
// value.
std::optional<std::string> KeepaliveRefusal(int64_t seconds) {
  return rangeRefusal("Persistent keepalive", seconds, 0, 65535);
}

std::optional<Refusal> CheckSetting(const Config& config, std::string_view key) {
  const KeyRule* rule = ruleFor(key);
  // A key without a rule gives the same answer as a good value, so a misspelt key goes unnoticed
  // here.
  if (rule == nullptr) return std::nullopt;
  auto message = rule->rule(config);
  if (!message) return std::nullopt;
  return Refusal{std::string(key), std::move(*message)};
}

std::vector<Refusal> CheckSettings(const Config& config) {
  std::vector<Refusal> refused;
  for (const KeyRule& rule : rules()) {
    // Goes on after a refusal, so that one call reports them all; an empty result means that no
    // rule objected.
    if (auto message = rule.rule(config)) refused.push_back({std::string(rule.key), std::move(*message)});
  }
  return refused;
}

bool NeededToStart(std::string_view key) {
  const KeyRule* rule = ruleFor(key);
  return rule != nullptr && rule->neededToStart;
}

}  // namespace quorvel::config
