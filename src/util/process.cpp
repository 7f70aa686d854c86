/*
 * Finds executables and runs them as child processes with posix_spawn, collecting output and exit
 * state. RunProgram makes a pipe if output is wanted, spawns through CleanChild, drains the pipe,
 * waits for the end and reaps the child. That order matters: a child blocked on a full pipe would
 * never exit. One deadline covers both reading and waiting, and passing it kills the child.
 * LookPath is separate: RunProgram takes its program path as given and does no search.
 */
#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>

extern char** environ;

namespace quorvel::util {
namespace {

using Clock = std::chrono::steady_clock;

// What the C library searches when PATH is unset (confstr _CS_PATH), with the sbin folders that a
// root service needs.
constexpr std::string_view kStandardSearchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Sole owner of one file descriptor; -1 means none. It cannot be copied, which would close the
// same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes the old descriptor before adopting the new one, so passing the number already held
  // would leave a closed descriptor here.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // The regular-file test is needed because directories usually carry execute permission too. stat
  // follows symbolic links, so a link to a program is accepted.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// posix_spawn's settings for a clean child. Asio ignores SIGPIPE and the service layer blocks
// SIGTERM and SIGINT while it waits for them; a child must start with neither, or iptables and
// the package manager could not be stopped.
class CleanChild {
 public:
  // The child performs these actions in the order added. Closing everything above 2 must come
  // last, since the duplications still need outputFd. dup2 leaves close-on-exec off on the copy,
  // so descriptors 1 and 2 survive the exec while the original pipe ends do not. outputFd is -1
  // when there is no pipe.
  CleanChild(int outputFd, bool captureOutput, ErrorOutput errors) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (captureOutput) {
      posix_spawn_file_actions_adddup2(&actions_, outputFd, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (errors == ErrorOutput::WithOutput && outputFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, outputFd, STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // Whatever lacks close-on-exec all the same (a library's descriptor) stays ours.
    posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);

    posix_spawnattr_init(&attributes_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    // Without these flags posix_spawn ignores both signal sets stored above.
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~CleanChild() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  CleanChild(const CleanChild&) = delete;
  CleanChild& operator=(const CleanChild&) = delete;

  // Returns the error number itself, 0 on success, and does not report through errno. The argument
  // pointers borrow from argv, which must outlive the call.
  int spawn(pid_t& pid, const std::string& program, const std::vector<std::string>& argv) const {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    return ::posix_spawn(&pid, program.c_str(), &actions_, &attributes_, args.data(), environ);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Reads the pipe to its end, keeping at most `limit` bytes. Gives 0, or the errno of a failed
// read, or ETIMEDOUT when `deadline` passed first.
int drain(int fd, std::string& output, std::size_t limit, std::optional<Clock::time_point> deadline) {
  char buffer[4096];
  for (;;) {
    int wait = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left polls for 1 ms instead of counting as expired. The cap of
      // 60,000 ms keeps the value within int; a longer wait simply goes round the loop again.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return ETIMEDOUT;
      wait = static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd readable{fd, POLLIN, 0};
    int ready = ::poll(&readable, 1, wait);
    if (ready < 0 && errno != EINTR) return errno;
    // Zero means this slice of the wait ran out and a negative value means a signal interrupted
    // it; both return to the deadline check.
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    // Keeps only what still fits: with a limit of 100 and 90 bytes held, a read of 50 appends 10.
    // Once full it appends 0 but goes on reading. The inner min keeps the unsigned subtraction
    // from wrapping.
    output.append(buffer, std::min(static_cast<std::size_t>(n), limit - std::min(limit, output.size())));
  }
}

// Waits until the child has ended or `deadline` passed; false on the deadline.
bool endsBefore(pid_t pid, std::optional<Clock::time_point> deadline) {
  if (!deadline) return true;
  // A pidfd becomes readable when the process ends. Polling it does not reap the child, so its
  // exit status stays available to reap().
  Descriptor handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (handle.get() < 0) return true;  // a kernel before 5.3: wait without limit
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd ended{handle.get(), POLLIN, 0};
    int ready = ::poll(&ended, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
  }
}

// Returns the raw wait status, to be read with the W* macros. It must run once per spawned child,
// or the ended child remains as a zombie.
Result<int> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return failErrno(errno, "failed: wait");
  }
  return status;
}

}  // namespace

std::string ProcessSearchPath() {
  const char* path = std::getenv("PATH");
  return path == nullptr ? std::string(kStandardSearchPath) : std::string(path);
}

Result<std::string> LookPath(std::string_view name, std::string_view searchPath) {
  std::string wanted(name);
  if (name.find('/') != std::string_view::npos) {
    if (isExecutableFile(wanted)) return wanted;
    return std::unexpected(Error(fmt::format("exec: \"{}\": not an executable file", name), ENOENT));
  }
  // "<=" lets an empty last element be seen and ends the loop after the final folder. For
  // "/usr/bin:/bin" the pieces are 0 to 8 and 9 to 13; start then becomes 14, past the size of 13.
  // An empty name skips the search.
  for (std::size_t start = 0; !name.empty() && start <= searchPath.size();) {
    std::size_t end = std::min(searchPath.find(':', start), searchPath.size());
    std::string_view folder = searchPath.substr(start, end - start);
    start = end + 1;
    if (!folder.starts_with('/')) continue;
    std::string candidate = fmt::format("{}/{}", folder, name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::unexpected(Error(fmt::format("exec: \"{}\": executable file not found in $PATH", name), ENOENT));
}

Result<ProcessResult> RunProgram(const std::string& program, const std::vector<std::string>& argv,
                                 const RunOptions& options) {
  if (argv.empty()) return std::unexpected(Error("failed: no arguments", EINVAL));
  const bool piped = options.captureOutput || options.errors == ErrorOutput::WithOutput;
  Descriptor readEnd, writeEnd;
  if (piped) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return failErrno(errno, "failed to connect stdout pipe");
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
  }

  pid_t pid = 0;
  int spawned = CleanChild(writeEnd.get(), options.captureOutput, options.errors).spawn(pid, program, argv);
  // The parent must drop its write end before draining, or the pipe would never report end of
  // file.
  writeEnd.reset();
  if (spawned != 0) return failErrno(spawned, "failed: fork/exec {}", program);

  std::optional<Clock::time_point> deadline;
  if (options.timeout.count() > 0) deadline = Clock::now() + options.timeout;
  ProcessResult result;
  // End of file comes when the last holder of the write end closes it, which may be a process the
  // child started and not the child itself.
  int readFailure = piped ? drain(readEnd.get(), result.output, options.outputLimit, deadline) : 0;
  // After a timeout in drain, endsBefore is not called. The child has not been reaped yet, so its
  // pid cannot have been reused when the kill is sent.
  if (readFailure == ETIMEDOUT || !endsBefore(pid, deadline)) {
    ::kill(pid, SIGKILL);
    (void)reap(pid);
    return failErrno(ETIMEDOUT, "failed: no end after {} ms", options.timeout.count());
  }
  auto status = reap(pid);
  if (!status) return fail(status.error());
  if (readFailure != 0) return failErrno(readFailure, "failed while attempting to read stdout");
  // waitpid was called without options for stopped children, so a status that is not an exit means
  // death by signal.
  if (WIFEXITED(*status)) {
    result.exitStatus = WEXITSTATUS(*status);
  } else {
    result.signal = WTERMSIG(*status);
  }
  return result;
}

std::string ProcessResult::failureText() const {
  if (signal == 0) return fmt::format("exit status {}", exitStatus);
  // Gives null for a number without a description, and the number is then shown. Signal 15 is
  // "Terminated", printed as "signal: terminated".
  const char* description = sigdescr_np(signal);
  std::string name = description ? description : fmt::format("signal {}", signal);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "signal: " + name;
}

}  // namespace quorvel::util
