// The service description, its options, the entry points New and Control, and the shared helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "helpers.hpp"
#include "service/backend.hpp"
#include "service/backends.hpp"
#include "service/host.hpp"
#include "service/service.hpp"

namespace quorvel::service {
namespace {

using testing::TempDir;
using testing::writeFile;

// A getter does not convert: a value of another kind gives the caller's default, just as a missing
// key does.
TEST(KeyValue, GettersGiveTheStoredValueOnlyForTheirOwnKind) {
  bool called = false;
  KeyValue options{{"LimitNOFILE", std::string("100")},
                   {"UserService", std::string("true")},
                   {"TimeoutStopSec", "7s"},
                   {"Restart", std::string()},
                   {"Count", 0},
                   {"Flag", true},
                   {"RunWait", std::function<void()>([&] { called = true; })}};
  EXPECT_EQ(options.integer("LimitNOFILE", -1), -1);
  EXPECT_FALSE(options.boolean("UserService", false));
  // The literal has to arrive as a string; a character pointer could otherwise turn into a bool.
  EXPECT_EQ(options.string("TimeoutStopSec", ""), "7s");
  EXPECT_EQ(options.string("Restart", "always"), "");  // present and empty is kept
  EXPECT_EQ(options.string("Absent", "always"), "always");
  EXPECT_EQ(options.integer("Count", -1), 0);
  EXPECT_TRUE(options.boolean("Flag", false));
  EXPECT_EQ(options.string("Flag", "x"), "x");
  // Called at once, so a lookup that fell back to the null default would throw
  // std::bad_function_call here.
  options.function("RunWait", nullptr)();
  EXPECT_TRUE(called);
  EXPECT_FALSE(options.function("Flag", nullptr));
}

TEST(TemplateFunctions, CmdQuotesAndCmdEscapeEscapesSpaces) {
  EXPECT_EQ(cmd("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(cmd(""), "\"\"");
  EXPECT_EQ(cmd("a\\b"), "\"a\\b\"");  // backslashes are not doubled
  EXPECT_EQ(cmdEscape("/opt/my app"), "/opt/my\\x20app");
  // Only the space is escaped; a tab passes through unchanged.
  EXPECT_EQ(cmdEscape("a\tb"), "a\tb");
}

TEST(ParseVersion, GivesThreeNumbersOrNone) {
  using V = std::array<int, 3>;
  EXPECT_EQ(parseVersion("0.6.5"), (V{0, 6, 5}));
  // Missing trailing parts count as zero, but one part that is empty or not a number rejects the
  // whole text.
  EXPECT_EQ(parseVersion("1.4"), (V{1, 4, 0}));
  EXPECT_EQ(parseVersion("7"), (V{7, 0, 0}));
  EXPECT_EQ(parseVersion("1.x.2"), std::nullopt);
  EXPECT_EQ(parseVersion(""), std::nullopt);
  EXPECT_EQ(parseVersion("1..2"), std::nullopt);
}

TEST(VersionQueries, ReadTheNumbersTheInitSystemsPrint) {
  EXPECT_EQ(systemdVersionFrom("systemd 252 (252.38-1~deb12u1)\n+PAM +AUDIT"), 252);
  // "systemd" inside "libsystemd x" has no number after it, so the search must go on to the second
  // line.
  EXPECT_EQ(systemdVersionFrom("libsystemd x\nsystemd 235"), 235);
  EXPECT_EQ(systemdVersionFrom("systemd version unknown"), -1);
  // A number too large for an int gives -1, the same as no number at all.
  EXPECT_EQ(systemdVersionFrom("systemd 99999999999999999999999"), -1);

  using V = std::array<int, 3>;
  EXPECT_EQ(upstartVersionFrom("initctl (upstart 1.12.1)\nCopyright"), (V{1, 12, 1}));
  EXPECT_EQ(upstartVersionFrom("initctl (upstart 0.6.5)"), (V{0, 6, 5}));
  // All three parts are required here, although parseVersion alone would accept "1.2" as 1, 2, 0.
  EXPECT_EQ(upstartVersionFrom("initctl (upstart 1.2)"), std::nullopt);
  EXPECT_EQ(upstartVersionFrom("initctl (upstart 1.x.2)"), std::nullopt);
  EXPECT_EQ(upstartVersionFrom("initctl (upstart 1-4-0)"), std::nullopt);  // "1-4-0" is no number
  EXPECT_EQ(upstartVersionFrom("initctl (upstart 1.12.1-ubuntu)"), std::nullopt);
  EXPECT_EQ(upstartVersionFrom("upstart 1.12.1"), std::nullopt);
}

TEST(ExecPath, MakesTheExecutableAbsoluteOrNamesTheRunningOne) {
  Config config{.Name = "q"};
  // With Executable empty, the path comes from the running process, which is this test program.
  auto self = config.execPath();
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, std::filesystem::read_symlink("/proc/self/exe").string());
  // A relative path is joined to the current folder and then tidied: "bin/.." cancels out and "."
  // drops away, which leaves sbin/q.
  config.Executable = "bin/../sbin/./q";
  EXPECT_EQ(config.execPath().value(), (std::filesystem::current_path() / "sbin/q").string());
  config.Executable = "/usr//local/bin/q";
  EXPECT_EQ(config.execPath().value(), "/usr/local/bin/q");
}

TEST(Interactive, ContainerProbeLooksAtTheFirstSixLinesOnly) {
  TempDir dir;
  writeFile(dir / "plain", "0::/init.scope\n");
  writeFile(dir / "docker", "12:pids:/\n11:cpu:/docker/abc\n");
  writeFile(dir / "lxc-line6", "1\n2\n3\n4\n5\n6:/lxc/x\n");
  writeFile(dir / "lxc-line7", "1\n2\n3\n4\n5\n6\n7:/lxc/x\n");
  writeFile(dir / "long", std::string(70 * 1024, 'a') + "\n");
  EXPECT_EQ(isInContainer(dir / "plain").value(), false);
  EXPECT_EQ(isInContainer(dir / "docker").value(), true);
  EXPECT_EQ(isInContainer(dir / "lxc-line6").value(), true);
  EXPECT_EQ(isInContainer(dir / "lxc-line7").value(), false);
  // This checks the Result itself, not a false inside it: an overlong line and a missing file are
  // errors, while "plain" is a successful answer of false.
  EXPECT_FALSE(isInContainer(dir / "long"));
  EXPECT_FALSE(isInContainer(dir / "missing"));
}

TEST(Interactive, BinaryNameReadsTheCommandNameOfAProcess) {
  // The expected text is the name of this test's own executable, so renaming the build target
  // means changing it here as well.
  EXPECT_EQ(binaryName(::getpid()).value(), "test_service");
  EXPECT_FALSE(binaryName(-5));
}

// A back-end stand-in that records what Control asks of it.
class Recorder : public Backend {
 public:
  using Backend::Backend;
  quorvel::Status Install() override { return record("install"); }
  quorvel::Status Uninstall() override { return record("uninstall"); }
  quorvel::Status Start() override { return record("start"); }
  quorvel::Status Stop() override { return record("stop"); }
  quorvel::Status Restart() override { return record("restart"); }
  Result<service::Status> Status() override { return service::Status::Running; }

