#pragma once
// Addresses as byte strings: 4 bytes (IPv4) or 16 bytes (IPv6, or IPv4 in the IPv4-mapped form
// ::ffff:a.b.c.d), and the arithmetic that steps from one address to the next.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::util {

using IP = std::vector<std::uint8_t>;

// 4 bytes, or 16 bytes with the IPv4-mapped prefix.
bool IsIPv4(const IP& ip);
// The 4-byte form of an IPv4 address; empty for anything else.
IP To4(const IP& ip);
// The 16-byte form: IPv4 addresses become IPv4-mapped; other lengths give an empty address.
IP To16(const IP& ip);

// Dotted decimal or IPv6 text (zones are refused). IPv4 results are in the 16-byte form.
std::optional<IP> ParseIP(std::string_view text);
// Dotted decimal for IPv4 (either form), RFC 5952 text for IPv6, "<nil>" for an empty address,
// "?" and the bytes in hexadecimal for any other length.
std::string IPToString(const IP& ip);

// One address as a big-endian number of 32-bit words: one word for IPv4, four for IPv6, none
// for anything else. A value: operations build new numbers.
struct NetworkNumber {
  std::vector<std::uint32_t> words;

  // One word gives the 16-byte IPv4-mapped form, four words the IPv6 address, none an empty one.
  IP ToIP() const;
  friend bool operator==(const NetworkNumber&, const NetworkNumber&) = default;
};

NetworkNumber NewNetworkNumber(const IP& ip);

// The address after `ip`, carrying from word to word; the all-ones address of a family is
// followed by the all-zeros address of the same family. IPv4 never carries into IPv6 space.
IP NextIP(const IP& ip);

}  // namespace quorvel::util
