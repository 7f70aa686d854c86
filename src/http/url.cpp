/*
 * Converts between raw text and percent-escaped URL text. Both decoders share one byte-by-byte
 * loop and differ only in whether '+' turns into a space; one bad escape discards the whole
 * result. The encoder works on bytes, so a multi-byte UTF-8 character becomes several escapes.
 */
#include "http/url.hpp"

namespace quorvel::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be present: for "%2F" alone, i + 2 is 2 and the size 3, so it passes,
      // while "%2" is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool staysUnescaped(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

std::optional<std::string> decodePath(std::string_view text) { return decode(text, false); }

std::optional<std::string> decodeQueryComponent(std::string_view text) {
  return decode(text, true);
}

std::string encodeQueryComponent(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned bytes keep the shift below from giving a negative index into digits: 0xE9 splits into
  // 14 and 9 and becomes %E9.
  for (unsigned char c : text) {
    if (staysUnescaped(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

}  // namespace quorvel::http
