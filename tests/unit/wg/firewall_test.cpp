#include <sys/stat.h>

#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "wg/forwarding.hpp"
#include "wg/iptables.hpp"
#include "wg/program_runner.hpp"

namespace quorvel::wg {
namespace {

using testing::TempDir;

// Stand-ins for iptables and the package managers on a search path of their own: each appends
// its name and arguments (one per line, "|" between) to calls.log and exits as its body says.
class FakePrograms {
 public:
  std::string searchPath() const { return dir_.file("bin"); }
  std::string log() const { return TempDir::read(dir_.file("calls.log")); }

  void add(const std::string& name, const std::string& body = "exit 0") {
    std::string path = dir_.write("bin/" + name,
                                  "#!/bin/sh\n"
                                  "{ printf '%s' \"" + name + "\"; for a in \"$@\"; do printf '|%s' \"$a\"; done; echo; } >> " +
                                      dir_.file("calls.log") + "\n" + body + "\n");
    chmod(path.c_str(), 0755);
  }

 private:
  TempDir dir_;
};

TEST(Forwarding, WritesOnlyWhenTheFirstCharacterDiffers) {
  struct Case {
    std::string before;
    bool on;
    bool wrote;
    std::string after;
  } cases[] = {
      {"1\n", true, false, "1\n"}, {"", true, true, "1"},    {"0\n", true, true, "1"},
      {"1\n", false, true, "0"},   {"0\n", false, false, "0\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.write("ip_forward", c.before);
    auto wrote = setIPForwarding(path, c.on);
    ASSERT_TRUE(wrote) << wrote.error().message;
    EXPECT_EQ(*wrote, c.wrote) << c.before;
    EXPECT_EQ(TempDir::read(path), c.after);
  }
  auto missing = setIPForwarding(dir.file("missing"), true);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, ::testing::HasSubstr("no such file or directory"));
}

TEST(FirewallRules, SixRulesForTheDefaultConfiguration) {
  auto rules = firewallRules({"quorvel", "eth0", "198.18.0.0/15", 50120, 50121, "50122"});
  std::vector<std::string> lines;
  for (const auto& r : rules) {
    std::string line = r.table + " " + r.chain;
    for (const auto& a : r.args) line += " " + a;
    lines.push_back(line);
  }
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         "filter FORWARD -i quorvel -j ACCEPT", "filter FORWARD -o quorvel -j ACCEPT",
                         "nat POSTROUTING -s 198.18.0.0/15 -o eth0 -j MASQUERADE",
                         "filter INPUT -p udp --dport 50120 -j ACCEPT",
                         "filter INPUT -p tcp --dport 50121 -j ACCEPT",
                         "filter INPUT -p tcp --dport 50122 -j ACCEPT"));
}

TEST(Iptables, InsertAndDeleteRunTheCommandWithoutAShell) {
  FakePrograms programs;
  programs.add("iptables", "case \"$*\" in *'--dport  -j'*) echo 'invalid port/service' >&2; exit 2;; esac");
  auto handle = Iptables::New(programs.searchPath());
  ASSERT_TRUE(handle) << handle.error().message;
  // A value with shell syntax reaches iptables as one argument, untouched.
  FirewallRule odd{"nat", "POSTROUTING", {"-s", "10.0.0.0/8", "-o", "eth0; touch x", "-j", "MASQUERADE"}};
  EXPECT_TRUE(handle->Insert(odd, 1));
  EXPECT_TRUE(handle->Delete(odd));
  EXPECT_EQ(programs.log(),
            "iptables|--version\n"
            "iptables|-t|nat|-I|POSTROUTING|1|-s|10.0.0.0/8|-o|eth0; touch x|-j|MASQUERADE|--wait\n"
            "iptables|-t|nat|-D|POSTROUTING|-s|10.0.0.0/8|-o|eth0; touch x|-j|MASQUERADE|--wait\n");

  auto refused = handle->Insert({"filter", "INPUT", {"-p", "tcp", "--dport", "", "-j", "ACCEPT"}}, 1);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, ::testing::HasSubstr("exit status 2: invalid port/service"));
}

TEST(Iptables, HandleNeedsTheCommand) {
  FakePrograms programs;
  EXPECT_FALSE(Iptables::New(programs.searchPath()));
}

TEST(IptablesPresence, PresentCommandRunsNothing) {
  FakePrograms programs;
  programs.add("iptables");
  programs.add("apt");
  std::ostringstream out;
  EXPECT_TRUE(ensureIptables(programs.searchPath(), out));
  EXPECT_EQ(programs.log(), "");
  EXPECT_EQ(out.str(), "");
}

TEST(IptablesPresence, InstallsWithYumBeforeApt) {
  FakePrograms programs;
  programs.add("yum");
  programs.add("apt");
  std::ostringstream out;
  EXPECT_TRUE(ensureIptables(programs.searchPath(), out));
  EXPECT_EQ(programs.log(), "yum|install|-y|iptables\n");
}

TEST(IptablesPresence, FailedInstallShowsItsOutput) {
  FakePrograms programs;
  programs.add("apt", "echo 'E: Unable to locate package'; echo 'more' >&2; exit 100");
  std::ostringstream out;
  auto result = ensureIptables(programs.searchPath(), out);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "exit status 100");
  EXPECT_EQ(out.str(), "Failed to install iptables: E: Unable to locate package\nmore\n\n");
}

TEST(IptablesPresence, NoPackageManager) {
  FakePrograms programs;
  std::ostringstream out;
  auto result = ensureIptables(programs.searchPath(), out);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "exec: \"apt\": executable file not found in $PATH");
  EXPECT_EQ(out.str(), "Please install iptables first\n");
}

TEST(ProgramRunner, LookPathSkipsFoldersAndNonExecutables) {
  TempDir dir;
  dir.write("a/tool", "not executable");
  std::filesystem::create_directories(dir.file("b/tool"));
  std::string exe = dir.write("c/tool", "#!/bin/sh\n");
  chmod(exe.c_str(), 0755);
  EXPECT_EQ(lookPath("tool", dir.file("a") + ":" + dir.file("b") + ":" + dir.file("c")), exe);
  EXPECT_FALSE(lookPath("tool", dir.file("a")));
}

}  // namespace
}  // namespace quorvel::wg
