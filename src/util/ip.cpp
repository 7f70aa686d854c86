/*
 * Converts addresses between bytes, text and 32-bit words, and steps from one address to the next.
 * Both IPv4 forms count as one family: IsIPv4 recognises either, and the other functions build on
 * that test. NextIP goes through NetworkNumber, so an IPv4 address is stepped as a single word and
 * comes back in the 16-byte form.
 */
#include "util/ip.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

namespace quorvel::util {
namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Most significant byte first. The caller ensures that at + 3 is inside ip.
std::uint32_t wordAt(const IP& ip, std::size_t at) {
  return std::uint32_t{ip[at]} << 24 | std::uint32_t{ip[at + 1]} << 16 |
         std::uint32_t{ip[at + 2]} << 8 | ip[at + 3];
}

}  // namespace

bool IsIPv4(const IP& ip) {
  return ip.size() == 4 ||
         (ip.size() == 16 && std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), ip.begin()));
}

IP To4(const IP& ip) {
  if (!IsIPv4(ip)) return {};
  // The last four bytes hold the address in both forms.
  return IP(ip.end() - 4, ip.end());
}

IP To16(const IP& ip) {
  if (ip.size() == 16) return ip;
  if (ip.size() != 4) return {};
  IP mapped(std::begin(kMappedPrefix), std::end(kMappedPrefix));
  mapped.insert(mapped.end(), ip.begin(), ip.end());
  return mapped;
}

std::optional<IP> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string terminated(text);
  std::uint8_t bytes[16];
  if (inet_pton(AF_INET, terminated.c_str(), bytes) == 1) return To16(IP(bytes, bytes + 4));
  if (inet_pton(AF_INET6, terminated.c_str(), bytes) == 1) return IP(bytes, bytes + 16);
  return std::nullopt;
}

std::string IPToString(const IP& ip) {
  if (ip.empty()) return "<nil>";
  if (IsIPv4(ip)) {
    IP v4 = To4(ip);
    return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
  }
  if (ip.size() != 16) {
    std::string out = "?";
    for (auto b : ip) out += fmt::format("{:02x}", b);
    return out;
  }
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  // The longest run of two or more zero groups becomes "::" (the first one on a tie).
  int bestStart = -1, bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Starting from 1 and asking for strictly more leaves a lone zero group as "0" and keeps the
    // first of equal runs: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
    if (j - i > bestLength) bestStart = i, bestLength = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own ++i steps over the last group of the run.
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

IP NetworkNumber::ToIP() const {
  IP ip;
  if (words.size() == 1) ip.assign(std::begin(kMappedPrefix), std::end(kMappedPrefix));
  for (auto word : words) {
    ip.push_back(static_cast<std::uint8_t>(word >> 24));
    ip.push_back(static_cast<std::uint8_t>(word >> 16));
    ip.push_back(static_cast<std::uint8_t>(word >> 8));
    ip.push_back(static_cast<std::uint8_t>(word));
  }
  return ip;
}

NetworkNumber NewNetworkNumber(const IP& ip) {
  if (IsIPv4(ip)) return {{wordAt(ip, ip.size() - 4)}};
  if (ip.size() == 16) return {{wordAt(ip, 0), wordAt(ip, 4), wordAt(ip, 8), wordAt(ip, 12)}};
  return {};
}

IP NextIP(const IP& ip) {
  NetworkNumber number = NewNetworkNumber(ip);
  for (auto word = number.words.rbegin(); word != number.words.rend(); ++word) {
    if (++*word != 0) break;
  }
  return number.ToIP();
}

}  // namespace quorvel::util
