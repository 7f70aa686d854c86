#pragma once
// The one error channel of the code base: operations return Result<T> or Status, never throw
// across a module boundary. The message is the exact text the system shows or logs; a failure of
// the system keeps its errno beside it, so that callers tell causes apart without reading texts.

#include <cctype>
#include <cstring>
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace quorvel {

struct Error {
  std::string message;
  int code = 0;  // the errno behind it, 0 when no system call failed

  Error() = default;
  explicit Error(std::string text, int errnoCode = 0) : message(std::move(text)), code(errnoCode) {}
  const std::string& what() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// fail("received error \"{}\" while ...", cause): an unexpected Error built with {fmt}.
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// "file exists" for EEXIST: the C library's text with a lower-case first letter, as the system's
// other messages are written.
inline std::string errnoText(int code) {
  char buffer[128];
  // The GNU strerror_r may return a static string instead of filling the buffer.
  std::string text = strerror_r(code, buffer, sizeof buffer);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// failErrno(ENOENT, "open {}", path): "open PATH: no such file or directory", keeping ENOENT.
template <class... Args>
std::unexpected<Error> failErrno(int code, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(
      Error(fmt::format(format, std::forward<Args>(args)...) + ": " + errnoText(code), code));
}

}  // namespace quorvel

template <>
struct fmt::formatter<quorvel::Error> : fmt::formatter<std::string> {
  auto format(const quorvel::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message, ctx);
  }
};
