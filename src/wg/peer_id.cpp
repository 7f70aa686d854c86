/*
 * Builds a client identifier from sixteen random bytes, or passes on the failure of the random
 * source.
 */
#include "wg/peer_id.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "util/key.hpp"

namespace quorvel::wg {

Result<std::string> newUUID() {
  std::array<uint8_t, 16> b{};
  if (auto filled = util::FillRandom(b.data(), b.size()); !filled) return fail(filled.error());
  // Byte 6 opens the third group, whose first digit must be the version: 0xA7 becomes 0x47.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                     "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                     b[12], b[13], b[14], b[15]);
}

}  // namespace quorvel::wg
