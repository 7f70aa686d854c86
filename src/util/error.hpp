#pragma once
// The one error channel of the code base: operations return Result<T> or Status, never throw
// across a module boundary. The message is the exact text the system shows or logs.

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace quorvel {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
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

}  // namespace quorvel

template <>
struct fmt::formatter<quorvel::Error> : fmt::formatter<std::string> {
  auto format(const quorvel::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message, ctx);
  }
};
