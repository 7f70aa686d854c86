#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "util/process.hpp"

namespace quorvel::util {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string run(const std::vector<std::string>& argv, RunOptions options = {}) {
  auto ran = RunProgram(argv[0], argv, options);
  EXPECT_TRUE(ran) << ran.error().message;
  return ran ? ran->output : "";
}

// What a service-run process hands its children unless the runner cleans up: SIGTERM and SIGINT
// blocked (the service layer waits for them), SIGPIPE ignored (as Asio sets it) and a descriptor
// without close-on-exec (as Asio opens its sockets).
TEST(RunProgram, TheChildStartsCleanWithOnlyStandardDescriptorsAndNoSignalHeldBack) {
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
  int inherited = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inherited, 0);

  std::string fds = run({"/bin/ls", "/proc/self/fd"});
  std::string status = run({"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});

  ::close(inherited);
  std::signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(fds, "0\n1\n2\n3\n");  // 3 is the folder ls itself reads
  // The C library's own signals (32 and 33, for threads) are its business, in the child as here.
  unsigned long long blockedMask = 0, ignoredMask = 0;
  ASSERT_EQ(std::sscanf(status.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blockedMask, &ignoredMask), 2) << status;
  EXPECT_EQ(blockedMask, 0u);
  EXPECT_EQ(ignoredMask & ~(3ull << 31), 0u) << status;
}

TEST(RunProgram, OutputIsCapturedWithinItsBoundAndExitAndSignalAreReported) {
  auto ran = RunProgram("/bin/sh", {"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->output, "out\n");  // standard error is discarded by default
  EXPECT_FALSE(ran->succeeded());
  EXPECT_EQ(ran->failureText(), "exit status 3");

  EXPECT_EQ(run({"/bin/sh", "-c", "echo out; echo err >&2"}, {.errors = ErrorOutput::WithOutput}), "out\nerr\n");
  EXPECT_EQ(run({"/bin/sh", "-c", "echo printed"}, {.captureOutput = false}), "");
  // Far more than the bound, all of it read so that the child never blocks on the pipe.
  EXPECT_EQ(run({"/bin/sh", "-c", "head -c 3000000 /dev/zero; echo"}, {.outputLimit = 10}), std::string(10, '\0'));

  auto killed = RunProgram("/bin/sh", {"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->failureText(), "signal: terminated");
}

TEST(RunProgram, AChildPastItsTimeLimitIsKilled) {
  auto ran = RunProgram("/bin/sleep", {"sleep", "600"}, {.timeout = std::chrono::milliseconds(100)});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, ETIMEDOUT);
  auto silent = RunProgram("/bin/sleep", {"sleep", "600"}, {.captureOutput = false, .timeout = std::chrono::milliseconds(100)});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().code, ETIMEDOUT);
}

TEST(RunProgram, AFailureToStartKeepsItsErrno) {
  auto ran = RunProgram("/nonexistent/program", {"program"});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, ENOENT);
  EXPECT_EQ(ran.error().message, "failed: fork/exec /nonexistent/program: no such file or directory");
}

TEST(LookPath, SearchesAbsoluteFoldersOnlyAndExecutableFilesOnly) {
  fs::path dir = fs::path(::testing::TempDir()) / ("lookpath_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  for (const char* sub : {"a", "b", "c", "c/tool-folder"}) fs::create_directories(dir / sub);
  auto write = [&](const fs::path& path, fs::perms mode) {
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, mode);
  };
  write(dir / "a/tool", fs::perms::owner_read);
  write(dir / "c/tool", fs::perms::owner_all);
  write(dir / "c/here", fs::perms::owner_all);

  EXPECT_EQ(LookPath("tool", (dir / "a").string() + ":" + (dir / "b").string() + ":" + (dir / "c").string()),
            (dir / "c/tool").string());
  EXPECT_FALSE(LookPath("tool-folder", (dir / "c").string()));
  EXPECT_EQ(LookPath((dir / "c/tool").string(), ""), (dir / "c/tool").string());

  // From inside the folder, neither an empty element nor "." nor a relative one finds it.
  auto previous = fs::current_path();
  fs::current_path(dir / "c");
  for (const char* searchPath : {"", ":", ".", "/nonexistent::/also-not", "c", "./"}) {
    auto found = LookPath("here", searchPath);
    ASSERT_FALSE(found) << searchPath << " found " << *found;
    EXPECT_EQ(found.error().code, ENOENT);
    EXPECT_EQ(found.error().message, "exec: \"here\": executable file not found in $PATH");
  }
  fs::current_path(previous);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvel::util
