#pragma once
// Running the executable as a system service, and installing, removing, starting, stopping and
// querying it under whichever init system the host runs (systemd, Upstart, OpenRC, rcS, procd,
// or SysV as the fallback).
//
// The caller describes the program in a Config, supplies an Interface (its Start and Stop), and
// asks New for a Service. The Service keeps references to both: they must outlive it. The Config
// is read afresh, options included, by every operation.
//
// Errors travel as quorvel::Status / quorvel::Result; in this namespace the name Status also
// names the state a status query reports, so the error type is always written quorvel::Status.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "util/error.hpp"

namespace quorvel::service {

// A back-end option: one of the four kinds the getters of KeyValue know.
using OptionValue = std::variant<bool, int, std::string, std::function<void()>>;

// Back-end options by name (names are case-sensitive). A getter returns the stored value only
// when it holds exactly the getter's kind; an absent name or another kind gives the fallback.
class KeyValue {
 public:
  KeyValue() = default;
  KeyValue(std::initializer_list<std::pair<const std::string, OptionValue>> values);

  void set(std::string name, OptionValue value);

  bool boolean(std::string_view name, bool fallback) const;
  int integer(std::string_view name, int fallback) const;
  std::string string(std::string_view name, std::string fallback) const;
  std::function<void()> function(std::string_view name, std::function<void()> fallback) const;

 private:
  template <class T>
  const T* find(std::string_view name) const;

  std::map<std::string, OptionValue, std::less<>> values_;
};

// Option names read by the back-ends.
namespace option {
inline constexpr std::string_view UserService = "UserService";
inline constexpr std::string_view LogDirectory = "LogDirectory";
inline constexpr std::string_view LogOutput = "LogOutput";
inline constexpr std::string_view RunWait = "RunWait";
inline constexpr std::string_view ReloadSignal = "ReloadSignal";
inline constexpr std::string_view PIDFile = "PIDFile";
inline constexpr std::string_view LimitNOFILE = "LimitNOFILE";
inline constexpr std::string_view Restart = "Restart";
inline constexpr std::string_view SuccessExitStatus = "SuccessExitStatus";
inline constexpr std::string_view KillMode = "KillMode";
inline constexpr std::string_view KillSignal = "KillSignal";
inline constexpr std::string_view TimeoutStopSec = "TimeoutStopSec";
inline constexpr std::string_view SystemdScript = "SystemdScript";
inline constexpr std::string_view UpstartScript = "UpstartScript";
inline constexpr std::string_view OpenRCScript = "OpenRCScript";
inline constexpr std::string_view RCSScript = "RCSScript";
inline constexpr std::string_view SysvScript = "SysvScript";
}  // namespace option

// The service description. Every field but Name may stay empty.
struct Config {
  std::string Name{};         // unit or script name, job name, syslog tag; required
  std::string DisplayName{};  // what String() shows; Name when empty
  std::string Description{};
  std::string UserName{};     // account the service runs as; empty: the init system's default
  std::vector<std::string> Arguments{};
  std::string Executable{};   // empty: the running executable
  std::vector<std::string> Dependencies{};  // verbatim systemd [Unit] lines / OpenRC depend() lines
  std::string WorkingDirectory{};
  std::string ChRoot{};
  KeyValue Option{};
  std::map<std::string, std::string> EnvVars{};  // visited in ascending name order

  // The absolute path of the executable the init system is to run: Executable made absolute
  // against the working directory, or the running executable.
  Result<std::string> execPath() const;
};

// What a status query reports.
enum class Status : std::uint8_t { Unknown = 0, Running = 1, Stopped = 2 };

// A logger for the program's own messages: the console on a terminal, else syslog.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual quorvel::Status Error(std::string_view message) = 0;
  virtual quorvel::Status Warning(std::string_view message) = 0;
  virtual quorvel::Status Info(std::string_view message) = 0;

  template <class... Args>
  quorvel::Status Errorf(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  quorvel::Status Warningf(fmt::format_string<Args...> format, Args&&... args) {
    return Warning(fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  quorvel::Status Infof(fmt::format_string<Args...> format, Args&&... args) {
    return Info(fmt::format(format, std::forward<Args>(args)...));
  }
};

// Receives syslog write failures besides their being returned; may block (the writer waits).
using ErrorSink = std::function<void(const Error&)>;

class Service;

// The program side: Start must not block (it starts the work on a thread of its own); Stop
// releases what the program holds, and its result becomes the result of Run.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual quorvel::Status Start(Service& service) = 0;
  virtual quorvel::Status Stop(Service& service) = 0;
};

// One back-end's view of the described service.
class Service {
 public:
  virtual ~Service() = default;

  // Writes the unit or script and registers it with the init system.
  virtual quorvel::Status Install() = 0;
  virtual Result<std::shared_ptr<service::Logger>> Logger(ErrorSink errs) = 0;
  // The name of the init system this service was made for, such as "unix-systemv".
  virtual std::string Platform() const = 0;
  virtual quorvel::Status Restart() = 0;
  // Runs the program: Start, then wait (SIGTERM or SIGINT, or the "RunWait" option), then Stop.
  // SIGTERM and SIGINT are blocked in the calling thread before Start, so threads the program
  // starts inherit the mask and the signal is taken by the wait.
  virtual quorvel::Status Run() = 0;
  virtual quorvel::Status Start() = 0;
  virtual Result<service::Status> Status() = 0;
  virtual quorvel::Status Stop() = 0;
  // DisplayName when set, else Name.
  virtual std::string String() const = 0;
  virtual Result<std::shared_ptr<service::Logger>> SystemLogger(ErrorSink errs) = 0;
  // Unregisters the service and removes its unit or script.
  virtual quorvel::Status Uninstall() = 0;
};

// One init system: how to recognise it and how to make a Service for it.
struct System {
  std::string name;
  std::function<bool()> detect;
  std::function<bool()> interactive;
  std::function<std::unique_ptr<Service>(Interface&, std::string platform, const Config&)> create;

  bool Detect() const { return detect(); }
  bool Interactive() const { return interactive(); }
  std::string String() const { return name; }
  std::unique_ptr<Service> New(Interface& program, const Config& config) const {
    return create(program, name, config);
  }
};

// The host's init systems in detection order, probed on the real root and the real search path.
std::vector<System> HostSystems();

// Makes the first system of the list that detects the process-wide choice (none when none does).
// Call at process start, before threads run; New makes the choice from HostSystems() itself if
// nobody has.
void ChooseSystem(std::vector<System> systems);
// The chosen system, or nullptr.
const System* ChosenSystem();

// The only way to obtain a Service. Fails with "Config.Name field is required." or
// "No service system detected.".
Result<std::unique_ptr<Service>> New(Interface& program, const Config& config);

// Runs "start", "stop", "restart", "install" or "uninstall" (compared exactly). Failures, the
// unknown action "Unknown action <action>" included, read "Failed to <action> <service>: <cause>".
quorvel::Status Control(Service& service, std::string_view action);

}  // namespace quorvel::service
