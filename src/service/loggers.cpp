/*
 * Turns messages into single text lines and delivers them to standard error or to a local syslog
 * socket. For syslog, the severity methods go through write, which hands failures to the error
 * sink, to send, which formats the line and reconnects when needed. The descriptor fd_ is the
 * state they share: -1 means not connected, and connect replaces whatever was open.
 */
#include "service/loggers.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace quorvel::service {

namespace {

std::string localTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // strftime returns 0 when the result does not fit, which would give an empty string; in the C
  // locale the formats used here need 8 and 15 characters.
  char text[32];
  size_t n = std::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

class ConsoleLogger : public Logger {
 public:
  quorvel::Status Error(std::string_view message) override { return line("E: ", message); }
  quorvel::Status Warning(std::string_view message) override { return line("W: ", message); }
  quorvel::Status Info(std::string_view message) override { return line("I: ", message); }

 private:
  static quorvel::Status line(std::string_view prefix, std::string_view message) {
    // One write per line, so lines from different threads never interleave.
    std::string text = consoleLine(prefix, message);
    // The result is dropped, so console logging reports success even when standard error is
    // closed.
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    return {};
  }
};

}  // namespace

std::string consoleLine(std::string_view prefix, std::string_view message) {
  std::string text = fmt::format("{}{} {}", prefix, localTime("%H:%M:%S"), message);
  // The format puts in at least one space, so back() has a character to read even when the message
  // is empty.
  if (text.back() != '\n') text += '\n';
  return text;
}

std::shared_ptr<Logger> consoleLogger() {
  static const std::shared_ptr<Logger> instance = std::make_shared<ConsoleLogger>();
  return instance;
}

SysLogger::SysLogger(std::vector<std::string> sockets, std::string tag, ErrorSink errs)
    : sockets_(std::move(sockets)), tag_(std::move(tag)), errs_(std::move(errs)) {}

SysLogger::~SysLogger() { Close(); }

void SysLogger::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second Close harmless and lets a later send open a new connection.
  fd_ = -1;
}

quorvel::Status SysLogger::connect() {
  Close();
  std::string lastError = "no syslog socket";
  for (const std::string& path : sockets_) {
    // A Unix socket accepts connections of its own type alone, so a datagram attempt on a stream
    // socket fails and the second type is tried.
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
      if (fd < 0) return fail("socket: {}", std::strerror(errno));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The address must hold the path and its terminating zero, so a longer path is skipped and
      // lastError keeps its earlier text.
      if (path.size() >= sizeof address.sun_path) {
        ::close(fd);
        continue;
      }
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        fd_ = fd;
        return {};
      }
      lastError = fmt::format("dial {}: {}", path, std::strerror(errno));
      ::close(fd);
    }
  }
  return fail("Unix syslog delivery error: {}", lastError);
}

quorvel::Status SysLogger::send(int severity, std::string_view message) {
  // Facility 0, the local form without host name: <PRI>Mmm dd hh:mm:ss TAG[PID]: MSG
  std::string text = fmt::format("<{}>{} {}[{}]: {}", severity, localTime("%b %e %H:%M:%S"), tag_,
                                 ::getpid(), message);
  if (text.back() != '\n') text += '\n';
  if (fd_ < 0) {
    if (auto connected = connect(); !connected) return connected;
  }
  // MSG_NOSIGNAL turns a vanished stream peer into an error; otherwise SIGPIPE could end the
  // process. A partial send also counts as failure, and the whole line is sent again on the new
  // connection.
  if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) return {};
  // The syslog daemon may have restarted: reconnect once.
  if (auto connected = connect(); !connected) return connected;
  if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) return {};
  return fail("write to syslog: {}", std::strerror(errno));
}

quorvel::Status SysLogger::write(int severity, std::string_view message) {
  auto sent = send(severity, message);
  // The caller gets the same error as the sink, which may be empty and is then skipped.
  if (!sent && errs_) errs_(sent.error());
  return sent;
}

Result<size_t> SysLogger::Write(std::string_view bytes) {
  auto sent = write(6, bytes);
  if (!sent) return std::unexpected(sent.error());
  return bytes.size();
}

Result<std::shared_ptr<Logger>> newSysLoggerAt(std::vector<std::string> sockets, std::string name, ErrorSink errs) {
  // The constructor is private and reached through friendship, which make_shared does not have.
  // Connecting before handing the logger out makes an unreachable socket an error here instead of
  // at the first message.
  std::shared_ptr<SysLogger> logger(new SysLogger(std::move(sockets), std::move(name), std::move(errs)));
  if (auto connected = logger->connect(); !connected) return std::unexpected(connected.error());
  return logger;
}

Result<std::shared_ptr<Logger>> newSysLogger(std::string name, ErrorSink errs) {
  return newSysLoggerAt({"/dev/log", "/var/run/syslog", "/var/run/log"}, std::move(name), std::move(errs));
}

}  // namespace quorvel::service
