/*
 * Holds what service backends share: running the program until it is told to end, filling
 * templates, creating and removing files, and checking values meant for an init script. Run ties
 * the lifecycle together as Start, wait, Stop. For an init file, templateData gathers the values,
 * render puts them into the built-in or a custom template, and writeNewFile stores text without
 * replacing an existing file. Failures travel back as Status or Result values.
 */
#include "service/backend.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "service/host.hpp"
#include "service/loggers.hpp"

namespace quorvel::service {

namespace {

// The error number is passed in because cleanup calls, such as those in writeNewFile, may change
// errno before the message is made.
std::unexpected<Error> systemError(std::string_view operation, const std::string& path, int error) {
  return fail("{} {}: {}", operation, path, std::strerror(error));
}

// A chosen system's answer comes first; without one, a detection that fails counts as not
// interactive.
bool interactive() {
  if (const System* chosen = ChosenSystem()) return chosen->Interactive();
  return isInteractive().value_or(false);
}

}  // namespace

// ---- shared operations ---------------------------------------------------------------------

std::string Backend::String() const {
  return config_.DisplayName.empty() ? config_.Name : config_.DisplayName;
}

Result<std::shared_ptr<Logger>> Backend::Logger(ErrorSink errs) {
  // The console logger takes no error sink, so errs goes unused in an interactive run.
  if (interactive()) return consoleLogger();
  return SystemLogger(std::move(errs));
}

Result<std::shared_ptr<Logger>> Backend::SystemLogger(ErrorSink errs) {
  return newSysLogger(config_.Name, std::move(errs));
}

// A RunWait function in the options replaces the wait for SIGTERM or SIGINT, and then the signal
// mask is left alone.
quorvel::Status Backend::Run() {
  std::function<void()> wait = config_.Option.function(option::RunWait, nullptr);
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGTERM);
  sigaddset(&termination, SIGINT);
  if (!wait) {
    // Blocked before Start so that every thread the program starts inherits the mask and the
    // signal can only be taken by the wait below. The mask stays: the process is ending.
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);
  }
  // Start has to return for the wait to begin, so a program must do its lasting work elsewhere,
  // such as on its own threads. When Start fails, Stop is not called.
  if (auto started = program_.Start(*this); !started) return started;
  if (wait) {
    wait();
  } else {
    int signal = 0;
    // sigwait returns an error number instead of setting errno; any non-zero result means no
    // signal was taken, so it waits again.
    while (sigwait(&termination, &signal) != 0) {
    }
  }
  return program_.Stop(*this);
}

// Serves where a program is required but nothing should run. The one static object has no state,
// so callers can share it and the reference stays valid.
Interface& inertProgram() {
  struct Inert : Interface {
    quorvel::Status Start(Service&) override { return {}; }
    quorvel::Status Stop(Service&) override { return {}; }
  };
  static Inert program;
  return program;
}

// ---- templates -----------------------------------------------------------------------------

std::string cmd(std::string_view text) {
  // For example, a"b becomes "a\"b", and empty text becomes a pair of quotes.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Keeps a value with spaces in one piece without quotes: /opt/my app becomes /opt/my\x20app.
std::string cmdEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ') {
      out += "\\x20";
    } else {
      out += c;
    }
  }
  return out;
}

const TemplateFunctions& templateFunctions() {
  static const TemplateFunctions functions{
      {"cmd", [](const std::string& text) { return cmd(text); }},
      {"cmdEscape", [](const std::string& text) { return cmdEscape(text); }},
  };
  return functions;
}

// Templates refer to values by these keys, so renaming one also affects custom templates that use
// it.
TemplateData templateData(const Config& config, const std::string& path) {
  return TemplateData{
      {"Name", config.Name},
      {"DisplayName", config.DisplayName},
      {"Description", config.Description},
      {"UserName", config.UserName},
      {"Arguments", config.Arguments},
      {"Executable", config.Executable},
      {"Dependencies", config.Dependencies},
      {"WorkingDirectory", config.WorkingDirectory},
      {"ChRoot", config.ChRoot},
      {"EnvVars", config.EnvVars},
      {"Path", path},
  };
}

