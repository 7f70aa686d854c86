/*
 * Converts between bytes and Base64 through OpenSSL's block functions. The URL-safe encoder
 * rewrites the standard text, and the decoder reverses that, then encodes its result again to
 * accept just one spelling per value.
 */
#include "util/base64url.hpp"

#include <algorithm>

#include <openssl/evp.h>

namespace quorvel::util {

std::string base64Encode(std::string_view bytes) {
  // Each started group of 3 bytes takes 4 characters: 4 bytes give 4 * (6 / 3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(length));
  return out;
}

std::string base64UrlEncode(std::string_view bytes) {
  std::string out = base64Encode(bytes);
  out.erase(out.find_last_not_of('=') + 1);
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/' || c == '=')
      return std::nullopt;
  }
  // Lengths of 2 and 3 beyond a multiple of four need 2 and 1 signs; a remainder of 1 cannot
  // encode a byte.
  size_t padding = (4 - standard.size() % 4) % 4;
  if (padding == 3) return std::nullopt;
  standard.append(padding, '=');

  std::string out(standard.size() / 4 * 3, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(standard.data()),
                               static_cast<int>(standard.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" gives 3, less 2 leaves 1.
  out.resize(static_cast<size_t>(length) - padding);
  // EVP_DecodeBlock skips blanks; a canonical text re-encodes to itself.
  if (base64UrlEncode(out) != text) return std::nullopt;
  return out;
}

}  // namespace quorvel::util
