#pragma once
// The two loggers a Service hands out: the console logger (standard error, one prefixed line
// with the local time per message) and the syslog logger (the local syslog socket, facility 0,
// tagged with the service name).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/service.hpp"

namespace quorvel::service {

// The one process-wide console logger.
std::shared_ptr<Logger> consoleLogger();

// "I: 14:03:07 ready\n": the prefix, the local time, the message, a line break unless present.
std::string consoleLine(std::string_view prefix, std::string_view message);

class SysLogger : public Logger {
 public:
  ~SysLogger() override;

  quorvel::Status Error(std::string_view message) override { return write(3, message); }
  quorvel::Status Warning(std::string_view message) override { return write(4, message); }
  quorvel::Status Info(std::string_view message) override { return write(6, message); }

  quorvel::Status Emerg(std::string_view message) { return write(0, message); }
  quorvel::Status Alert(std::string_view message) { return write(1, message); }
  quorvel::Status Crit(std::string_view message) { return write(2, message); }
  quorvel::Status Err(std::string_view message) { return write(3, message); }
  quorvel::Status Notice(std::string_view message) { return write(5, message); }
  quorvel::Status Debug(std::string_view message) { return write(7, message); }
  // One message at the connection's own severity (informational); gives the byte count.
  Result<size_t> Write(std::string_view bytes);
  void Close();

 private:
  friend Result<std::shared_ptr<Logger>> newSysLoggerAt(std::vector<std::string>, std::string, ErrorSink);
  SysLogger(std::vector<std::string> sockets, std::string tag, ErrorSink errs);

  quorvel::Status connect();
  quorvel::Status write(int severity, std::string_view message);
  quorvel::Status send(int severity, std::string_view message);

  std::vector<std::string> sockets_;
  std::string tag_;
  ErrorSink errs_;
  int fd_ = -1;
};

// A syslog logger on the host's local syslog socket; fails when none can be reached.
Result<std::shared_ptr<Logger>> newSysLogger(std::string name, ErrorSink errs);
// The same on the first reachable socket of `sockets` (tests give their own).
Result<std::shared_ptr<Logger>> newSysLoggerAt(std::vector<std::string> sockets, std::string name, ErrorSink errs);

}  // namespace quorvel::service
