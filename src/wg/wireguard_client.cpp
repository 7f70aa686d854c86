/*
 * Adapts wgctl::Client to the WireguardClient interface: the adapter owns one client and hands
 * each call and its result straight through.
 */
#include "wg/wireguard_client.hpp"

#include "wgctl/client.hpp"

namespace quorvel::wg {
namespace {

class SystemWireguardClient final : public WireguardClient {
 public:
  explicit SystemWireguardClient(wgctl::Client client) : client_(std::move(client)) {}
  Result<wgctl::Device> Device(const std::string& name) override { return client_.GetDevice(name); }
  Status ConfigureDevice(const std::string& name, const wgctl::DeviceConfig& config) override {
    return client_.ConfigureDevice(name, config);
  }
  Status Close() override { return client_.Close(); }

 private:
  wgctl::Client client_;
};

}  // namespace

Result<std::unique_ptr<WireguardClient>> openSystemWireguardClient() {
  // Succeeds without touching a socket, so a missing device shows up only in the first call that
  // names it.
  auto client = wgctl::Client::Open();
  if (!client) return fail(client.error());
  return std::make_unique<SystemWireguardClient>(std::move(*client));
}

}  // namespace quorvel::wg