  std::vector<std::string> done;
  bool failing = false;

 private:
  // Notes the action before looking at failing, so a call that fails is still listed in done.
  quorvel::Status record(std::string action) {
    done.push_back(action);
    if (failing) return fail("{} went wrong", action);
    return {};
  }
};

TEST(Control, DispatchesTheFiveActionsExactly) {
  Config config{.Name = "quorvel", .DisplayName = "Quorvel Service"};
  Recorder service(inertProgram(), "test", config);
  for (std::string action : {"start", "stop", "restart", "install", "uninstall"}) {
    EXPECT_TRUE(Control(service, action)) << action;
  }
  EXPECT_EQ(service.done, (std::vector<std::string>{"start", "stop", "restart", "install", "uninstall"}));

  // Action names are matched with their case, so "Start" is unknown although "start" works.
  auto unknown = Control(service, "Start");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Failed to Start Quorvel Service: Unknown action Start");
  EXPECT_EQ(Control(service, "foo").error().message, "Failed to foo Quorvel Service: Unknown action foo");
  // Still the five calls from the loop: an unknown action is refused before it reaches the back
  // end.
  EXPECT_EQ(service.done.size(), 5u);

  service.failing = true;
  EXPECT_EQ(Control(service, "stop").error().message, "Failed to stop Quorvel Service: stop went wrong");
  // The change shows through the existing service, so the back end refers to the caller's Config
  // instead of keeping a copy, and that Config must outlive it. Without a display name, String()
  // falls back to Name.
  config.DisplayName.clear();
  EXPECT_EQ(service.String(), "quorvel");
  EXPECT_EQ(Control(service, "stop").error().message, "Failed to stop quorvel: stop went wrong");
}

TEST(New, NeedsANameAndAChosenSystem) {
  Config config;
  EXPECT_EQ(New(inertProgram(), config).error().message, "Config.Name field is required.");

  config.Name = "quorvel";
  auto never = [] { return false; };
  // The first of the two predicates decides detection. With none matching, the choice becomes null
  // and New reports an error instead of picking a default.
  ChooseSystem({{"linux-nothing", never, never, newSystemVService}});
  EXPECT_EQ(ChosenSystem(), nullptr);
  EXPECT_EQ(New(inertProgram(), config).error().message, "No service system detected.");

  auto always = [] { return true; };
  // Both "second" and "third" detect, so the result shows that the earlier entry wins.
  ChooseSystem({{"first", never, never, newSystemdService},
                {"second", always, never, newOpenRCService},
                {"third", always, never, newSystemVService}});
  ASSERT_NE(ChosenSystem(), nullptr);
  EXPECT_EQ(ChosenSystem()->String(), "second");
  auto service = New(inertProgram(), config);
  ASSERT_TRUE(service);
  EXPECT_EQ((*service)->Platform(), "second");
  EXPECT_EQ((*service)->String(), "quorvel");
}

TEST(New, TheHostTableEndsWithSysVWhichAlwaysDetects) {
  auto systems = HostSystems();
  std::vector<std::string> names;
  for (const System& system : systems) names.push_back(system.String());
  // The order is part of the contract: the first system detected is chosen, and since the last
  // entry detects on any host, one placed behind it would not be reached.
  EXPECT_EQ(names, (std::vector<std::string>{"linux-systemd", "linux-upstart", "linux-openrc", "linux-rcs",
                                             "linux-procd", "unix-systemv"}));
  EXPECT_TRUE(systems.back().Detect());
  Config config{.Name = "quorvel"};
  // Calling the factory directly skips detection, so this works on a host without procd; the
  // platform text is the one passed in.
  auto procd = newProcdService(inertProgram(), "linux-procd", config);
  EXPECT_EQ(procd->Platform(), "linux-procd");
}

}  // namespace
}  // namespace quorvel::service
