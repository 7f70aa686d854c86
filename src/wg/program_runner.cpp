/*
 * Finds a program and runs it to its end, collecting standard output and standard error as one
 * text. runProgram does no search and takes argv[0] as a path, so a bare name goes through
 * lookPath first. A program that ran and failed is still a result, with its exit status or signal.
 */
#include "wg/program_runner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "wg/errno_text.hpp"

extern char** environ;

namespace quorvel::wg {
namespace {

// Directories commonly carry execute permission too, so the test for a regular file keeps them
// out.
bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Closes the descriptors it owns on every path out of runProgram.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

std::string processSearchPath() {
  const char* path = std::getenv("PATH");
  return path == nullptr ? std::string() : std::string(path);
}

Result<std::string> lookPath(const std::string& name, const std::string& searchPath) {
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return fail("exec: \"{}\": not an executable file", name);
  }
  for (size_t start = 0;;) {
    size_t end = searchPath.find(':', start);
    // An empty entry stands for the current directory: "/usr/bin::/bin" gives "/usr/bin", "." and
    // "/bin" in turn.
    std::string folder = searchPath.substr(start, end == std::string::npos ? end : end - start);
    std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fail("exec: \"{}\": executable file not found in $PATH", name);
}

Result<ProgramOutput> runProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no program to run");
  int pipeFds[2];
  // O_CLOEXEC closes both pipe ends in the child on exec; the copies made by dup2 do not inherit
  // the flag and stay open.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return fail("pipe: {}", errnoText(errno));
  Fd readEnd{pipeFds[0]};
  Fd writeEnd{pipeFds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDERR_FILENO);

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (spawned != 0) return fail("fork/exec {}: {}", argv[0], errnoText(spawned));
  // While this process holds a write end, read never reports the end of the output. The -1 keeps
  // ~Fd from closing the same number twice.
  close(writeEnd.fd);
  writeEnd.fd = -1;

  ProgramOutput result;
  char buffer[4096];
  while (true) {
    // Output is drained before waitpid, since a child blocked on a full pipe would never exit.
    ssize_t n = read(readEnd.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("wait {}: {}", argv[0], errnoText(errno));
  }
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else {
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::string ProgramOutput::failureText() const {
  if (signal != 0) return "signal: " + std::to_string(signal);
  return "exit status " + std::to_string(exitStatus);
}

}  // namespace quorvel::wg
