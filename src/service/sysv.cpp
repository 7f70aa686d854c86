// The back-ends that install a shell script in /etc/init.d: SysV (runlevel links, driven through
// "service"), rcS (one link in /etc/rc.d, driven directly) and procd (rc.common, driven through
// the script itself).
#include "service/backend.hpp"
#include "service/backends.hpp"

namespace quorvel::service {

namespace {

// The SysV script; the rcS script is the same but for how it learns its name and that it
// exports no variables.
constexpr std::string_view scriptHeader = R"(#!/bin/sh
# For RedHat and cousins:
# chkconfig: - 99 01
# description: {{.Description}}
# processname: {{.Path}}

### BEGIN INIT INFO
# Provides:          {{.Path}}
# Required-Start:
# Required-Stop:
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: {{.DisplayName}}
# Description:       {{.Description}}
### END INIT INFO

cmd="{{.Path}}{{range .Arguments}} {{.|cmd}}{{end}}"

)";

// At boot the script is started through a link such as /etc/rc2.d/S50demo. readlink -f follows it
// to /etc/init.d/demo, so name is "demo" and the pid file is the same whichever way the script was
// called. The exports come before the body, so the program started there inherits them.
constexpr std::string_view sysvVariables = R"(name=$(basename $(readlink -f $0))
pid_file="/var/run/$name.pid"
stdout_log="{{.LogDirectory}}/$name.log"
stderr_log="{{.LogDirectory}}/$name.err"

{{range $k, $v := .EnvVars -}}
export {{$k}}={{$v}}
{{end -}}
)";

// The name is written in at render time and not taken from the script's own path. It stands
// unquoted in the assignment, which is why checkScriptValues demands a plain shell word for it.
constexpr std::string_view rcsVariables = R"(name={{.Name}}
pid_file="/var/run/$name.pid"
stdout_log="{{.LogDirectory}}/$name.log"
stderr_log="{{.LogDirectory}}/$name.err"

)";

// Relies on cmd, name, pid_file, stdout_log and stderr_log being set by the pieces placed before
// it. A process counts as running when the pid file exists and /proc has an entry for its number,
// so a file left behind by a process that is gone does not block a start. Stopping sends one
// signal, then looks up to ten times, a second apart, and exits with 1 if the process is still
// there.
constexpr std::string_view scriptBody = R"([ -e /etc/sysconfig/$name ] && . /etc/sysconfig/$name

get_pid() {
    cat "$pid_file"
}

is_running() {
    [ -f "$pid_file" ] && cat /proc/$(get_pid)/stat > /dev/null 2>&1
}

case "$1" in
    start)
        if is_running; then
            echo "Already started"
        else
            echo "Starting $name"
            {{if .WorkingDirectory}}cd '{{.WorkingDirectory}}'{{end}}
            $cmd >> "$stdout_log" 2>> "$stderr_log" &
            echo $! > "$pid_file"
            if ! is_running; then
                echo "Unable to start, see $stdout_log and $stderr_log"
                exit 1
            fi
        fi
    ;;
    stop)
        if is_running; then
            echo -n "Stopping $name.."
            kill $(get_pid)
            for i in $(seq 1 10)
            do
                if ! is_running; then
                    break
                fi
                echo -n "."
                sleep 1
            done
            echo
            if is_running; then
                echo "Not stopped; may still be shutting down or shutdown may have failed"
                exit 1
            else
                echo "Stopped"
                if [ -f "$pid_file" ]; then
                    rm "$pid_file"
                fi
            fi
        else
            echo "Not running"
        fi
    ;;
    restart)
        $0 stop
        if is_running; then
            echo "Unable to stop, will not attempt to start"
            exit 1
        fi
        $0 start
    ;;
    status)
        if is_running; then
            echo "Running"
        else
            echo "Stopped"
            exit 1
        fi
    ;;
    *)
        echo "Usage: $0 {start|stop|restart|status}"
        exit 1
    ;;
esac
exit 0
)";

// Starting and supervising are left to procd, so there is no pid or log handling in shell. ${cmd}
// is expanded unquoted to let the shell split it into program and arguments. The respawn values
// are 3600, 5 and 5 unless the matching variables are set. The log directory, working directory
// and EnvVars do not appear in this text.
constexpr std::string_view procdScript = R"(#!/bin/sh /etc/rc.common
USE_PROCD=1
# After network starts
START=21
# Before network stops
STOP=89
cmd="{{.Path}}{{range .Arguments}} {{.|cmd}}{{end}}"
name="{{.Name}}"
pid_file="/var/run/${name}.pid"

