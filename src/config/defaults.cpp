#include "config/defaults.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>

#include "config/fields.hpp"
#include "util/external_ip.hpp"
#include "util/ip.hpp"
#include "util/key.hpp"
#include "util/route.hpp"

namespace quorvel::config {
namespace {

// Two services that answer a GET with the caller's address as plain text; the second is asked
// only when the first fails.
constexpr std::string_view kAddressServices[] = {"https://api.ipify.org", "https://icanhazip.com"};
constexpr auto kDiscoveryTimeout = std::chrono::seconds(7);
constexpr std::string_view kFallbackDevice = "eth0";
constexpr std::size_t kPasswordLength = 16;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The interface of the route to 0.0.0.0, or eth0 when there is none.
std::string outwardDevice() {
  auto router = util::NewRouter();
  if (!router) return std::string(kFallbackDevice);
  auto route = router->RouteWithSrc({}, {}, util::To16(util::IP{0, 0, 0, 0}));
  if (!route) return std::string(kFallbackDevice);
  return route->iface.Name;
}

std::string publicHost() {
  for (auto service : kAddressServices) {
    if (auto ip = util::GetExternalIP(service, kDiscoveryTimeout)) return util::IPToString(*ip);
  }
  return "";
}

// Base 10 with an optional sign, the whole text, within 64 bits.
std::optional<int64_t> parseInteger(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

Result<std::string> generatePassword() {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes at or above the largest multiple of the alphabet size are drawn again, so every
  // character is equally likely.
  constexpr unsigned limit = 256 - 256 % alphabet.size();
  std::string password;
  while (password.size() < kPasswordLength) {
    std::uint8_t bytes[32];
    if (auto status = util::FillRandom(bytes, sizeof bytes); !status) return fail(status.error());
    for (auto b : bytes) {
      if (b < limit && password.size() < kPasswordLength) password.push_back(alphabet[b % alphabet.size()]);
    }
  }
  return password;
}

// RFC 4193: fd00::/8 with a random 40-bit global ID and subnet 0; the server is ::1 of that /64.
Result<std::string> uniqueLocalAddress() {
  util::IP ip(16, 0);
  ip[0] = 0xfd;
  if (auto status = util::FillRandom(&ip[1], 5); !status) return fail(status.error());
  ip[15] = 1;
  return util::IPToString(ip) + "/64";
}

Config builtInValues() {
  Config c;
  c.Version = kVersion;
  c.Port = parseInteger(environment(kPortVariable)).value_or(50121);
  std::string autoSsl = environment(kAutoSslVariable);
  for (auto& ch : autoSsl) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  c.AutoSSL = autoSsl == "true";
  c.Lang = "en";
  c.UiTrafficStats = true;
  c.UiChartType = 2;
  c.LogLevel = "error";
  c.WgPort = 50120;
  c.WgMTU = 1420;
  c.WgPersistentKeepalive = 25;
  c.WgAddress = "198.18.0.1/15";
  c.WgDNS = "8.8.8.8";
  c.WgAllowedIPs = "0.0.0.0/0, ::/0";
  c.WgProxyAddress = ":50122";
  return c;
}

}  // namespace

Status FillMissing(Config& config, const std::set<std::string>& present) {
  auto missing = [&](std::string_view key) { return !present.contains(std::string(key)); };

  // Values that ask the host or draw randomness are made only when their key is missing.
  const std::map<std::string_view, std::function<Status()>> special = {
      {"host", [&]() -> Status { config.Host = publicHost(); return {}; }},
      {"wg_device", [&]() -> Status {
         std::string device = environment(kDeviceVariable);
         config.WgDevice = device.empty() ? outwardDevice() : device;
         return {};
       }},
      {"password", [&]() -> Status {
         std::string password = environment(kPasswordVariable);
         if (password.empty()) {
           auto generated = generatePassword();
           if (!generated) return fail(generated.error());
           password = std::move(*generated);
         }
         config.Password = std::move(password);
         return {};
       }},
      {"wg_address6", [&]() -> Status {
         auto address = uniqueLocalAddress();
         if (!address) return fail(address.error());
         config.WgAddress6 = std::move(*address);
         return {};
       }},
      {"wg_private_key", [&]() -> Status {
         auto key = util::Key::GeneratePrivate();
         if (!key) return fail(key.error());
         config.WgPrivateKey = key->ToBase64();
         return {};
       }},
  };

  const Config builtIn = builtInValues();
  for (const auto& field : kFields) {
    if (!missing(field.key)) continue;
    if (auto make = special.find(field.key); make != special.end()) {
      if (auto status = make->second(); !status) return status;
      continue;
    }
    std::visit([&](auto member) { config.*member = builtIn.*member; }, field.member);
  }
  return {};
}

}  // namespace quorvel::config