Result<std::string> render(const Config& config, std::string_view key, std::string_view builtin,
                           const TemplateData& data) {
  std::string custom = config.Option.string(key, "");
  // An unset or empty option falls back to the built-in text. custom is a named local because
  // Parse receives a view into it.
  auto parsed = Template::Parse(custom.empty() ? builtin : std::string_view(custom), templateFunctions());
  if (!parsed) return std::unexpected(parsed.error());
  return parsed->Execute(data);
}

// ---- files ---------------------------------------------------------------------------------

quorvel::Status checkAbsent(const std::string& path) {
  // Any failure of stat counts as absent, so this is only an early answer; O_EXCL in writeNewFile
  // settles the matter when the file is created.
  struct stat info{};
  if (::stat(path.c_str(), &info) == 0) return fail("Init already exists: {}", path);
  return {};
}

quorvel::Status writeNewFile(const std::string& path, const std::string& text, mode_t mode) {
  // O_EXCL makes the test and the creation one step. The umask may clear bits of mode here, while
  // changeMode sets them exactly.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return fail("Init already exists: {}", path);
    return systemError("open", path, errno);
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is repeated, and a partial one goes on from done: after 40 of 100 bytes
    // the next call offers the last 60.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before close and unlink can overwrite errno. A write of zero bytes sets no errno, so
      // it is reported as a full disk.
      int error = n < 0 ? errno : ENOSPC;
      ::close(fd);
      // A half-written unit would block every later install: take it away again.
      ::unlink(path.c_str());
      return systemError("write", path, error);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return systemError("close", path, errno);
  return {};
}

quorvel::Status changeMode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return systemError("chmod", path, errno);
  return {};
}

quorvel::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return systemError("remove", path, errno);
  return {};
}

// Fails when link already exists. The target is not looked at, so it may be missing.
quorvel::Status symlinkTo(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return fail("symlink {} {}: {}", target, link, std::strerror(errno));
  }
  return {};
}

// ---- commands ------------------------------------------------------------------------------

quorvel::Status commandStatus(const CommandResult& result) {
  if (result.error) return std::unexpected(*result.error);
  return {};
}

quorvel::Status runQuiet(std::string_view name, const std::vector<std::string>& args) {
  return commandStatus(runCommand(name, false, args));
}

void sleepMilliseconds(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// ---- values written into shell code --------------------------------------------------------

quorvel::Status checkOneLine(std::string_view what, std::string_view value) {
  // A line break would end the value's line in the init file and start another. The cast lets
  // bytes from 0x80 up, as in UTF-8 text, pass.
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("{} {} holds a control character and cannot go into the init file", what, cmd(value));
    }
  }
  return {};
}

// For values written without quotes, so only listed characters pass: /usr/bin/app-1 does, "my app"
// fails at its space. An empty value passes.
quorvel::Status checkShellWord(std::string_view what, std::string_view value) {
  static constexpr std::string_view allowed = "_@%+=:,./-";
  for (char c : value) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && allowed.find(c) == std::string_view::npos) {
      return fail("{} {} holds {:?}, which the init script's shell would read as code or split",
                  what, cmd(value), std::string(1, c));
    }
  }
  return {};
}

// For values written between double quotes, where a space is harmless but these four characters
// still end the string, expand or escape. "my app" passes here, "$HOME" does not.
quorvel::Status checkShellQuoted(std::string_view what, std::string_view value) {
  if (auto line = checkOneLine(what, value); !line) return line;
  static constexpr std::string_view special = "\"$`\\";
  for (char c : value) {
    if (special.find(c) != std::string_view::npos) {
      return fail("{} {} holds {:?}, which the init script's shell would read as code",
                  what, cmd(value), std::string(1, c));
    }
  }
  return {};
}

}  // namespace quorvel::service
