// The OpenRC back-end: a script in /etc/init.d run under supervise-daemon, registered with
// rc-update and driven through rc-service.
#include "service/backend.hpp"
#include "service/backends.hpp"

namespace quorvel::service {

namespace {

// The literal starts right after the parenthesis because "#!" must be the first two bytes of the
// script. Arguments are joined into one quoted string, so "-c" and "a.toml" give command_args="-c
// a.toml ". The second name= takes the file name of the resolved command, so /opt/app/agent, if
// not a link, logs to agent.log and agent.err in the log directory.
constexpr std::string_view scriptTemplate = R"(#!/sbin/openrc-run
supervisor=supervise-daemon
name="{{.DisplayName}}"
description="{{.Description}}"
command={{.Path|cmdEscape}}
{{- if .Arguments }}
command_args="{{range .Arguments}}{{.}} {{end}}"
{{- end }}
name=$(basename $(readlink -f $command))
supervise_daemon_args="--stdout {{.LogDirectory}}/${name}.log --stderr {{.LogDirectory}}/${name}.err"

{{range $k, $v := .EnvVars -}}
export {{$k}}={{$v}}
{{end -}}

{{- if .Dependencies }}
depend() {
{{- range $i, $dep := .Dependencies}} 
{{"\t"}}{{$dep}}{{end}}
}
{{- end}}
)";

// Every value but the dependency lines lands in shell code.
quorvel::Status checkScriptValues(const Config& config, const std::string& path, const std::string& logDirectory) {
  // The display name and description land inside double quotes, while the path and the environment
  // pairs land outside them, hence the two kinds of check.
  if (auto checked = checkShellQuoted("display name", config.DisplayName); !checked) return checked;
  if (auto checked = checkShellQuoted("description", config.Description); !checked) return checked;
  if (auto checked = checkShellWord("executable path", path); !checked) return checked;
  if (auto checked = checkShellWord("log directory", logDirectory); !checked) return checked;
  for (const std::string& argument : config.Arguments) {
    if (auto checked = checkShellWord("argument", argument); !checked) return checked;
  }
  for (const auto& [name, value] : config.EnvVars) {
    if (auto checked = checkShellWord("environment variable", name); !checked) return checked;
    if (auto checked = checkShellWord("environment value", value); !checked) return checked;
  }
  // Dependencies become whole lines of the depend() body and need their spaces, as in "need net",
  // so the test here is for one line, not one word.
  for (const std::string& dependency : config.Dependencies) {
    if (auto checked = checkOneLine("dependency", dependency); !checked) return checked;
  }
  return {};
}

class OpenRC : public Backend {
 public:
  using Backend::Backend;

  quorvel::Status Install() override {
    if (isUserService()) return unsupported();
    std::string path = scriptPath();
    if (auto absent = checkAbsent(path); !absent) return absent;
    // Rendering comes before the write, so a value that fails its check leaves no file behind.
    auto text = renderScript();
    if (!text) return std::unexpected(text.error());
    if (auto written = writeNewFile(path, *text, 0666); !written) return written;
    // The umask can only take bits away from the creation mode, and 0666 has no execute bit, which
    // OpenRC needs to run the script.
    if (auto mode = changeMode(path, 0755); !mode) return mode;
    return runAction("add");
  }

  quorvel::Status Uninstall() override {
    if (isUserService()) return unsupported();
    // If the script cannot be removed, rc-update is not called and the service stays registered.
    if (auto removed = removeFile(scriptPath()); !removed) return removed;
    return runAction("delete");
  }

  quorvel::Status Start() override { return runQuiet("rc-service", {config_.Name, "start"}); }
  quorvel::Status Stop() override { return runQuiet("rc-service", {config_.Name, "stop"}); }
  quorvel::Status Restart() override {
    // A failed stop ends the restart, so Start is not tried while the old instance may still be
    // running.
    if (auto stopped = Stop(); !stopped) return stopped;
    sleepMilliseconds(50);
    return Start();
  }

  Result<service::Status> Status() override {
    CommandResult result = runCommand("rc-service", true, {config_.Name, "status"});
    if (!result.error) return Status::Running;
    // Code 0 beside an error means rc-service could not be run, so the cause is passed on. Status
    // 3 is a stopped service and a normal answer, not an error. A command ended by a signal has
    // code -1 and reaches the default branch, which adds the captured output.
    switch (result.code) {
      case 0: return std::unexpected(*result.error);
      case 1: return std::unexpected(*result.error);
      case 2: return fail("{}", notInstalled);
      case 3: return Status::Stopped;
      default: return fail("unknown error: {} - {}", result.output, *result.error);
    }
  }

  Result<std::string> renderScript() const {
    auto path = config_.execPath();
    if (!path) return std::unexpected(path.error());
    TemplateData data = templateData(config_, *path);
    data["LogDirectory"] = logDirectory();
    // The checks fit the quoting of the built-in template, so they run just when render will use
    // it: an empty OpenRCScript counts as no custom script in both places.
    if (config_.Option.string(option::OpenRCScript, "").empty()) {
      if (auto checked = checkScriptValues(config_, *path, logDirectory()); !checked) {
        return std::unexpected(checked.error());
      }
    }
    return render(config_, option::OpenRCScript, scriptTemplate, data);
  }

 private:
  std::string scriptPath() const { return "/etc/init.d/" + config_.Name; }
  quorvel::Status runAction(const std::string& action) const { return runQuiet("rc-update", {action, config_.Name}); }
  static quorvel::Status unsupported() { return fail("user services are not supported on OpenRC"); }
};

}  // namespace

Result<std::string> renderOpenRCScript(const Config& config) {
  // Rendering needs no real program, and the temporary back-end ends with this statement while the
  // returned text is its own copy.
  return OpenRC(inertProgram(), "linux-openrc", config).renderScript();
}

// The back-end stores program and config as references, so both must outlive the returned service.
std::unique_ptr<Service> newOpenRCService(Interface& program, std::string platform, const Config& config) {
  return std::make_unique<OpenRC>(program, std::move(platform), config);
}

}  // namespace quorvel::service
