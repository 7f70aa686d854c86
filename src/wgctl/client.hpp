#pragma once
// The WireGuard configuration client: reads and configures a WireGuard device by name, whether a
// user-space engine or the kernel drives it. As wg does, it speaks the user-space protocol when
// the engine's control socket <control directory>/<name>.sock exists and answers, and otherwise
// the kernel's "wireguard" generic netlink family.
//
//   auto client = wgctl::Client::Open();
//   auto device = client->GetDevice("quorvel");
//   client->ConfigureDevice("quorvel", config);
//   client->Close();

#include <optional>
#include <string>
#include <string_view>

#include "netlink/socket.hpp"
#include "util/error.hpp"
#include "wgctl/device.hpp"

namespace quorvel::wgctl {

inline constexpr std::string_view kControlDirectory = "/var/run/wireguard";

// One connection to an engine's control socket.
class ControlConnection {
 public:
  ControlConnection(int fd, std::string path);
  ControlConnection(ControlConnection&& other) noexcept;
  ControlConnection& operator=(ControlConnection&&) = delete;
  ~ControlConnection();

  // Sends one request and reads its answer, up to the empty line that ends it.
  Result<std::string> exchange(std::string_view request);

 private:
  int fd_;
  std::string path_;
};

class Client {
 public:
  // Opens a client. Nothing is reached yet: the kernel socket is opened when a device without a
  // control socket is first used, so that hosts without kernel WireGuard work. The control
  // directory is replaceable for tests.
  static Result<Client> Open(std::string controlDirectory = std::string(kControlDirectory));

  // The device `name` with its peers. Fails with the engine's or kernel's errno text (such as
  // "no such device"), or, when neither transport has the device, with an error naming both.
  Result<Device> GetDevice(std::string_view name);

  // Applies `config` to the device `name`. The kernel transport may need several messages for a
  // large change; they are applied in order and the first refusal ends the call.
  Status ConfigureDevice(std::string_view name, const DeviceConfig& config);

  // Releases the kernel socket, if one was opened. The client must not be used afterwards.
  Status Close();

 private:
  explicit Client(std::string controlDirectory);

  // A connection to the engine serving `name`, or nullopt when no engine does.
  Result<std::optional<ControlConnection>> connectUserspace(std::string_view name) const;
  Result<netlink::Socket*> kernelSocket();

  std::string controlDirectory_;
  std::optional<netlink::Socket> socket_;
  uint16_t family_ = 0;
};

}  // namespace quorvel::wgctl
