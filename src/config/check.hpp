#pragma once
// The rules a setting's value must follow. Start-up and the settings page check with the same
// functions, so a value the page refuses never starts a server, and a file that starts one never
// holds a value the page would refuse.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace quorvel::config {

// The language codes of the web interface.
inline constexpr std::array<std::string_view, 22> kLanguages{
    "en", "ua", "ru", "tr", "no", "pl", "fr", "de", "ca", "es", "ko",
    "vi", "nl", "is", "pt", "cn", "tw", "it", "th", "hi", "ja", "si"};

// Lowest and highest MTU of the interface and the client documents.
inline constexpr int64_t kMinMTU = 1280;
inline constexpr int64_t kMaxMTU = 9000;

// One refused value: the file's key and why, in words the page shows as they are.
struct Refusal {
  std::string key;
  std::string message;
};

// Why the value of `key` in `config` is refused, or nothing when it is good (or `key` has no rule:
// the version, the password and the server key are not settings one types).
std::optional<Refusal> CheckSetting(const Config& config, std::string_view key);

// Every refused value of `config`, in the file's key order.
std::vector<Refusal> CheckSettings(const Config& config);

// Whether the server cannot run at all with a refused value of `key` (ports, addresses, device,
// MTU, log level), as against values that only reach documents and the page.
bool NeededToStart(std::string_view key);

// Rules the per-client settings share with the server's.
// "1.1.1.1, 2606:4700::1111": comma-separated IP addresses; empty is good.
std::optional<std::string> DnsListRefusal(std::string_view text);
// "0.0.0.0/0, ::/0": comma-separated networks in CIDR form; empty is refused when `required`.
std::optional<std::string> NetworkListRefusal(std::string_view text, bool required);
std::optional<std::string> MtuRefusal(int64_t mtu);
std::optional<std::string> KeepaliveRefusal(int64_t seconds);

// Whether the text holds a byte below 0x20 or 0x7f: in a line-based document it would end the line
// or hide what follows.
bool HasControlCharacter(std::string_view text);

// The comma-separated parts of a list, each without surrounding spaces (an empty text has none;
// "a,,b" has an empty middle part, which every list rule refuses).
std::vector<std::string_view> SplitList(std::string_view text);

}  // namespace quorvel::config
