/*
 * Decodes and checks one UTF-8 sequence at a time and supplies the short backslash escapes, for
 * code that quotes text piece by piece.
 */
#include "util/utf8.hpp"

namespace quorvel::util {

std::size_t DecodeUtf8(std::string_view s, char32_t& codePoint) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) -> char32_t { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (b(0) < 0x80) {
    codePoint = b(0);
    return 1;
  }
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b(0) >= 0xC2 && b(0) <= 0xDF && cont(1)) {
    codePoint = (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    return 2;
  }
  if (b(0) >= 0xE0 && b(0) <= 0xEF && cont(1) && cont(2)) {
    codePoint = (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    // E2 82 AC gives 0x20AC and length 3, while E0 80 80 gives 0 and is refused as overlong.
    // `codePoint` has been written by then, so it means nothing when 0 is returned.
    return codePoint >= 0x800 && !surrogate ? 3 : 0;
  }
  if (b(0) >= 0xF0 && b(0) <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    codePoint = (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    return codePoint >= 0x10000 && codePoint <= 0x10FFFF ? 4 : 0;
  }
  return 0;
}

std::string_view CommonEscape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\b': return "\\b";
    case '\f': return "\\f";
    default: return {};
  }
}

}  // namespace quorvel::util
