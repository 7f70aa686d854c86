// The back-ends' command lines, files and status answers, with stand-ins for the init systems'
// commands first on PATH, inside a private mount namespace: /etc, /run, /usr/sbin, /var/log and
// /root are overlays that vanish with the test process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "helpers.hpp"
#include "service/backend.hpp"
#include "service/backends.hpp"

namespace quorvel::service {
namespace {

namespace fs = std::filesystem;
using testing::StandIns;
using Lines = std::vector<std::string>;

class Backends : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::enterPrivateHost()) GTEST_SKIP() << "needs root and a private mount namespace";
    // This name is part of the paths in removeInstalledFiles and of almost every expected command
    // line and error text, so changing it here means changing them all.
    config.Name = "quorvel";
    config.DisplayName = "Quorvel Service";
    config.Description = "Quorvel WireGuard Server";
    config.Dependencies = {"After=network.target syslog.target dovrane.service"};
    config.Option.set("TimeoutStopSec", "7s");
    config.Executable = "/opt/quorvel/quorvel";
    removeInstalledFiles();
    // Upstart's job file goes into this folder, which a host running another init system need not
    // have.
    fs::create_directories("/etc/init");
  }

  void TearDown() override { removeInstalledFiles(); }

  // Each test starts from a host without the service, also when all run in one process.
  static void removeInstalledFiles() {
    for (const char* path : {"/etc/init.d/quorvel", "/etc/systemd/system/quorvel.service", "/etc/init/quorvel.conf",
                             "/root/.config/systemd/user/quorvel.service", "/etc/rc.d/S50quorvel", "/etc/rc.common"}) {
      // The error_code overload keeps a failed removal from throwing out of SetUp or TearDown.
      // fs::remove deletes a symlink itself and not its target, so a dangling /etc/rc.d/S50quorvel
      // goes as well.
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }

  // Gives the permission bits with setuid, setgid and sticky, dropping the file type. stat follows
  // symlinks. If it fails, the test is marked as failed and the zeroed struct makes the result 0.
  static mode_t modeOf(const std::string& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  // Success becomes an empty string, so comparing with "" prints the actual error message when a
  // call fails. The qualified name matters: plain Status in this namespace is the service state
  // that outcome() handles.
  static std::string errorOf(const quorvel::Status& status) { return status ? "" : status.error().message; }

  // One status answer: the stand-in's output and exit code, and the outcome expected.
  struct StatusCase {
    std::string output;
    int exitCode;
    std::string expected;  // "running", "stopped" or the error text
  };
  // Folds a status answer into one string so that a table can list states and errors in the same
  // column. An error gives its message; a value other than Running or Stopped gives "unknown",
  // which no table here expects.
  static std::string outcome(const Result<Status>& status) {
    if (!status) return status.error().message;
    return *status == Status::Running ? "running" : *status == Status::Stopped ? "stopped" : "unknown";
  }

  Config config;
};

TEST_F(Backends, SysVInstallsTheScriptAndTheLinksThatCanBeMade) {
  // The missing folder must not make Install fail: the link for runlevel 2 is simply left out
  // while the others are still made.
  fs::remove_all("/etc/rc2.d");  // a host without the runlevel 2 folder
  fs::create_directories("/etc/rc3.d");
  StandIns standIns({"service"});
  auto service = newSystemVService(inertProgram(), "unix-systemv", config);
  ASSERT_EQ(errorOf(service->Install()), "");
  EXPECT_EQ(testing::readFile("/etc/init.d/quorvel"), renderSysvScript(config).value());
  EXPECT_EQ(modeOf("/etc/init.d/quorvel"), 0755u);
  EXPECT_FALSE(fs::is_symlink("/etc/rc2.d/S50quorvel"));
  // S links start the service when a runlevel is entered and K links stop it, here for halt (0)
  // and reboot (6). All of them point to the one script in /etc/init.d.
  for (std::string link : {"/etc/rc3.d/S50quorvel", "/etc/rc5.d/S50quorvel", "/etc/rc0.d/K02quorvel",
                           "/etc/rc6.d/K02quorvel"}) {
    ASSERT_TRUE(fs::is_symlink(link)) << link;
    EXPECT_EQ(fs::read_symlink(link), "/etc/init.d/quorvel");
  }
  EXPECT_EQ(errorOf(service->Install()), "Init already exists: /etc/init.d/quorvel");
  EXPECT_EQ(errorOf(service->Uninstall()), "");
  EXPECT_FALSE(fs::exists("/etc/init.d/quorvel"));
  // is_symlink looks at the link itself, so it is still true once the script is gone, where
  // fs::exists would follow the link and give false.
  EXPECT_TRUE(fs::is_symlink("/etc/rc3.d/S50quorvel"));  // left dangling
  // Installing and uninstalling are pure file work here: neither the successful calls nor the
  // refused second Install ran the service command.
  EXPECT_EQ(standIns.calls(), Lines{});

  // The service was built before this option changed, so the refusals below depend on it seeing
  // options set later.
  config.Option.set("UserService", true);
  EXPECT_EQ(errorOf(service->Install()), "User services are not supported on SystemV.");
  EXPECT_EQ(errorOf(service->Uninstall()), "User services are not supported on SystemV.");
}

TEST_F(Backends, SysVDrivesTheScriptThroughService) {
  StandIns standIns({"service"});
  auto service = newSystemVService(inertProgram(), "unix-systemv", config);
  EXPECT_EQ(errorOf(service->Start()), "");
  EXPECT_EQ(errorOf(service->Stop()), "");
  EXPECT_EQ(errorOf(service->Restart()), "");
  // Restart has no command of its own: it is a stop followed by a start, which gives the last two
  // entries.
  EXPECT_EQ(standIns.calls(), (Lines{"service quorvel start", "service quorvel stop", "service quorvel stop",
                                     "service quorvel start"}));
  standIns.clearLog();
  // In each use here, the fourth argument of answer is the first word after the command. For
  // service that word is the service name, so this one answer makes start, stop and status alike
  // exit with 1.
  standIns.answer("service", "", 1, "quorvel");
  EXPECT_EQ(errorOf(service->Restart()), "exit status 1");
  EXPECT_EQ(standIns.calls(), Lines{"service quorvel stop"});  // no start after a failed stop

  // The output is only read when the exit code is 0: "Stopped" with code 1 is reported as the exit
  // status. Text that names neither state means the service is not installed.
  for (const StatusCase& c : std::vector<StatusCase>{{"Running", 0, "running"},
                                                     {"Stopped", 0, "stopped"},
                                                     {"Stopped", 1, "exit status 1"},
                                                     {"unrecognized service", 0, "the service is not installed"}}) {
    standIns.answer("service", c.output, c.exitCode, "quorvel");
    EXPECT_EQ(outcome(service->Status()), c.expected) << c.output << " " << c.exitCode;
  }
  EXPECT_EQ(standIns.calls().back(), "service quorvel status");
}

TEST_F(Backends, RCSInstallsOneLinkAndRunsTheScriptItself) {
  auto service = newRCSService(inertProgram(), "linux-rcs", config);
  fs::remove_all("/etc/rc.d");
  // Unlike SysV, a link that can't be made fails the whole Install. Only the start of the message
  // is compared because the system's own error text follows the colon.
  EXPECT_TRUE(errorOf(service->Install()).starts_with("symlink /etc/init.d/quorvel /etc/rc.d/S50quorvel: "));
  EXPECT_EQ(testing::readFile("/etc/init.d/quorvel"), renderRCSScript(config).value());  // the script stays
  // The failed Install left its script behind, so it is removed by hand to let the next Install
  // begin without one.
  fs::remove("/etc/init.d/quorvel");

  fs::create_directories("/etc/rc.d");
  ASSERT_EQ(errorOf(service->Install()), "");
  EXPECT_EQ(modeOf("/etc/init.d/quorvel"), 0755u);
  EXPECT_EQ(fs::read_symlink("/etc/rc.d/S50quorvel"), "/etc/init.d/quorvel");
  EXPECT_EQ(errorOf(service->Uninstall()), "");
  EXPECT_FALSE(fs::exists("/etc/init.d/quorvel"));
  EXPECT_FALSE(fs::is_symlink("/etc/rc.d/S50quorvel"));

  StandIns standIns({});
  standIns.placeAt("/etc/init.d/quorvel", "script");
  EXPECT_EQ(errorOf(service->Start()), "");
  EXPECT_EQ(errorOf(service->Restart()), "");
  EXPECT_EQ(errorOf(service->Stop()), "");
  for (const StatusCase& c : std::vector<StatusCase>{{"Running", 0, "running"},
                                                     {"Stopped", 0, "stopped"},
                                                     {"Stopped", 1, "exit status 1"},
                                                     {"", 0, "the service is not installed"}}) {
    standIns.answer("script", c.output, c.exitCode);
    EXPECT_EQ(outcome(service->Status()), c.expected) << c.output << " " << c.exitCode;
  }
  // Start gives the first entry, Restart the next two, Stop the fourth, and the four status cases
  // the rest.
  EXPECT_EQ(standIns.calls(), (Lines{"script start", "script stop", "script start", "script stop", "script status",
                                     "script status", "script status", "script status"}));
  config.Option.set("UserService", true);
  EXPECT_EQ(errorOf(service->Install()), "User services are not supported on rcS.");
}

TEST_F(Backends, ProcdEnablesThroughRcCommonAndReadsItsStatus) {
  StandIns standIns({});
  // This has to be in place before Install, because enabling the service ends up in /etc/rc.common
  // with the script's path as first argument.
  standIns.placeAt("/etc/rc.common", "rc.common");
  auto service = newProcdService(inertProgram(), "linux-procd", config);
  EXPECT_EQ(service->Platform(), "linux-procd");
  ASSERT_EQ(errorOf(service->Install()), "");
  EXPECT_EQ(testing::readFile("/etc/init.d/quorvel"), renderProcdScript(config).value());
  EXPECT_EQ(modeOf("/etc/init.d/quorvel"), 0755u);
  EXPECT_EQ(standIns.calls(), Lines{"rc.common /etc/init.d/quorvel enable"});
  EXPECT_EQ(errorOf(service->Uninstall()), "");
  EXPECT_FALSE(fs::exists("/etc/init.d/quorvel"));
  EXPECT_EQ(standIns.calls().back(), "rc.common /etc/init.d/quorvel disable");

  standIns.placeAt("/etc/init.d/quorvel", "script");
  standIns.clearLog();
  config.Option.set("UserService", true);
  EXPECT_EQ(errorOf(service->Uninstall()), "User services are not supported on SystemV.");
  EXPECT_EQ(standIns.calls(), Lines{"script disable"});  // disabled before refusing
  EXPECT_TRUE(fs::exists("/etc/init.d/quorvel"));
  config.Option.set("UserService", false);

  EXPECT_EQ(errorOf(service->Restart()), "");
  // Exit code 3 is accepted as a normal answer for "inactive", while code 1 with the same text is
  // an error. Other text with code 0 counts as not installed.
  for (const StatusCase& c : std::vector<StatusCase>{{"running", 0, "running"},
                                                     {"inactive", 3, "stopped"},
                                                     {"inactive", 1, "exit status 1"},
                                                     {"unknown", 0, "the service is not installed"}}) {
    standIns.answer("script", c.output, c.exitCode);
    EXPECT_EQ(outcome(service->Status()), c.expected) << c.output << " " << c.exitCode;
  }
  // Entry 0 is the "script disable" from the refused Uninstall above, so Restart's stop and start
  // are entries 1 and 2.
  EXPECT_EQ(standIns.calls()[1], "script stop");
  EXPECT_EQ(standIns.calls()[2], "script start");
  EXPECT_EQ(standIns.calls().back(), "script status");
}

TEST_F(Backends, SystemdInstallsEnablesAndReloads) {
  StandIns standIns({"systemctl"});
  standIns.answer("systemctl", "systemd 252 (252.38-1~deb12u1)\n+PAM +AUDIT", 0, "--version");
  config.Option.set("LogOutput", true);
  auto service = newSystemdService(inertProgram(), "linux-systemd", config);
  ASSERT_EQ(errorOf(service->Install()), "");
  EXPECT_EQ(testing::readFile("/etc/systemd/system/quorvel.service"), renderSystemdUnit(config, true).value());
  // Only the owner's read and write bits are checked; the group and other bits are left open.
  EXPECT_EQ(modeOf("/etc/systemd/system/quorvel.service") & 0600, 0600u);
  // The version is asked first because the unit's text depends on it. Enabling and reloading
  // follow once the file is written.
  EXPECT_EQ(standIns.calls(), (Lines{"systemctl --version", "systemctl enable quorvel.service",
                                     "systemctl daemon-reload"}));
  standIns.clearLog();
  EXPECT_EQ(errorOf(service->Install()), "Init already exists: /etc/systemd/system/quorvel.service");
  // An existing unit is refused before systemctl runs at all, even for the version query.
  EXPECT_EQ(standIns.calls(), Lines{});

  EXPECT_EQ(errorOf(service->Uninstall()), "");
  EXPECT_FALSE(fs::exists("/etc/systemd/system/quorvel.service"));
  EXPECT_EQ(errorOf(service->Start()), "");
  EXPECT_EQ(errorOf(service->Stop()), "");
  EXPECT_EQ(errorOf(service->Restart()), "");
  // Restart is a single systemctl command here, not the stop and start pair of the SysV, rcS,
  // procd and OpenRC back-ends.
  EXPECT_EQ(standIns.calls(), (Lines{"systemctl disable quorvel.service", "systemctl daemon-reload",
                                     "systemctl start quorvel.service", "systemctl stop quorvel.service",
                                     "systemctl restart quorvel.service"}));

  // systemd 235 cannot write output to files; a failing version query counts as new enough.
  for (auto [answer, code, support] : {std::tuple{"systemd 235", 0, false}, std::tuple{"systemd 236", 0, true},
                                       std::tuple{"", 1, true}, std::tuple{"no version", 0, true}}) {
    standIns.answer("systemctl", answer, code, "--version");
    ASSERT_EQ(errorOf(service->Install()), "") << answer;
    EXPECT_EQ(testing::readFile("/etc/systemd/system/quorvel.service"), renderSystemdUnit(config, support).value())
        << answer;
    // Install refuses an existing unit, so each round must clear the file for the next version to
    // be rendered.
    fs::remove("/etc/systemd/system/quorvel.service");
  }

  standIns.answer("systemctl", "", 1, "enable");
  EXPECT_EQ(errorOf(service->Install()), "exit status 1");
  EXPECT_TRUE(fs::exists("/etc/systemd/system/quorvel.service"));  // the complete unit stays
  // Disabling comes before the file is removed, so when it fails Uninstall stops there and the
  // unit remains.
  standIns.answer("systemctl", "", 5, "disable");
  EXPECT_EQ(errorOf(service->Uninstall()), "exit status 5");
  EXPECT_TRUE(fs::exists("/etc/systemd/system/quorvel.service"));
}

TEST_F(Backends, SystemdUserServicesLiveInTheHomeFolderAndAddUser) {
  StandIns standIns({"systemctl"});
  config.Option.set("UserService", true);
  auto service = newSystemdService(inertProgram(), "linux-systemd", config);
  ASSERT_EQ(errorOf(service->Install()), "");
  EXPECT_TRUE(fs::exists("/root/.config/systemd/user/quorvel.service"));
  EXPECT_EQ(errorOf(service->Start()), "");
  standIns.answer("systemctl", "active", 0, "is-active");
  EXPECT_EQ(outcome(service->Status()), "running");
  EXPECT_EQ(errorOf(service->Uninstall()), "");
  // The place of --user is part of what is checked: it comes before the unit name for enable,
  // start and disable, but at the end for is-active.
  EXPECT_EQ(standIns.calls(), (Lines{"systemctl --version --user", "systemctl enable --user quorvel.service",
                                     "systemctl daemon-reload --user", "systemctl start --user quorvel.service",
                                     "systemctl is-active quorvel.service --user",
                                     "systemctl disable --user quorvel.service", "systemctl daemon-reload --user"}));
}

TEST_F(Backends, SystemdStatusReadsIsActiveThenTheUnitFiles) {
  StandIns standIns({"systemctl"});
  auto service = newSystemdService(inertProgram(), "linux-systemd", config);
  // Only "inactive" leads to a look at the unit files, which tells a stopped service from a
  // missing one. "activating" already counts as running, "failed" is an error of its own, and
  // other words mean not installed. The non-zero exit codes of is-active are not treated as
  // errors.
  struct Case {
    std::string active;
    int activeCode;
    std::string files;
    std::string expected;
  } cases[] = {
      {"active", 0, "", "running"},
      {"activating", 3, "", "running"},
      {"inactive", 3, "quorvel.service disabled enabled\n1 unit files listed.", "stopped"},
      {"inactive", 3, "my-quorvel-helper.service static", "stopped"},  // the name anywhere counts
      {"inactive", 3, "0 unit files listed.", "the service is not installed"},
      {"failed", 3, "", "service in failed state"},
      {"deactivating", 3, "", "the service is not installed"},
      {"unknown", 4, "", "the service is not installed"},
  };
  for (const Case& c : cases) {
    standIns.answer("systemctl", c.active, c.activeCode, "is-active");
    standIns.answer("systemctl", c.files, 0, "list-unit-files");
    EXPECT_EQ(outcome(service->Status()), c.expected) << c.active << " / " << c.files;
  }
  // The first two cases are settled by is-active alone and make one call each, entries 0 and 1.
  // The third case is the first to make two calls, entries 2 and 3, so these indexes also prove
  // that no listing was asked for earlier.
  EXPECT_EQ(standIns.calls()[2], "systemctl is-active quorvel.service");
  EXPECT_EQ(standIns.calls()[3], "systemctl list-unit-files -t service quorvel.service");
}

TEST_F(Backends, UpstartJobFollowsTheVersionOfSbinInitctl) {
  StandIns standIns({"initctl"});
  standIns.placeAt("/sbin/initctl", "initctl");
  config.UserName = "vpn";
  auto service = newUpstartService(inertProgram(), "linux-upstart", config);
  // The kill flag turns on between 0.6.5 and 0.6.6, and setuid between 1.4.0 and 1.5.0. Version
  // parts compare as numbers: 1.12.1 is newer than 1.4.0, though as text it would sort before it.
  // A version that can't be read, or a failing query, counts as new enough for both.
  struct Case {
    std::string version;
    int code;
    bool kill, setuid;
  } cases[] = {
      {"initctl (upstart 1.12.1)", 0, true, true},
      {"initctl (upstart 1.5.0)", 0, true, true},
      {"initctl (upstart 1.4.0)", 0, true, false},
      {"initctl (upstart 0.6.6)", 0, true, false},
      {"initctl (upstart 0.6.5)", 0, false, false},
      {"initctl (upstart 1.x.0)", 0, true, true},
      {"initctl (upstart 1.12.1)", 1, true, true},
  };
  for (const Case& c : cases) {
    standIns.answer("initctl", c.version, c.code, "--version");
    ASSERT_EQ(errorOf(service->Install()), "") << c.version;
    EXPECT_EQ(testing::readFile("/etc/init/quorvel.conf"), renderUpstartJob(config, c.kill, c.setuid).value())
        << c.version << " exit " << c.code;
    EXPECT_EQ(errorOf(service->Uninstall()), "");
    EXPECT_FALSE(fs::exists("/etc/init/quorvel.conf"));
  }
  standIns.clearLog();
  EXPECT_EQ(errorOf(service->Start()), "");
  EXPECT_EQ(errorOf(service->Stop()), "");
  EXPECT_EQ(errorOf(service->Restart()), "");
  EXPECT_EQ(standIns.calls(), (Lines{"initctl start quorvel", "initctl stop quorvel", "initctl restart quorvel"}));
  // The exit code plays no part here: "stop/waiting" with code 1 is still stopped. The job name
  // must match in full, so a line about quorvel2 does not count as quorvel.
  for (const StatusCase& c : std::vector<StatusCase>{{"quorvel start/running, process 42", 0, "running"},
                                                     {"quorvel stop/waiting", 0, "stopped"},
                                                     {"quorvel stop/waiting", 1, "stopped"},
                                                     {"quorvel2 start/running, process 7", 0, "the service is not installed"},
                                                     {"initctl: Unknown job: quorvel", 1, "the service is not installed"}}) {
    standIns.answer("initctl", c.output, c.exitCode, "status");
    EXPECT_EQ(outcome(service->Status()), c.expected) << c.output;
  }
  config.Option.set("UserService", true);
  EXPECT_EQ(errorOf(service->Install()), "User services are not supported on Upstart.");
  EXPECT_EQ(errorOf(service->Uninstall()), "User services are not supported on Upstart.");
}

TEST_F(Backends, OpenRCRegistersWithRcUpdateAndMapsStatusCodes) {
  StandIns standIns({"rc-service", "rc-update"});
  auto service = newOpenRCService(inertProgram(), "linux-openrc", config);
  ASSERT_EQ(errorOf(service->Install()), "");
  EXPECT_EQ(testing::readFile("/etc/init.d/quorvel"), renderOpenRCScript(config).value());
  EXPECT_EQ(modeOf("/etc/init.d/quorvel"), 0755u);
  EXPECT_EQ(errorOf(service->Start()), "");
  EXPECT_EQ(errorOf(service->Restart()), "");
  EXPECT_EQ(errorOf(service->Stop()), "");
  EXPECT_EQ(errorOf(service->Uninstall()), "");
  EXPECT_FALSE(fs::exists("/etc/init.d/quorvel"));
  EXPECT_EQ(standIns.calls(), (Lines{"rc-update add quorvel", "rc-service quorvel start", "rc-service quorvel stop",
                                     "rc-service quorvel start", "rc-service quorvel stop",
                                     "rc-update delete quorvel"}));
  // The exit code picks the result: 0 is running, 2 not installed and 3 stopped, while 1 is
  // returned as a plain exit error. A code outside these, such as 4, gives an error holding both
  // the output and the code.
  for (const StatusCase& c : std::vector<StatusCase>{{" * status: started", 0, "running"},
                                                     {"", 1, "exit status 1"},
                                                     {"", 2, "the service is not installed"},
                                                     {" * status: stopped", 3, "stopped"},
                                                     {"odd", 4, "unknown error: odd\n - exit status 4"}}) {
    standIns.answer("rc-service", c.output, c.exitCode, "quorvel");
    EXPECT_EQ(outcome(service->Status()), c.expected) << c.exitCode;
  }
  standIns.answer("rc-update", "", 1, "add");
  EXPECT_EQ(errorOf(service->Install()), "exit status 1");
  // The script is written before rc-update runs and is not taken back when registering fails.
  EXPECT_TRUE(fs::exists("/etc/init.d/quorvel"));
  config.Option.set("UserService", true);
  EXPECT_EQ(errorOf(service->Uninstall()), "user services are not supported on OpenRC");
}

TEST_F(Backends, ARefusedValueWritesNoFile) {
  StandIns standIns({"systemctl", "service"});
  // The path holds a space and shell syntax, and Install must fail before anything is written, so
  // that no partial script is left.
  config.Executable = "/opt/my app/$(reboot)";
  auto sysv = newSystemVService(inertProgram(), "unix-systemv", config);
  EXPECT_FALSE(sysv->Install());
  EXPECT_FALSE(fs::exists("/etc/init.d/quorvel"));
  // Both the relative path and the line break in the description are set before the systemd
  // service is built. The test asks only that Install fails and leaves no unit, not which value
  // was refused.
  config.Executable = "relative/quorvel";
  config.Description = "two\nlines";
  auto systemd = newSystemdService(inertProgram(), "linux-systemd", config);
  EXPECT_FALSE(systemd->Install());
  EXPECT_FALSE(fs::exists("/etc/systemd/system/quorvel.service"));
}

}  // namespace
}  // namespace quorvel::service
