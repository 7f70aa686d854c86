#pragma once
// The configuration record, stored as conf/config.json in the program directory.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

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
  // The server's IPv6 address with prefix length; its network is the IPv6 client pool. Empty:
  // the VPN is IPv4-only.
  std::string WgAddress6;
  std::string WgDNS;
  std::string WgAllowedIPs;
  std::string WgProxyAddress;
  // Networks (comma-separated CIDR) whose addresses may read /metrics without a token.
  std::string MetricsAllow;
};

// Reads the file, or creates it from built-in values and the environment on first start (only
// when the file does not exist: an unreadable file is an error, never replaced). A file of an
// older version is raised to the current one; keys it lacks get the values a new file would get.
Result<Config> LoadOrCreate();
// Replaces the file whole (written beside it, then renamed over it); the conf directory is
// created with 0751 when missing, a new file gets 0600, an existing one keeps its bits.
Status Save(const Config& config);

// The file's text read as it stands: keys it lacks keep a Config's initial values, nothing is
// raised to the current version.
Result<Config> Decode(std::string_view text);

// The file's text: one member per line, one-space indent, no final line break.
Result<std::string> Encode(const Config& config);

// program directory + "conf/config.json".
std::string FilePath();

// Creates the conf directory with mode 0751 when it is missing. The result is not looked at: a
// failure shows as the error of the next write into it.
void MakeDirectory();

// The configuration as the client operations see it: read afresh on every call, so that edits
// reach new clients and documents without a restart, and never worse than the last record that
// could be read. A file the administrator is in the middle of editing (a typo, a value of the
// wrong type) would otherwise stop enabling clients while disabling still works.
class Reloader {
 public:
  explicit Reloader(Config lastGood) : lastGood_(std::move(lastGood)) {}

  // The file's record, or the last good one when it cannot be read; that failure is logged at
  // warning level with the file's path and the reader's error. Not thread-safe: the client
  // operations call it under the interface lock.
  const Config& Load();

 private:
  Config lastGood_;
};

// The record as a JSON object of the file's keys, in file order, less the keys in `omit`.
void WriteObject(util::json::Writer& writer, const Config& config,
                 std::initializer_list<std::string_view> omit = {});
// A record from a JSON object of the file's keys (types checked as when the file is read;
// unknown keys ignored, missing ones left zero).
Result<Config> DecodeObject(const util::json::Value& value);
// The keys whose values differ between the two records, in file order.
std::vector<std::string> ChangedKeys(const Config& a, const Config& b);

}  // namespace quorvel::config
