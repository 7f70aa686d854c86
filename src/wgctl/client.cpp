#include "wgctl/client.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <utility>

#include "netlink/error.hpp"
#include "netlink/genl.hpp"
#include "netlink/link.hpp"
#include "wgctl/kernel.hpp"
#include "wgctl/uapi.hpp"

namespace quorvel::wgctl {

namespace {

// An answer beyond this is no WireGuard device's: a few hundred bytes a peer.
constexpr size_t kMaximumAnswer = 256u << 20;

constexpr int kDumpAttempts = 10;

// The kernel's rule for interface names; it also keeps the name from leaving the control folder.
Status checkName(std::string_view name) {
  if (!netlink::isInterfaceName(name)) return fail("invalid WireGuard interface name \"{}\"", name);
  return {};
}

// Each connect, send and receive on a control socket waits at most this long, and one small exchange
// at most twice as long: they run under the interface lock, and an engine that stops answering must
// not hold every client operation, nor the stop of the process, for ever.
constexpr auto kControlTimeout = std::chrono::seconds(5);
constexpr auto kExchangeLimit = 2 * kControlTimeout;
// The engine answers a change only once it has applied all of it, and a start with thousands of
// clients sends them in one request: such a request earns a second more per this many bytes.
constexpr size_t kBytesPerExtraSecond = 16 * 1024;

std::chrono::seconds exchangeLimit(size_t requestSize) {
  return kExchangeLimit + std::chrono::seconds(requestSize / kBytesPerExtraSecond);
}

// Connects to the control socket at `path`; the errno on failure.
std::expected<int, int> connectControl(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::unexpected(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  // The send time limit also bounds connect, which waits while the listener's backlog is full.
  const timeval limit{std::chrono::seconds(kControlTimeout).count(), 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(code);
  }
  return fd;
}

}  // namespace

Result<Client> Client::Open(std::string controlDirectory) {
  return Client(std::move(controlDirectory));
}

Client::Client(std::string controlDirectory) : controlDirectory_(std::move(controlDirectory)) {}

Status Client::Close() {
  socket_.reset();
  return {};
}

Result<std::optional<ControlConnection>> Client::connectUserspace(std::string_view name) const {
  if (auto status = checkName(name); !status) return std::unexpected(status.error());
  std::string path = fmt::format("{}/{}.sock", controlDirectory_, name);
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  auto fd = connectControl(path);
  // A socket file nobody listens on is left over from an engine that is gone.
  if (!fd && fd.error() == ECONNREFUSED) return std::nullopt;
  if (!fd) return fail("failed to connect to {}: {}", path, netlink::errnoText(fd.error()));
  return ControlConnection(*fd, std::move(path));
}

Result<netlink::Socket*> Client::kernelSocket() {
  if (!socket_) {
    auto socket = netlink::Socket::open(NETLINK_GENERIC);
    if (!socket) return std::unexpected(socket.error());
    auto family = netlink::resolveFamily(*socket, kernel::kFamilyName);
    if (!family) return std::unexpected(family.error());
    socket_ = std::move(*socket);
    family_ = *family;
  }
  return &*socket_;
}

ControlConnection::ControlConnection(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

ControlConnection::ControlConnection(ControlConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

ControlConnection::~ControlConnection() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> ControlConnection::exchange(std::string_view request) {
  const auto limit = exchangeLimit(request.size());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pastDeadline = [&] { return std::chrono::steady_clock::now() > deadline; };
  // A send or receive that times out only wakes the loop up to look at the deadline.
  auto waitsOn = [](int code) { return code == EINTR || code == EAGAIN || code == EWOULDBLOCK; };
  auto noAnswer = [&] {
    return std::unexpected(Error(
        fmt::format("{} did not answer within {} seconds", path_, limit.count()), ETIMEDOUT));
  };
  for (size_t sent = 0; sent < request.size();) {
    if (pastDeadline()) return noAnswer();
    const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && waitsOn(errno)) continue;
    if (n < 0) return fail("failed to write to {}: {}", path_, netlink::errnoText(errno));
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  size_t end = 0;
  // Only what each receive added is searched: with thousands of peers the answer is megabytes.
  for (size_t scanned = 0; (end = uapi::answerEnd(answer, scanned)) == std::string::npos;) {
    if (pastDeadline()) return noAnswer();
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && waitsOn(errno)) continue;
    if (n < 0) return fail("failed to read from {}: {}", path_, netlink::errnoText(errno));
    if (n == 0) return fail("{} closed the connection before answering", path_);
    scanned = answer.size();
    answer.append(buffer, static_cast<size_t>(n));
    if (answer.size() > kMaximumAnswer) return fail("answer from {} is too large", path_);
  }
  answer.resize(end);
  return answer;
}

Result<Device> Client::GetDevice(std::string_view name) {
  auto connection = connectUserspace(name);
  if (!connection) return std::unexpected(connection.error());
  if (*connection) {
    auto answer = (*connection)->exchange(uapi::formatGetRequest());
    if (!answer) return std::unexpected(answer.error());
    auto device = uapi::parseGetAnswer(*answer);
    if (device) device->name = name;
    return device;
  }

  auto socket = kernelSocket();
  if (!socket) {
    return fail("no WireGuard device \"{}\": no control socket in {} and {}", name,
                controlDirectory_, socket.error().message);
  }
  // A peer list that changes while the kernel dumps it is flagged as interrupted; read it again,
  // as wg does, so that the answer is one snapshot.
  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    auto request = kernel::getDeviceRequest(family_, name);
    Device device;
    bool interrupted = false;
    auto status = (*socket)->dump(request, [&](const nlmsghdr& message) {
      interrupted = interrupted || (message.nlmsg_flags & NLM_F_DUMP_INTR) != 0;
      return kernel::mergeDeviceMessage(message, device);
    });
    if (!status) return std::unexpected(status.error());
    if (!interrupted) return device;
  }
  return fail("WireGuard device \"{}\" changed during each of {} reads", name, kDumpAttempts);
}

Status Client::ConfigureDevice(std::string_view name, const DeviceConfig& config) {
  auto connection = connectUserspace(name);
  if (!connection) return std::unexpected(connection.error());
  if (*connection) {
    auto answer = (*connection)->exchange(uapi::formatSetRequest(config));
    if (!answer) return std::unexpected(answer.error());
    return uapi::parseSetAnswer(*answer);
  }

  auto socket = kernelSocket();
  if (!socket) {
    return fail("no WireGuard device \"{}\": no control socket in {} and {}", name,
                controlDirectory_, socket.error().message);
  }
  for (auto& request : kernel::setDeviceRequests(family_, name, config)) {
    if (auto status = (*socket)->request(request); !status) return status;
  }
  return {};
}

}  // namespace quorvel::wgctl