start_service() {
    echo "Starting ${name}"
    procd_open_instance
    procd_set_param command ${cmd}

    # respawn automatically if something died, be careful if you have an alternative process supervisor
    # if the process exits sooner than respawn_threshold, it is considered crashed and after 5 retries the service is stopped
    # if the process runs longer than respawn_threshold, it is restarted unconditionally, regardless of its exit code
    # notice that this is literal respawning of the process, not in a respawn-on-failure sense
    procd_set_param respawn ${respawn_threshold:-3600} ${respawn_timeout:-5} ${respawn_retry:-5}

    procd_set_param stdout 1             # forward stdout of the command to logd
    procd_set_param stderr 1             # same for stderr
    procd_set_param pidfile ${pid_file}  # write a pid file on instance start and remove it on stop
    procd_close_instance
    echo "${name} has been started"
}
)";

// Picks the built-in text, the checks that go with it and the option that can replace it.
enum class Flavour { Sysv, Rcs, Procd };

std::string builtinText(Flavour flavour) {
  switch (flavour) {
    // The pieces are passed as arguments and not as the format string, so the many braces of the
    // templates and the shell code come through unchanged.
    case Flavour::Sysv: return fmt::format("{}{}{}", scriptHeader, sysvVariables, scriptBody);
    case Flavour::Rcs: return fmt::format("{}{}{}", scriptHeader, rcsVariables, scriptBody);
    case Flavour::Procd: return std::string(procdScript);
  }
  // Reached only by a value outside the enumeration, since each named flavour returns above.
  return {};
}

// The built-in scripts put these values into shell code unquoted or in double quotes.
quorvel::Status checkScriptValues(const Config& config, const std::string& path, Flavour flavour) {
  // The default must stay the same as in renderScript, or the directory checked here would not be
  // the one written into the script.
  std::string logDirectory = config.Option.string(option::LogDirectory, "/var/log");
  // These two land in shell comments, which end at the line break, so staying on one line is all
  // that is asked of them.
  std::vector<std::pair<std::string_view, std::string_view>> oneLine{
      {"description", config.Description}, {"display name", config.DisplayName}};
  for (const auto& [what, value] : oneLine) {
    if (auto checked = checkOneLine(what, value); !checked) return checked;
  }
  // The path sits in the double-quoted cmd, which the script later expands unquoted and splits at
  // blanks, so it has to hold together as a single word.
  if (auto checked = checkShellWord("executable path", path); !checked) return checked;
  for (const std::string& argument : config.Arguments) {
    std::string unquoted = argument;
    std::erase(unquoted, '"');  // cmd escapes these
    if (auto checked = checkShellWord("argument", unquoted); !checked) return checked;
  }
  // The SysV script finds its name at run time from its file name, while the other two have it
  // written into their text.
  if (flavour != Flavour::Sysv) {
    if (auto checked = checkShellWord("service name", config.Name); !checked) return checked;
  }
  // The values checked from here on do not occur in the procd script, so they give no reason to
  // refuse it.
  if (flavour == Flavour::Procd) return {};
  if (auto checked = checkShellQuoted("log directory", logDirectory); !checked) return checked;
  // The script writes cd '...', and inside single quotes the shell takes every character as it is
  // except the closing quote. A directory with spaces or a dollar sign therefore passes, and one
  // with a single quote is refused.
  if (config.WorkingDirectory.find('\'') != std::string::npos) {
    return fail("working directory {} holds a single quote, which the init script cannot carry",
                cmd(config.WorkingDirectory));
  }
  if (auto checked = checkOneLine("working directory", config.WorkingDirectory); !checked) return checked;
  // Only the SysV script exports variables. Both name and value stand unquoted in the export line,
  // so each must be a plain word.
  if (flavour == Flavour::Sysv) {
    for (const auto& [name, value] : config.EnvVars) {
      if (auto checked = checkShellWord("environment variable", name); !checked) return checked;
      if (auto checked = checkShellWord("environment value", value); !checked) return checked;
    }
  }
  return {};
}

// Procd shares the SysvScript option with SysV, so a template given under that name is used for
// both; only rcS has a key of its own.
std::string_view templateKey(Flavour flavour) {
  return flavour == Flavour::Rcs ? option::RCSScript : option::SysvScript;
}

Result<std::string> renderScript(const Config& config, Flavour flavour) {
  auto path = config.execPath();
  if (!path) return std::unexpected(path.error());
  // A caller's template may place the values anywhere, so the checks, which fit the built-in
  // texts, apply only when none is given. An empty option counts as none.
  if (config.Option.string(templateKey(flavour), "").empty()) {
    if (auto checked = checkScriptValues(config, *path, flavour); !checked) return std::unexpected(checked.error());
  }
  TemplateData data = templateData(config, *path);
  data["LogDirectory"] = config.Option.string(option::LogDirectory, "/var/log");
  return render(config, templateKey(flavour), builtinText(flavour), data);
}

