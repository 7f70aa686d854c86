#pragma once
// System error texts in the lower-case style of the system's other messages.

#include <cctype>
#include <cstring>
#include <string>

namespace quorvel::wg {

inline std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace quorvel::wg
