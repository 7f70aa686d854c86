// Detection of the init system on fixture trees: files present or absent, inittab lines,
// /proc/1/comm, commands on the search path.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "service/host.hpp"

namespace quorvel::service {
namespace {

using testing::TempDir;
using testing::writeFile;

// A fixture tree: "root" holds the files, "bin" is the whole search path.
struct Fixture {
  // Declared before host, whose initialiser reads it, because members are built in declaration
  // order.
  TempDir dir;
  Host host{dir / "root", dir / "bin"};

  Fixture() { std::filesystem::create_directories(dir / "bin"); }
  // Takes the path as the host would name it, such as /etc/inittab, and host.path maps it into the
  // fixture tree. The empty default text suits probes that only ask whether a file exists.
  void file(const std::string& path, const std::string& text = "") { writeFile(host.path(path), text); }
  void command(const std::string& name, const std::string& script = "exit 0") {
    writeFile(dir / ("bin/" + name), "#!/bin/sh\n" + script + "\n", 0755);
  }

  // Asks the detectors in a fixed order and stops at the first match, so a later system shows only
  // when all earlier ones decline. "sysv" has no probe here; it is what remains.
  std::string detected() const {
    if (isSystemd(host)) return "systemd";
    if (isUpstart(host)) return "upstart";
    if (isOpenRC(host)) return "openrc";
    if (isRCS(host)) return "rcs";
    if (isProcd(host)) return "procd";
    return "sysv";
  }
};

TEST(Detect, AnEmptyHostFallsBackToSysV) {
  // Only the bin folder exists at this point. The root folder appears with the first file written
  // into it, so the probes must cope with missing parents too.
  Fixture f;
  EXPECT_EQ(f.detected(), "sysv");
}

TEST(Detect, Systemd) {
  Fixture running;
  running.file("/run/systemd/system/.keep");
  running.file("/etc/init.d/rcS");
  running.file("/etc/inittab", "::sysinit:/etc/init.d/rcS\n");
  running.command("openrc-init");
  EXPECT_EQ(running.detected(), "systemd");  // whatever else the host has

  Fixture comm;
  comm.command("systemctl");
  // The space in front and the CR LF behind mean the name has to be trimmed at both ends before it
  // is compared.
  comm.file("/proc/1/comm", " systemd\r\n");
  EXPECT_EQ(comm.detected(), "systemd");

  // Having systemctl installed is not enough: process 1 must also be systemd. The next two
  // fixtures take away one half of that pair each.
  Fixture otherInit;
  otherInit.command("systemctl");
  otherInit.file("/proc/1/comm", "init\n");
  EXPECT_EQ(otherInit.detected(), "sysv");

  Fixture noSystemctl;
  noSystemctl.file("/proc/1/comm", "systemd\n");
  EXPECT_EQ(noSystemctl.detected(), "sysv");

  Fixture noComm;
  noComm.command("systemctl");
  EXPECT_EQ(noComm.detected(), "sysv");
}

TEST(Detect, Upstart) {
  Fixture bridge;
  bridge.file("/sbin/upstart-udev-bridge");
  EXPECT_EQ(bridge.detected(), "upstart");

  Fixture initctl;
  // This has to be an executable script, because the answer depends on what initctl prints and on
  // its exit status.
  writeFile(initctl.host.path("/sbin/initctl"), "#!/bin/sh\necho 'initctl (upstart 1.12.1)'\n", 0755);
  EXPECT_EQ(initctl.detected(), "upstart");

  Fixture otherInitctl;
  writeFile(otherInitctl.host.path("/sbin/initctl"), "#!/bin/sh\necho 'initctl from elsewhere'\n", 0755);
  EXPECT_EQ(otherInitctl.detected(), "sysv");

  Fixture failingInitctl;
  // The output is the one accepted above; only the exit status 1 makes the difference.
  writeFile(failingInitctl.host.path("/sbin/initctl"), "#!/bin/sh\necho 'initctl (upstart 1.12.1)'\nexit 1\n", 0755);
  EXPECT_EQ(failingInitctl.detected(), "sysv");
}

TEST(Detect, OpenRC) {
  Fixture init;
  init.command("openrc-init");
  EXPECT_EQ(init.detected(), "openrc");

  Fixture inittab;
  // The matching entry is on the second line, so the search must go past the first.
  inittab.file("/etc/inittab", "id:3:initdefault:\n::sysinit:/sbin/openrc sysinit\n");
  EXPECT_EQ(inittab.detected(), "openrc");

  // The pattern never spans two lines.
  Fixture split;
  split.file("/etc/inittab", "::sysinit:/sbin/openrc\nsysinit\n");
  EXPECT_EQ(split.detected(), "sysv");
}

TEST(Detect, RCSNeedsTheScriptTheInittabLineAndNoServiceCommand) {
  Fixture rcs;
  rcs.file("/etc/init.d/rcS");
  rcs.file("/etc/inittab", "::sysinit:/etc/init.d/rcS\n::respawn:/sbin/getty\n");
  EXPECT_EQ(rcs.detected(), "rcs");

  Fixture withService;
  withService.file("/etc/init.d/rcS");
  withService.file("/etc/inittab", "::sysinit:/etc/init.d/rcS\n");
  withService.command("service");
  EXPECT_EQ(withService.detected(), "sysv");
  withService.command("procd");
  EXPECT_EQ(withService.detected(), "procd");  // falls through to the next system

  Fixture noScript;
  noScript.file("/etc/inittab", "::sysinit:/etc/init.d/rcS\n");
  EXPECT_EQ(noScript.detected(), "sysv");

  Fixture otherLine;
  otherLine.file("/etc/init.d/rcS");
  // This entry runs /etc/init.d/rc with the argument S, which must not be mistaken for the rcS
  // script even though that file exists here.
  otherLine.file("/etc/inittab", "si::sysinit:/etc/init.d/rc S\n");
  EXPECT_EQ(otherLine.detected(), "sysv");
}

TEST(Detect, ProcdAndUnreadableFilesCountAsAbsent) {
  Fixture procd;
  procd.command("procd");
  EXPECT_EQ(procd.detected(), "procd");

  Fixture unreadable;
  unreadable.file("/etc/init.d/rcS");
  std::filesystem::create_directories(unreadable.host.path("/etc/inittab"));  // a folder cannot be read
  EXPECT_EQ(unreadable.detected(), "sysv");

  Fixture commFolder;
  // With systemctl present, the unreadable comm is the only thing that keeps this host from
  // counting as systemd.
  commFolder.command("systemctl");
  std::filesystem::create_directories(commFolder.host.path("/proc/1/comm"));
  EXPECT_EQ(commFolder.detected(), "sysv");
}

}  // namespace
}  // namespace quorvel::service
