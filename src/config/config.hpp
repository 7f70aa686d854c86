#pragma once
// The configuration record, stored as conf/config.json in the program directory.

#include <cstdint>
#include <string>

#include "util/error.hpp"

namespace quorvel::config {

// The format version this program writes.
inline constexpr float kVersion = 4.4f;

// Field order is the key order of the written file.
struct Config {
  float Version = 0;
  std::string Host;
  int64_t Port = 0;
  bool AutoSSL = false;
  std::string Password;
  std::string Lang;
  bool UiTrafficStats = false;
  int64_t UiChartType = 0;
  std::string LogLevel;
  std::string WgPrivateKey;
  std::string WgDevice;
  int64_t WgPort = 0;
  int64_t WgMTU = 0;
  int64_t WgPersistentKeepalive = 0;
  std::string WgAddress;
  std::string WgDNS;
  std::string WgAllowedIPs;
  std::string WgProxyAddress;
};

// Reads the file, or creates it from built-in values and the environment on first start (only
// when the file does not exist: an unreadable file is an error, never replaced). A file of an
// older version is raised to the current one; keys it lacks get the values a new file would get.
Result<Config> LoadOrCreate();
// Replaces the file whole (written beside it, then renamed over it); the conf directory is
// created with 0751 when missing, a new file gets 0600, an existing one keeps its bits.
Status Save(const Config& config);

// The file's text: one member per line, one-space indent, no final line break.
Result<std::string> Encode(const Config& config);

}  // namespace quorvel::config
