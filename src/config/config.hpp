#pragma once
// The configuration record, stored as conf/config.json in the program directory.

#include <cstdint>
#include <string>

#include "util/error.hpp"

namespace quorvel::config {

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

// Reads the file, or creates it from built-in values and the environment on first start.
Result<Config> LoadOrCreate();
Status Save(const Config& config);

}  // namespace quorvel::config
