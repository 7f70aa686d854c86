/*
 * Runs small programs such as sh, printf and ls through runCommand and checks what comes back in
 * the CommandResult: the exit code, the captured standard output and an optional error. A non-zero
 * exit and a program that could not be run both set the error, and exitError() tells the two
 * apart. The second argument decides whether the output is captured.
 */
#include "service/command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace quorvel::service {
namespace {

TEST(RunCommand, CapturesOutputAndReportsTheExitStatus) {
  CommandResult ok = runCommand("sh", true, {"-c", "echo out; echo err >&2"});
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.output, "out\n");  // standard error never reaches the output
  EXPECT_FALSE(ok.error);

  CommandResult three = runCommand("sh", true, {"-c", "printf 'Stopped'; exit 3"});
  EXPECT_EQ(three.code, 3);
  EXPECT_EQ(three.output, "Stopped");
  ASSERT_TRUE(three.error);
  EXPECT_EQ(three.error->message, "exit status 3");
  EXPECT_TRUE(three.exitError());

  CommandResult quiet = runCommand("sh", false, {"-c", "echo printed"});
  EXPECT_EQ(quiet.output, "");
  EXPECT_FALSE(quiet.error);
}

TEST(RunCommand, ArgumentsReachTheProgramUntouchedByAnyShell) {
  // printf repeats its format for each remaining argument, so the bars show where one argument
  // ended: splitting "a b" would add a bar, and a shell would replace $(id) and *.
  CommandResult echoed = runCommand("printf", true, {"%s|", "a b", "$(id)", "'q'", "\"", "*"});
  EXPECT_EQ(echoed.output, "a b|$(id)|'q'|\"|*|");
}

TEST(RunCommand, ASignalGivesCodeMinusOne) {
  // $$ is the shell's own process id, so sh ends by the signal and has no exit status to report.
  CommandResult killed = runCommand("sh", true, {"-c", "kill -TERM $$"});
  EXPECT_EQ(killed.code, -1);
  ASSERT_TRUE(killed.error);
  EXPECT_EQ(killed.error->message, "signal: terminated");
}

TEST(RunCommand, AMissingProgramIsAFailureToRun) {
  CommandResult missing = runCommand("quorvel-no-such-command", true, {});
  // A program that did not run still leaves code at 0, so only error shows the failure.
  EXPECT_EQ(missing.code, 0);
  EXPECT_EQ(missing.output, "");
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(missing.error->message.starts_with("\"quorvel-no-such-command\" failed: ")) << missing.error->message;
  EXPECT_FALSE(missing.exitError());

  CommandResult absolute = runCommand("/nonexistent/cmd", false, {});
  ASSERT_TRUE(absolute.error);
  EXPECT_TRUE(absolute.error->message.starts_with("\"/nonexistent/cmd\" failed: ")) << absolute.error->message;
}

TEST(RunCommand, TheChildInheritsNoOtherDescriptor) {
  int fd = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(fd, 0);
  CommandResult listed = runCommand("ls", true, {"/proc/self/fd"});
  ::close(fd);
  EXPECT_EQ(listed.output, "0\n1\n2\n3\n");  // 3 is the folder ls itself reads
}

TEST(RunCommand, MuchStandardErrorNeverBlocksTheChild) {
  // A million bytes are more than a pipe normally holds: if standard error went to a pipe that
  // nobody drained, head would block and "done" would not be printed.
  CommandResult noisy = runCommand("sh", true, {"-c", "head -c 1000000 /dev/zero >&2; echo done"});
  EXPECT_EQ(noisy.output, "done\n");
  EXPECT_FALSE(noisy.error);
}

TEST(Quoted, EscapesLikeGo) { EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\""); }

}  // namespace
}  // namespace quorvel::service
