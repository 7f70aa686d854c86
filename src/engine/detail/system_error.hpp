#pragma once
// "what: strerror(errno)" as an engine error.

#include <cstring>
#include <string>

#include "util/error.hpp"

namespace quorvel::engine {

inline std::unexpected<Error> systemError(const std::string& what, int error) {
  return std::unexpected(Error(what + ": " + std::strerror(error), error));
}

}  // namespace quorvel::engine
