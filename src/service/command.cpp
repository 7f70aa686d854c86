#include "service/command.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace quorvel::service {

namespace {

std::string errnoText(int error) { return std::strerror(error); }

std::string exitText(int status) {
  if (WIFSIGNALED(status)) {
    const char* description = sigdescr_np(WTERMSIG(status));
    std::string name = description ? description : fmt::format("signal {}", WTERMSIG(status));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + name;
  }
  return fmt::format("exit status {}", WEXITSTATUS(status));
}

// Closes the descriptor it holds when it goes out of scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::optional<std::string> lookPath(std::string_view name, std::string_view searchPath) {
  if (name.empty()) return std::nullopt;
  size_t start = 0;
  while (start <= searchPath.size()) {
    size_t end = searchPath.find(':', start);
    if (end == std::string_view::npos) end = searchPath.size();
    std::string dir(searchPath.substr(start, end - start));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    struct stat info{};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> lookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return lookPath(name, path ? path : "");
}

CommandResult runCommand(std::string_view name, bool readStdout, const std::vector<std::string>& args) {
  CommandResult result;
  auto failed = [&](std::string_view what, std::string cause) {
    result.code = 0;
    result.output.clear();
    result.error = Error(fmt::format("{} {}: {}", quoted(name), what, cause));
    return result;
  };

  std::string program(name);
  if (name.find('/') == std::string_view::npos) {
    auto found = lookPath(name);
    if (!found) return failed("failed", fmt::format("exec: {}: executable file not found in $PATH", quoted(name)));
    program = *found;
  }

  Descriptor readEnd, writeEnd;
  if (readStdout) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return failed("failed to connect stdout pipe", errnoText(errno));
    readEnd.fd = fds[0];
    writeEnd.fd = fds[1];
  }

  // The child's standard error goes to the null device: it is discarded and can never fill a
  // pipe nobody reads.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (readStdout) {
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing else the caller holds open (sockets, the log) reaches the init system's commands or
  // a daemon they start.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The caller may block SIGTERM and SIGINT while it runs as a service; the child must not
  // inherit that.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  std::string arg0(name);
  argv.push_back(arg0.data());
  std::vector<std::string> copies(args);
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  writeEnd.reset();
  if (spawned != 0) return failed("failed", fmt::format("fork/exec {}: {}", program, errnoText(spawned)));

  std::optional<std::string> readFailure;
  if (readStdout) {
    char buffer[4096];
    while (true) {
      ssize_t n = ::read(readEnd.fd, buffer, sizeof buffer);
      if (n > 0) {
        result.output.append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        readFailure = errnoText(errno);
        break;
      }
    }
    readEnd.reset();
  }

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (readFailure) return failed("failed while attempting to read stdout", *readFailure);
  if (waited < 0) {
    result.error = Error(fmt::format("{} failed: {}", quoted(name), errnoText(errno)));
    return result;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return result;
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.error = Error(exitText(status));
  return result;
}

}  // namespace quorvel::service
