#pragma once
// Client identifiers.

#include <string>

#include "util/error.hpp"

namespace quorvel::wg {

// A random (version 4) UUID in its 36-character lower-case form.
Result<std::string> newUUID();

}  // namespace quorvel::wg