// Install, Uninstall and the direct script calls share this path. The file name matters beyond
// finding the script: the SysV script derives its own name, pid file and log names from it.
std::string scriptPath(const Config& config) { return "/etc/init.d/" + config.Name; }

// Puts the rendered script in its place as an executable, refusing to replace one already there.
quorvel::Status writeScript(const Config& config, Flavour flavour) {
  std::string path = scriptPath(config);
  // Looking for an existing file comes first, so a second Install ends here with the installed
  // script untouched. Rendering comes before writing, so a refused value leaves no file behind.
  if (auto absent = checkAbsent(path); !absent) return absent;
  auto text = renderScript(config, flavour);
  if (!text) return std::unexpected(text.error());
  if (auto written = writeNewFile(path, *text, 0666); !written) return written;
  // The script becomes executable in this last step, once its whole text has been written. Procd
  // relies on it, as its Install runs the script right afterwards.
  return changeMode(path, 0755);
}

// SysV and rcS answer a status query the same way.
Result<Status> scriptStatus(std::string_view command, const std::vector<std::string>& args) {
  CommandResult result = runCommand(command, true, args);
  if (result.error) return std::unexpected(*result.error);
  // The prefixes are the words echoed by the status branch of scriptBody, capital letter included,
  // so the two must be changed together. Output that starts with neither word is reported as not
  // installed.
  if (result.output.starts_with("Running")) return Status::Running;
  if (result.output.starts_with("Stopped")) return Status::Stopped;
  return fail("{}", notInstalled);
}

class SystemV : public Backend {
 public:
  using Backend::Backend;

  // A user service is refused before anything is written. Failing to write the script ends the
  // call, while the links are made on a best-effort basis and their results are dropped.
  quorvel::Status Install() override {
    if (isUserService()) return unsupported();
    if (auto written = writeScript(config_, Flavour::Sysv); !written) return written;
    std::string path = scriptPath(config_);
    // Runlevel folders missing on this host, or links already there, are no reason to fail.
    for (char level : {'2', '3', '4', '5'}) {
      (void)symlinkTo(path, fmt::format("/etc/rc{}.d/S50{}", level, config_.Name));
    }
    // Start links go to levels 2 to 5 and stop links to 0, 1 and 6, the same split as in the
    // script's INIT INFO header. For demo that gives /etc/rc2.d/S50demo and /etc/rc0.d/K02demo.
    for (char level : {'0', '1', '6'}) {
      (void)symlinkTo(path, fmt::format("/etc/rc{}.d/K02{}", level, config_.Name));
    }
    return {};
  }

  quorvel::Status Uninstall() override {
    if (isUserService()) return unsupported();
    return removeFile(scriptPath(config_));
  }

  quorvel::Status Start() override { return runQuiet("service", {config_.Name, "start"}); }
  quorvel::Status Stop() override { return runQuiet("service", {config_.Name, "stop"}); }
  // With the built-in script a service that is not running can be restarted too: its stop branch
  // prints "Not running" and exits with 0. If the process outlives the wait, stop exits with 1 and
  // no start is tried, which would only meet "Already started".
  quorvel::Status Restart() override {
    if (auto stopped = Stop(); !stopped) return stopped;
    sleepMilliseconds(50);
    return Start();
  }
  Result<service::Status> Status() override { return scriptStatus("service", {config_.Name, "status"}); }

 private:
  static quorvel::Status unsupported() { return fail("User services are not supported on SystemV."); }
};

class RCS : public Backend {
 public:
  using Backend::Backend;

  quorvel::Status Install() override {
    if (isUserService()) return unsupported();
    if (auto written = writeScript(config_, Flavour::Rcs); !written) return written;
    // A failure to make the link is returned here, unlike in SystemV: it is the single link this
    // back-end makes for starting at boot.
    return symlinkTo(scriptPath(config_), link());
  }

  quorvel::Status Uninstall() override {
    if (isUserService()) return unsupported();
    // The script goes first and the link second; if the script cannot be removed, the link is left
    // in place as well.
    if (auto removed = removeFile(scriptPath(config_)); !removed) return removed;
    return removeFile(link());
  }

  // The script is called by its full path, so this back-end does not need the "service" command.
  quorvel::Status Start() override { return runQuiet(scriptPath(config_), {"start"}); }
  quorvel::Status Stop() override { return runQuiet(scriptPath(config_), {"stop"}); }
  quorvel::Status Restart() override {
    if (auto stopped = Stop(); !stopped) return stopped;
    sleepMilliseconds(50);
    return Start();
  }
  Result<service::Status> Status() override { return scriptStatus(scriptPath(config_), {"status"}); }

