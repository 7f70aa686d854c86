/*
 * Checks how the host is prepared for forwarding: the /proc switches, the list of firewall rules,
 * the iptables commands that put them in place, and the installing of iptables when it is absent.
 * The switch tests work on scratch files. The iptables tests run real child processes, but on a
 * search path holding just the scripts a test adds through FakePrograms, so the host's own
 * firewall and packages stay untouched; what was run is then read back from the log.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "wg/forwarding.hpp"
#include "wg/iptables.hpp"
#include "util/process.hpp"

namespace quorvel::wg {
namespace {

using testing::TempDir;

// Stand-ins for iptables and the package managers on a search path of their own: each appends
// its name and arguments (one per line, "|" between) to calls.log and exits as its body says.
class FakePrograms {
 public:
  std::string searchPath() const { return dir_.file("bin"); }
  std::string log() const { return TempDir::read(dir_.file("calls.log")); }

  // The log line is written before body runs, so a program that fails is logged too. Running apt
  // with install, -y and iptables gives "apt|install|-y|iptables". The body is pasted in as shell
  // text, and a body without an exit ends with the status of its last command.
  void add(const std::string& name, const std::string& body = "exit 0") {
    std::string path = dir_.write("bin/" + name,
                                  "#!/bin/sh\n"
                                  "{ printf '%s' \"" + name + "\"; for a in \"$@\"; do printf '|%s' \"$a\"; done; echo; } >> " +
                                      dir_.file("calls.log") + "\n" + body + "\n");
    // The search looks for an executable, so the script needs its execute bit.
    chmod(path.c_str(), 0755);
  }

 private:
  TempDir dir_;
};

// A file that already starts with the wanted digit keeps its newline, which shows it was not
// rewritten; a write leaves the bare digit. An empty file has no first character and counts as
// different.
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
  // The error text is that of the failed file access, and the switch is not taken as off.
  auto missing = setIPForwarding(dir.file("missing"), true);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, ::testing::HasSubstr("no such file or directory"));
}

// accept_ra goes from 1 to 2 while the host forwards and back from 2 to 1 after; other values
// are the administrator's and stay.
TEST(Forwarding, AFlagChangesOnlyFromTheValueNamed) {
  struct Case {
    std::string before;
    char wanted, from;
    std::string after;
  } cases[] = {
      {"1\n", '2', '1', "2"}, {"0\n", '2', '1', "0\n"}, {"2\n", '2', '1', "2\n"},
      {"2", '1', '2', "1"},    {"0\n", '1', '2', "0\n"}, {"", '2', '1', ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.write("accept_ra", c.before);
    auto wrote = setSysctlFlag(path, c.wanted, c.from);
    ASSERT_TRUE(wrote) << wrote.error().message;
    // The expected return value follows from the texts: each case that is written ends up
    // different from what it was, so equal texts mean no write.
    EXPECT_EQ(*wrote, c.after != c.before) << c.before;
    EXPECT_EQ(TempDir::read(path), c.after) << c.before;
  }
  EXPECT_FALSE(setSysctlFlag(dir.file("missing"), '2', '1'));
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing"))) << "a missing switch is not created";
}

TEST(Forwarding, AcceptRaPathTakesOnlyInterfaceNames) {
  EXPECT_EQ(ipv6ForwardingPath("/proc/sys/net/ipv6/conf"), "/proc/sys/net/ipv6/conf/all/forwarding");
  EXPECT_EQ(*acceptRaPath("/conf", "eth0"), "/conf/eth0/accept_ra");
  // The name becomes part of a path, so dots alone and slashes must not get through. The last name
  // has 16 characters, one more than Linux allows for an interface.
  for (std::string device : {"", "..", ".", "../../../etc", "a/b", "eth0:1", "a b", "sixteen-letters!"}) {
    auto refused = acceptRaPath("/conf", device);
    ASSERT_FALSE(refused) << device;
    EXPECT_EQ(refused.error().message, "invalid interface name \"" + device + "\"");
  }
}

TEST(FirewallRules, SixRulesForTheDefaultConfiguration) {
  // The first port is opened for udp and the other two for tcp. The order of the list matters to
  // callers: the masquerade rule is third, and a test further down picks it as rules[2].
  auto rules = firewallRules({"quorvel", "eth0", "198.18.0.0/15", 50120, 50121, "50122"});
  std::vector<std::string> lines;
  for (const auto& r : rules) {
    std::string line = r.table + " " + r.chain;
    for (const auto& a : r.matches) line += " " + a;
    lines.push_back(line + " -j " + r.target);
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
  programs.add("iptables", "case \"$*\" in *'--dport  -m'*) echo 'invalid port/service' >&2; exit 2;; esac");
  auto handle = Iptables::New(programs.searchPath());
  ASSERT_TRUE(handle) << handle.error().message;
  // A value with shell syntax reaches iptables as one argument, untouched.
  FirewallRule odd{"nat", "POSTROUTING", {"-s", "10.0.0.0/8", "-o", "eth0; touch x"}, "MASQUERADE"};
  EXPECT_TRUE(handle->Insert(odd, 1));
  EXPECT_TRUE(handle->Delete(odd));
  // A device that reads as the target option stays a match; the target keeps its place.
  EXPECT_TRUE(handle->Insert({"nat", "POSTROUTING", {"-s", "10.0.0.0/8", "-o", "-j"}, "MASQUERADE"}, 1));
  // The --version line comes from New, which tries the command once. Insert carries the position 1
  // after the chain and Delete has none; otherwise both build the same arguments, with the comment
  // match after the rule's own matches and before -j. The wait option comes last.
  EXPECT_EQ(programs.log(),
            "iptables|--version\n"
            "iptables|-t|nat|-I|POSTROUTING|1|-s|10.0.0.0/8|-o|eth0; touch x|-m|comment|--comment|quorvel|-j|MASQUERADE|--wait|5\n"
            "iptables|-t|nat|-D|POSTROUTING|-s|10.0.0.0/8|-o|eth0; touch x|-m|comment|--comment|quorvel|-j|MASQUERADE|--wait|5\n"
            "iptables|-t|nat|-I|POSTROUTING|1|-s|10.0.0.0/8|-o|-j|-m|comment|--comment|quorvel|-j|MASQUERADE|--wait|5\n");

  auto refused = handle->Insert({"filter", "INPUT", {"-p", "tcp", "--dport", ""}, "ACCEPT"}, 1);
  ASSERT_FALSE(refused);
  // The message joins the exit status with what the command wrote to stderr.
  EXPECT_THAT(refused.error().message, ::testing::HasSubstr("exit status 2: invalid port/service"));
}

// A stand-in iptables that keeps its rules in a file, one "table chain arguments" line each, first
// line first, and answers -I, -C and -D as iptables does.
constexpr const char* kStatefulIptables = R"sh(rules=$(dirname "$0")/../rules
touch "$rules"
[ "$1" = --version ] && exit 0
table=$2 op=$3 chain=$4; shift 4
[ "$op" = -I ] && shift
rule="$table $chain $(echo "$@" | sed 's/ --wait 5$//')"
case $op in
  -I) { echo "$rule"; cat "$rules"; } > "$rules.new"; mv "$rules.new" "$rules";;
  -C) grep -qxF -- "$rule" "$rules" || exit 1;;
  -D) n=$(grep -nxF -- "$rule" "$rules" | head -1 | cut -d: -f1); [ -n "$n" ] || exit 1
      sed -i "${n}d" "$rules";;
esac)sh";

TEST(Iptables, OurRulesAreTellableFromAnAdministratorsByTheirComment) {
  FakePrograms programs;
  // The script drops the position and the trailing --wait 5 before it stores or looks up a rule,
  // so the texts of -I, -C and -D can be compared. It matches whole lines, and -D takes out the
  // first match only.
  programs.add("iptables", kStatefulIptables);
  // The script finds the file relative to its own place, one level above bin; this path has to
  // lead to the same file.
  const std::string rulesFile = programs.searchPath() + "/../rules";
  auto handle = Iptables::New(programs.searchPath());
  ASSERT_TRUE(handle);
  FirewallRule rule{"filter", "INPUT", {"-p", "tcp", "--dport", "50121"}, "ACCEPT"};
  const std::string ours = "filter INPUT -p tcp --dport 50121 -m comment --comment quorvel -j ACCEPT";
  const std::string administrators = "filter INPUT -p tcp --dport 50121 -j ACCEPT";
  std::ofstream(rulesFile) << administrators << "\n";

  // The administrator's rule has the same matches and target but no comment, so it does not count
  // as ours.
  EXPECT_EQ(handle->Contains(rule), false);
  ASSERT_TRUE(handle->Insert(rule, 1));
  ASSERT_TRUE(handle->Insert(rule, 1));  // as a crashed run of an older version would have
  EXPECT_EQ(handle->Contains(rule), true);
  EXPECT_EQ(TempDir::read(rulesFile), ours + "\n" + ours + "\n" + administrators + "\n");

  // The result is the number of copies removed. Both of ours go, and the administrator's line,
  // which differs by the comment alone, stays.
  EXPECT_EQ(handle->DeleteAll(rule), 2);
  EXPECT_EQ(handle->Contains(rule), false);
  EXPECT_EQ(TempDir::read(rulesFile), administrators + "\n");
  // Nothing left to delete is a count of 0 and no error.
  EXPECT_EQ(handle->DeleteAll(rule), 0);
}

TEST(Iptables, ContainsTellsAFailureFromAnAbsentRule) {
  FakePrograms programs;
  programs.add("iptables", "[ \"$1\" = --version ] || { echo 'Another app is currently holding the xtables lock' >&2; exit 4; }");
  auto handle = Iptables::New(programs.searchPath());
  ASSERT_TRUE(handle);
  auto checked = handle->Contains({"filter", "INPUT", {}, "ACCEPT"});
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error().message, ::testing::HasSubstr("exit status 4: Another app"));
}

TEST(Iptables, HandleNeedsTheCommand) {
  FakePrograms programs;
  // No program was added, so the lookup finds nothing to run.
  EXPECT_FALSE(Iptables::New(programs.searchPath()));
}

TEST(IptablesPresence, PresentCommandRunsNothing) {
  FakePrograms programs;
  programs.add("iptables");
  programs.add("apt");
  std::ostringstream out;
  EXPECT_TRUE(ensureIptables(programs.searchPath(), out));
  // An empty log means that finding the command was enough: it was not even run for its version.
  EXPECT_EQ(programs.log(), "");
  EXPECT_EQ(out.str(), "");
}

// ip6tables comes with the iptables package: a host without it gets that package.
TEST(IptablesPresence, Ip6tablesIsFoundOrInstalledLikeIptables) {
  FakePrograms programs;
  programs.add("iptables");
  programs.add("apt");
  std::ostringstream out;
  EXPECT_TRUE(ensureIptables(programs.searchPath(), out, kIp6tables));
  EXPECT_EQ(programs.log(), "apt|install|-y|iptables\n");

  programs.add("ip6tables");
  auto handle = Iptables::New(programs.searchPath(), kIp6tables);
  ASSERT_TRUE(handle) << handle.error().message;
  auto rules = firewallRules({"quorvel", "eth0", "fd00:1::/64", 50120, 50121, "50122"});
  // rules[2] is the masquerade rule; its IPv6 network goes to ip6tables in the same arguments as
  // an IPv4 one.
  EXPECT_TRUE(handle->Insert(rules[2], 1));
  EXPECT_THAT(programs.log(), ::testing::EndsWith(
                                  "ip6tables|--version\n"
                                  "ip6tables|-t|nat|-I|POSTROUTING|1|-s|fd00:1::/64|-o|eth0|-m|comment|--comment|quorvel|-j|"
                                  "MASQUERADE|--wait|5\n"));
}

TEST(IptablesPresence, InstallsWithYumBeforeApt) {
  FakePrograms programs;
  programs.add("yum");
  programs.add("apt");
  std::ostringstream out;
  EXPECT_TRUE(ensureIptables(programs.searchPath(), out));
  // Both managers are present and only yum was run.
  EXPECT_EQ(programs.log(), "yum|install|-y|iptables\n");
}

TEST(IptablesPresence, FailedInstallShowsItsOutput) {
  FakePrograms programs;
  programs.add("apt", "echo 'E: Unable to locate package'; echo 'more' >&2; exit 100");
  std::ostringstream out;
  auto result = ensureIptables(programs.searchPath(), out);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "exit status 100");
  // The error holds just the exit status; the installer's output goes to the stream, stdout and
  // stderr together, with one more newline after it.
  EXPECT_EQ(out.str(), "Failed to install iptables: E: Unable to locate package\nmore\n\n");
}

TEST(IptablesPresence, NoPackageManager) {
  FakePrograms programs;
  std::ostringstream out;
  auto result = ensureIptables(programs.searchPath(), out);
  ASSERT_FALSE(result);
  // The error names apt, the manager tried after yum, while the advice to the user goes to the
  // stream.
  EXPECT_EQ(result.error().message, "exec: \"apt\": executable file not found in $PATH");
  EXPECT_EQ(out.str(), "Please install iptables first\n");
}

}  // namespace
}  // namespace quorvel::wg
