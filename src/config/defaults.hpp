#pragma once
// The values a new configuration file gets: built-in values, the environment, a fresh server
// key and password, and what the host tells about itself (outward interface, public address).

#include <set>
#include <string>

#include "config/config.hpp"

namespace quorvel::config {

// Gives every field whose key is not in `present` the value a new file would get. The host is
// only asked (route table, public-address services) for the keys that need it.
Status FillMissing(Config& config, const std::set<std::string>& present);

// The environment variables read while a file is being made.
inline constexpr const char* kDeviceVariable = "QUORVEL_DEVICE";
inline constexpr const char* kPasswordVariable = "QUORVEL_PASSWORD";
inline constexpr const char* kPortVariable = "QUORVEL_PORT";
inline constexpr const char* kAutoSslVariable = "QUORVEL_AUTO_SSL";

}  // namespace quorvel::config
