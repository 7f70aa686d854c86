#pragma once
// quorvel_engine: a user-space WireGuard implementation over a Linux TUN device.
//
// The one public header of the engine library. Everything under src/engine other than this file
// is private. The library depends on OpenSSL 3 and threads only; it reports failures through
// quorvel::Result / quorvel::Status (std::expected) and never throws across this interface.
//
// Typical life of an interface (what the interface manager's user-space back-end does):
//
//   auto tun = engine::CreateTun("quorvel", 1420);              // TUN device, name + MTU
//   auto dev = engine::Device::Create(*tun, engine::Logger{});   // engine over it, no key/port/peers
//   auto uapi = engine::UapiListener::Open("quorvel");           // /var/run/wireguard/quorvel.sock
//   std::thread([&] {                                            // the accept task
//     while (auto conn = (*uapi)->Accept())
//       std::thread([d = *dev, c = std::move(*conn)]() mutable { d->ServeUapi(std::move(c)); }).detach();
//   });
//   ... configure through the control socket (wg setconf, or the configuration client) ...
//   (*dev)->Up();
//   ...
//   (*dev)->Close();      // stops the engine and closes the TUN device
//   (*uapi)->Close();     // wakes Accept with an error, removes the socket file
//
// Thread safety: every member function of Device may be called from any thread; configuration
// requests on any number of control connections are serialised by the engine itself. A "set"
// request is checked in full before any of it is applied: a malformed one changes nothing and
// is answered "errno=-22" (EINVAL), and the connection goes on.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace quorvel::engine {

// Where the engine's own diagnostics go. At Level::Silent the engine writes nothing.
struct Logger {
  enum class Level { Silent, Error, Verbose };
  Level level = Level::Silent;
  std::string prefix;                                   // put in front of every line
  // Called from any of the engine's threads, one line at a time; standard error when empty.
  std::function<void(std::string_view line)> sink;
};

// A TUN device (/dev/net/tun, IFF_TUN without packet information) with the given name and MTU.
// Satisfies the interface manager's NetInterface: Close() removes the device from the system.
class Tun {
 public:
  virtual ~Tun() = default;
  virtual const std::string& Name() const = 0;
  virtual int Mtu() const = 0;
  // Closes the device; idempotent. Closing an engine's device closes it too.
  virtual Status Close() = 0;
};

// Creates the TUN device. Errors: "/dev/net/tun" cannot be opened, the name is longer than
// IFNAMSIZ-1 or already taken by a non-TUN link, the MTU cannot be set. The device asks the
// kernel for TCP segmentation offload (64 KiB reads and writes); QUORVEL_ENGINE_OFFLOAD=0 in the
// environment turns that off.
Result<std::shared_ptr<Tun>> CreateTun(std::string_view name, int mtu);

// One accepted control connection (owns its socket).
class UapiConnection {
 public:
  explicit UapiConnection(int fd) : fd_(fd) {}
  UapiConnection(UapiConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UapiConnection& operator=(UapiConnection&& other) noexcept;
  UapiConnection(const UapiConnection&) = delete;
  UapiConnection& operator=(const UapiConnection&) = delete;
  ~UapiConnection();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The control socket "/var/run/wireguard/<name>.sock" of the cross-platform user-space
// configuration protocol. Open creates the folder with mode 0755 when it is missing and the
// socket accessible to its owner only; a stale socket file (nobody answers) is replaced; when
// another process answers on it, Open fails with "unix socket in use".
class UapiListener {
 public:
  static Result<std::unique_ptr<UapiListener>> Open(std::string_view interfaceName);
  // The path the socket of interfaceName lives at.
  static std::string SocketPath(std::string_view interfaceName);

  ~UapiListener();
  UapiListener(const UapiListener&) = delete;
  UapiListener& operator=(const UapiListener&) = delete;

  const std::string& Path() const { return path_; }
  // Blocks until a client connects. Fails (with the system's error text) once Close has run,
  // which lets an accept task end. Running out of descriptors or memory does not end it: it
  // pauses, growing from 5 ms to 1 s, and tries again, telling `onPause` each time.
  Result<UapiConnection> Accept(const std::function<void(const Error&)>& onPause = {});
  // Stops listening, wakes a blocked Accept and removes the socket file if it is still the one
  // this listener bound (never a socket another process has put at the path since). Idempotent;
  // the descriptor itself is released by the destructor so that a racing Accept never sees a
  // reused one.
  Status Close();

 private:
  using FileId = std::pair<std::uint64_t, std::uint64_t>;  // device and inode
  UapiListener(int fd, std::string path, FileId file) : fd_(fd), path_(std::move(path)), file_(file) {}
  int fd_;
  std::string path_;
  FileId file_;
  std::atomic<bool> closed_ = false;
};

class DeviceImpl;

// The WireGuard device: handshakes, timers, routing by allowed IPs, encryption and the UDP
// binding on every local address (IPv4 and IPv6, loopback included) at the listen port.
class Device {
 public:
  // Makes an engine over `tun` with no private key, no listen port and no peers. It moves no
  // packets until Up.
  static Result<std::shared_ptr<Device>> Create(std::shared_ptr<Tun> tun, Logger logger);

  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Binds the UDP sockets at the listen port (a random free port when none is set) and starts
  // moving packets. Errors: the port is taken, the engine is closed.
  Status Up();
  // Stops moving packets and releases the UDP sockets; configuration and sessions stay.
  Status Down();
  // Stops everything, zeroes the keys and closes the TUN device. Idempotent.
  void Close();

  // Serves get and set requests on one control connection until the client hangs up or the
  // device is closed. Meant to run on a thread of its own per connection.
  void ServeUapi(UapiConnection connection);

  // The name of the TUN device the engine drives.
  const std::string& Name() const;

 private:
  explicit Device(std::unique_ptr<DeviceImpl> impl);
  std::unique_ptr<DeviceImpl> impl_;
};

}  // namespace quorvel::engine
