// Every built-in unit, script and job file, compared with golden copies under
// tests/data/service/render, and the refusals of values the files cannot carry safely.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "service/backends.hpp"

namespace quorvel::service {
namespace {

using testing::expectGolden;

// The description the process entry gives, installed at /opt/quorvel/quorvel.
Config quorvelConfig() {
  Config config;
  config.Name = "quorvel";
  config.DisplayName = "Quorvel Service";
  config.Description = "Quorvel WireGuard Server";
  config.Dependencies = {"After=network.target syslog.target dovrane.service"};
  config.Option.set("TimeoutStopSec", "7s");
  config.Executable = "/opt/quorvel/quorvel";
  return config;
}

// Every field and option set; arguments with quotes, variables given out of name order.
Config fullConfig() {
  // Starts from quorvelConfig, so what is not replaced below stays as it was, such as the 7s stop
  // timeout.
  Config config = quorvelConfig();
  config.UserName = "vpn";
  config.Arguments = {"-s", "say\"hi\"", "--flag=1"};
  config.WorkingDirectory = "/var/lib/quorvel data";
  config.ChRoot = "/srv/jail";
  config.Dependencies = {"After=network.target", "Wants=network-online.target"};
  config.EnvVars = {{"B", "2"}, {"A", "1"}};
  config.Option.set("LogOutput", true);
  config.Option.set("LogDirectory", "/var/log/quorvel");
  config.Option.set("ReloadSignal", "HUP");
  config.Option.set("PIDFile", "/run/quorvel.pid");
  config.Option.set("LimitNOFILE", 0);
  // Present but empty is not the same as absent: the getter returns the empty text, and a default
  // does not take its place.
  config.Option.set("Restart", "");
  config.Option.set("SuccessExitStatus", "1 SIGTERM");
  config.Option.set("KillMode", "process");
  config.Option.set("KillSignal", "SIGINT");
  return config;
}

// The minimum: a name and an executable.
Config bareConfig() {
  // No dependencies, arguments or options are set, so the golden copies made from this show what
  // the templates do by default.
  Config config;
  config.Name = "bare";
  config.Executable = "/usr/bin/bare";
  return config;
}

// ASSERT_TRUE leaves only this helper, so the calling test still goes on to its other files. It
// also keeps *text from being read when rendering failed.
void expectRendered(const std::string& name, const Result<std::string>& text) {
  ASSERT_TRUE(text) << name << ": " << text.error().message;
  expectGolden("render/" + name, *text);
}

TEST(Render, SystemdUnits) {
  // The second argument says whether this systemd can send output to files; fullConfig is rendered
  // both ways below.
  expectRendered("systemd/quorvel.service", renderSystemdUnit(quorvelConfig(), true));
  expectRendered("systemd/full.service", renderSystemdUnit(fullConfig(), true));
  expectRendered("systemd/bare.service", renderSystemdUnit(bareConfig(), true));
  // systemd 235 and older cannot send output to files: the two lines become one empty line.
  expectRendered("systemd/full-systemd235.service", renderSystemdUnit(fullConfig(), false));

  // A path with a space: escaped where systemd splits the line (ExecStart), verbatim in the
  // condition, which takes the rest of the line as the path.
  Config spaced = bareConfig();
  spaced.Executable = "/opt/my app/bare";
  auto unit = renderSystemdUnit(spaced, true);
  ASSERT_TRUE(unit);
  // The line breaks around the text make the search match a whole line, so a longer path or an
  // escaped one would not pass.
  EXPECT_NE(unit->find("\nConditionFileIsExecutable=/opt/my app/bare\n"), std::string::npos);
  EXPECT_NE(unit->find("\nExecStart=/opt/my\\x20app/bare\n"), std::string::npos);

  Config limit = bareConfig();
  limit.Option.set("LimitNOFILE", -1);
  limit.Option.set("UserService", "yes");  // wrong kind: ignored
  limit.WorkingDirectory = "/opt/my app";
  // The copy keeps the name, the executable and the working folder and then loses its options.
  // Equal output therefore shows that a limit of -1 and a value of the wrong kind leave no trace
  // in the unit.
  Config same = limit;
  same.Option = KeyValue{};
  EXPECT_EQ(renderSystemdUnit(limit, true).value(), renderSystemdUnit(same, true).value());
}

TEST(Render, ShellScripts) {
  expectRendered("sysv/quorvel", renderSysvScript(quorvelConfig()));
  expectRendered("sysv/full", renderSysvScript(fullConfig()));
  expectRendered("rcs/quorvel", renderRCSScript(quorvelConfig()));
  expectRendered("rcs/full", renderRCSScript(fullConfig()));
  expectRendered("procd/quorvel", renderProcdScript(quorvelConfig()));
  expectRendered("procd/full", renderProcdScript(fullConfig()));
}

TEST(Render, UpstartJobsDependOnTheVersion) {
  expectRendered("upstart/quorvel.conf", renderUpstartJob(quorvelConfig(), true, true));
  Config full = fullConfig();
  // The folder in fullConfig contains a space; this job is pinned with a plain one.
  full.WorkingDirectory = "/var/lib/quorvel";
  expectRendered("upstart/full.conf", renderUpstartJob(full, true, true));
  // Upstart 1.4.0 and older: a user through sudo; 0.6.5 and older: no kill stanza.
  expectRendered("upstart/full-upstart065.conf", renderUpstartJob(full, false, false));
  // Drops the user and the log output from the full description, so this copy shows the old form
  // of the job without either.
  Config noUser = full;
  noUser.UserName.clear();
  noUser.Option.set("LogOutput", false);
  expectRendered("upstart/nouser-upstart065.conf", renderUpstartJob(noUser, false, false));
}

TEST(Render, OpenRCScripts) {
  expectRendered("openrc/quorvel", renderOpenRCScript(quorvelConfig()));
  Config full = fullConfig();
  // Replaces the arguments from fullConfig, one of which contains double quotes, with two plain
  // words.
  full.Arguments = {"-s", "run"};
  expectRendered("openrc/full", renderOpenRCScript(full));
  expectRendered("openrc/bare", renderOpenRCScript(bareConfig()));
}

TEST(Render, CustomTemplatesReplaceTheBuiltInOnes) {
  // With bareConfig and the argument "a b" this gives: bare "/usr/bin/bare" a b /var/log. cmd adds
  // the quotes, the range puts a space before each argument, and LogDirectory falls back to
  // /var/log because the option is absent.
  const std::string custom = "{{.Name}} {{.Path|cmd}}{{range .Arguments}} {{.}}{{end}} {{.LogDirectory}}\n";
  // SysvScript is listed twice below because the SysV and the procd renderer both take their
  // custom template from that key.
  struct Case {
    std::string key;
    std::function<Result<std::string>(const Config&)> render;
  } cases[] = {
      {"SystemdScript", [](const Config& c) { return renderSystemdUnit(c, true); }},
      {"SysvScript", renderSysvScript},
      {"SysvScript", renderProcdScript},
      {"RCSScript", renderRCSScript},
      {"UpstartScript", [](const Config& c) { return renderUpstartJob(c, true, true); }},
      {"OpenRCScript", renderOpenRCScript},
  };
  for (const auto& c : cases) {
    Config config = bareConfig();
    config.Arguments = {"a b"};  // the custom template quotes (or not) as it likes
    config.Option.set(c.key, custom);
    // value_or turns a failed rendering into "?", so it shows up as a plain mismatch and the loop
    // carries on.
    EXPECT_EQ(c.render(config).value_or("?"), "bare \"/usr/bin/bare\" a b /var/log\n") << c.key;
    // An "if" without a condition is not a valid template. Setting the key again replaces the
    // working text, and the error has to come back as a failed Result.
    config.Option.set(c.key, "{{if}}");
    EXPECT_FALSE(c.render(config)) << c.key;
  }
}

// In the systemd cases the trouble is a line break, not shell syntax: the text after it would
// stand as a setting of its own, so the variable value "1\nUser=root" would add a User line to the
// unit.
TEST(Render, RefusesValuesTheShellWouldReadAsCode) {
  struct Case {
    std::string what;
    std::function<void(Config&)> change;
    std::function<Result<std::string>(const Config&)> render;
  } cases[] = {
      {"sysv path with a space", [](Config& c) { c.Executable = "/opt/my app/q"; }, renderSysvScript},
      {"sysv argument with a command", [](Config& c) { c.Arguments = {"$(reboot)"}; }, renderSysvScript},
      {"sysv argument with a space", [](Config& c) { c.Arguments = {"a b"}; }, renderSysvScript},
      {"sysv variable with a semicolon", [](Config& c) { c.EnvVars = {{"A", "1;reboot"}}; }, renderSysvScript},
      {"sysv log folder with a quote", [](Config& c) { c.Option.set("LogDirectory", "/x\"y"); }, renderSysvScript},
      {"sysv working folder with a quote", [](Config& c) { c.WorkingDirectory = "/x'y"; }, renderSysvScript},
      {"sysv description over two lines", [](Config& c) { c.Description = "a\nreboot"; }, renderSysvScript},
      {"rcs name with a space", [](Config& c) { c.Name = "a b"; }, renderRCSScript},
      {"procd argument with a backquote", [](Config& c) { c.Arguments = {"`reboot`"}; }, renderProcdScript},
      {"upstart path with a space", [](Config& c) { c.Executable = "/opt/my app/q"; },
       [](const Config& c) { return renderUpstartJob(c, true, true); }},
      {"upstart argument with a dollar", [](Config& c) { c.Arguments = {"$HOME"}; },
       [](const Config& c) { return renderUpstartJob(c, true, true); }},
      {"openrc description with a quote", [](Config& c) { c.Description = "a\"b"; }, renderOpenRCScript},
      {"openrc argument with a space", [](Config& c) { c.Arguments = {"a b"}; }, renderOpenRCScript},
      {"systemd description over two lines", [](Config& c) { c.Description = "a\nExecStartPre=/bin/reboot"; },
       [](const Config& c) { return renderSystemdUnit(c, true); }},
      {"systemd variable over two lines", [](Config& c) { c.EnvVars = {{"A", "1\nUser=root"}}; },
       [](const Config& c) { return renderSystemdUnit(c, true); }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh description that the golden tests render without error, so the
    // one change made to it must be what causes the refusal.
    Config config = quorvelConfig();
    c.change(config);
    EXPECT_FALSE(c.render(config)) << c.what;
  }
  // What the scripts can carry: a double quote inside an argument goes through cmd.
  Config quote = quorvelConfig();
  quote.Arguments = {"a\"b"};
  auto script = renderSysvScript(quote);
  ASSERT_TRUE(script) << script.error().message;
  // cmd turns a"b into "a\"b", and the script places that inside its own quoted cmd value. The
  // inner quotes close and reopen the outer ones, and the backslash keeps the middle quote as a
  // plain character.
  EXPECT_NE(script->find("cmd=\"/opt/quorvel/quorvel \"a\\\"b\"\"\n"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::service
