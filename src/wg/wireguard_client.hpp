#pragma once
// The WireGuard configuration client as the interface object uses it: opened for one operation,
// reaching the kernel interface or the user-space engine alike, and closed again.

#include <functional>
#include <memory>
#include <string>

#include "util/error.hpp"
#include "wgctl/device.hpp"

namespace quorvel::wg {

class WireguardClient {
 public:
  virtual ~WireguardClient() = default;
  virtual Result<wgctl::Device> Device(const std::string& name) = 0;
  virtual Status ConfigureDevice(const std::string& name, const wgctl::DeviceConfig& config) = 0;
  virtual Status Close() = 0;
};

using OpenWireguardClient = std::function<Result<std::unique_ptr<WireguardClient>>()>;

// The real client of the configuration client library.
Result<std::unique_ptr<WireguardClient>> openSystemWireguardClient();

}  // namespace quorvel::wg
