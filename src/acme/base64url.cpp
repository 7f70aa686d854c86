/*
 * Encodes bytes as unpadded URL-safe Base64, three at a time, then the one or two left over.
 */
#include "acme/base64url.hpp"

namespace quorvel::acme {

std::string base64Url(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  // The exact length without padding: 1, 2 or 3 bytes give 2, 3 or 4 characters.
  text.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned bits = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) text += alphabet[(bits >> shift) & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    // Absent bytes count as zero bits: the single byte 0xff becomes "_w".
    unsigned bits = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0u);
    text += alphabet[(bits >> 18) & 63];
    text += alphabet[(bits >> 12) & 63];
    if (rest == 2) text += alphabet[(bits >> 6) & 63];
  }
  return text;
}

}  // namespace quorvel::acme
