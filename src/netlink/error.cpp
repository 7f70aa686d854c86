#include "netlink/error.hpp"

#include <cctype>
#include <cstring>

namespace quorvel::netlink {

std::string errnoText(int code) {
  char buffer[128];
  // The GNU strerror_r may return a static string instead of filling the buffer.
  std::string text = strerror_r(code, buffer, sizeof buffer);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error errnoError(int code) { return Error(errnoText(code)); }

bool hasErrno(const Error& error, int code) { return error.message == errnoText(code); }

}  // namespace quorvel::netlink