 private:
  // Install and Uninstall both take the link's path from here, so they agree on it. The name demo
  // gives /etc/rc.d/S50demo.
  std::string link() const { return "/etc/rc.d/S50" + config_.Name; }
  static quorvel::Status unsupported() { return fail("User services are not supported on rcS."); }
};

// procd borrows Run, the loggers, String and Platform from a SysV service of its own.
class Procd : public Service {
 public:
  // The same program and Config go to the inner SysV service, so what is forwarded to it acts on
  // the caller's own objects.
  Procd(Interface& program, std::string platform, const Config& config)
      : sysv_(program, std::move(platform), config), config_(config), scriptPath_(scriptPath(config)) {}

  quorvel::Status Install() override {
    if (isUserService()) return unsupported();
    if (auto written = writeScript(config_, Flavour::Procd); !written) return written;
    // The script registers itself through rc.common's "enable", so it must already be on disk and
    // executable.
    return runQuiet(scriptPath_, {"enable"});
  }

  quorvel::Status Uninstall() override {
    // "disable" is a command of the script itself and so has to run before the file is removed. If
    // it fails, the script stays and the call can be repeated.
    if (auto disabled = runQuiet(scriptPath_, {"disable"}); !disabled) return disabled;
    if (isUserService()) return unsupported();
    return removeFile(scriptPath_);
  }

  quorvel::Status Start() override { return runQuiet(scriptPath_, {"start"}); }
  quorvel::Status Stop() override { return runQuiet(scriptPath_, {"stop"}); }
  // A failed Stop is returned and nothing is started. The pause before Start is 100 ms, twice that
  // of the other two back-ends.
  quorvel::Status Restart() override {
    if (auto stopped = Stop(); !stopped) return stopped;
    sleepMilliseconds(100);
    return Start();
  }

  Result<service::Status> Status() override {
    CommandResult result = runCommand(scriptPath_, true, {"status"});
    // rc.common answers 3 for a service that is not running.
    if (result.error && result.code != 3) return std::unexpected(*result.error);
    // The words are lower case here because they come from rc.common and not from scriptBody. Code
    // 3 with "inactive" gives Stopped, code 3 with any other text but "running" gives not
    // installed, and an error with another code has already been returned.
    if (result.output.starts_with("running")) return Status::Running;
    if (result.output.starts_with("inactive")) return Status::Stopped;
    return fail("{}", notInstalled);
  }

  Result<std::shared_ptr<service::Logger>> Logger(ErrorSink errs) override { return sysv_.Logger(std::move(errs)); }
  std::string Platform() const override { return sysv_.Platform(); }
  quorvel::Status Run() override { return sysv_.Run(); }
  std::string String() const override { return sysv_.String(); }
  Result<std::shared_ptr<service::Logger>> SystemLogger(ErrorSink errs) override {
    return sysv_.SystemLogger(std::move(errs));
  }

 private:
  // Read here because Procd derives from Service directly and has no Backend part of its own to
  // ask.
  bool isUserService() const { return config_.Option.boolean(option::UserService, false); }
  static quorvel::Status unsupported() { return fail("User services are not supported on SystemV."); }

  // Serves the forwarded calls only. Install, Uninstall, Start, Stop, Restart and Status are
  // written out in Procd and must not be passed on, since sysv_ would work with the SysV script
  // and the "service" command.
  SystemV sysv_;
  // A reference to the caller's Config, which must outlive this object; options are looked up
  // through it at each call.
  const Config& config_;
  std::string scriptPath_;
};

}  // namespace

// These three return the script text without touching /etc/init.d. They go through the same checks
// as Install, so a value refused there is refused here with the same message.
Result<std::string> renderSysvScript(const Config& config) { return renderScript(config, Flavour::Sysv); }
Result<std::string> renderRCSScript(const Config& config) { return renderScript(config, Flavour::Rcs); }
Result<std::string> renderProcdScript(const Config& config) { return renderScript(config, Flavour::Procd); }

std::unique_ptr<Service> newSystemVService(Interface& program, std::string platform, const Config& config) {
  return std::make_unique<SystemV>(program, std::move(platform), config);
}
std::unique_ptr<Service> newRCSService(Interface& program, std::string platform, const Config& config) {
  return std::make_unique<RCS>(program, std::move(platform), config);
}
// The platform argument is ignored: the inner SysV service is given "linux-procd" whatever the
// caller passes, and Platform is answered by that service.
std::unique_ptr<Service> newProcdService(Interface& program, std::string /*platform*/, const Config& config) {
  return std::make_unique<Procd>(program, "linux-procd", config);
}

}  // namespace quorvel::service
