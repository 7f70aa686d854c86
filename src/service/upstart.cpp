// The Upstart back-end: a job file in /etc/init driven through initctl. What the job file may
// hold depends on the Upstart version that /sbin/initctl reports.
#include <cctype>

#include "service/backend.hpp"
#include "service/backends.hpp"
#include "service/host.hpp"

namespace quorvel::service {

namespace {

// The built-in job file. An optional stanza that is switched off leaves an empty line behind. The
// user name is applied by a setuid stanza where HasSetUIDStanza is true, otherwise by sudo on the
// exec line. Apart from the arguments, which go through cmd, values are inserted as they are,
// which is why checkJobValues looks at them first.
constexpr std::string_view jobTemplate = R"(# {{.Description}}

{{if .DisplayName}}description    "{{.DisplayName}}"{{end}}

{{if .HasKillStanza}}kill signal INT{{end}}
{{if .ChRoot}}chroot {{.ChRoot}}{{end}}
{{if .WorkingDirectory}}chdir {{.WorkingDirectory}}{{end}}
start on filesystem or runlevel [2345]
stop on runlevel [!2345]

{{if and .UserName .HasSetUIDStanza}}setuid {{.UserName}}{{end}}

respawn
respawn limit 10 5
umask 022

console none

pre-start script
    test -x {{.Path}} || { stop; exit 0; }
end script

# Start
script
	{{if .LogOutput}}
	stdout_log="{{.LogDirectory}}/{{.Name}}.out"
	stderr_log="{{.LogDirectory}}/{{.Name}}.err"
	{{end}}
	
	if [ -f "/etc/sysconfig/{{.Name}}" ]; then
		set -a
		. /etc/sysconfig/{{.Name}}
		set +a
	fi

	exec {{if and .UserName (not .HasSetUIDStanza)}}sudo -E -u {{.UserName}} {{end}}{{.Path}}{{range .Arguments}} {{.|cmd}}{{end}}{{if .LogOutput}} >> $stdout_log 2>> $stderr_log{{end}}
end script
)";

using Version = std::array<int, 3>;

// The job's stanzas are lines of their own; its script parts are shell code.
quorvel::Status checkJobValues(const Config& config, const std::string& path, const std::string& logDirectory) {
  // These land in a comment line or in stanzas, where a line break would start a new line of the
  // job file.
  for (std::string_view value : {std::string_view(config.Description), std::string_view(config.DisplayName),
                                 std::string_view(config.ChRoot), std::string_view(config.WorkingDirectory)}) {
    if (auto checked = checkOneLine("value", value); !checked) return checked;
  }
  // The description stanza wraps the display name in double quotes, so one inside it would end the
  // text early.
  if (config.DisplayName.find('"') != std::string::npos) {
    return fail("display name {} holds a double quote, which the job file cannot carry", cmd(config.DisplayName));
  }
  // Path, service name and user name stand unquoted in the shell parts of the job, while the log
  // directory stands between double quotes, hence the different check.
  if (auto checked = checkShellWord("executable path", path); !checked) return checked;
  if (auto checked = checkShellWord("service name", config.Name); !checked) return checked;
  if (auto checked = checkShellWord("user name", config.UserName); !checked) return checked;
  if (auto checked = checkShellQuoted("log directory", logDirectory); !checked) return checked;
  for (const std::string& argument : config.Arguments) {
    std::string unquoted = argument;
    std::erase(unquoted, '"');  // cmd escapes these
    if (auto checked = checkShellQuoted("argument", unquoted); !checked) return checked;
  }
  return {};
}

class Upstart : public Backend {
 public:
  using Backend::Backend;

  quorvel::Status Install() override {
    if (isUserService()) return unsupported();
    std::string path = jobPath();
    // An existing job file stops the installation before anything is rendered, and rendering comes
    // before writing, so a template error leaves no new file behind.
    if (auto absent = checkAbsent(path); !absent) return absent;
    auto text = renderJob(hasKillStanza(), hasSetUIDStanza());
    if (!text) return std::unexpected(text.error());
    return writeNewFile(path, *text, 0666);
  }

  quorvel::Status Uninstall() override {
    if (isUserService()) return unsupported();
    return removeFile(jobPath());
  }

  quorvel::Status Start() override { return runQuiet("initctl", {"start", config_.Name}); }
  quorvel::Status Stop() override { return runQuiet("initctl", {"stop", config_.Name}); }
  quorvel::Status Restart() override { return runQuiet("initctl", {"restart", config_.Name}); }

  Result<service::Status> Status() override {
    CommandResult result = runCommand("initctl", true, {"status", config_.Name});
    // A nonzero exit code is not passed on as an error: the output is still examined, and if it
    // matches neither prefix below, the service is reported as not installed.
    if (result.code == 0 && result.error) return std::unexpected(*result.error);
    if (result.output.starts_with(config_.Name + " start/running")) return Status::Running;
    if (result.output.starts_with(config_.Name + " stop/waiting")) return Status::Stopped;
    return fail("{}", notInstalled);
  }

  Result<std::string> renderJob(bool killStanza, bool setUIDStanza) const {
    auto path = config_.execPath();
    if (!path) return std::unexpected(path.error());
    TemplateData data = templateData(config_, *path);
    // The template engine refuses a name that is absent from the data, so these four are set even
    // when they are false or unused.
    data["HasKillStanza"] = killStanza;
    data["HasSetUIDStanza"] = setUIDStanza;
    data["LogOutput"] = config_.Option.boolean(option::LogOutput, false);
    data["LogDirectory"] = logDirectory();
    // With a template given through the option the checks are skipped, since they follow from
    // where the built-in one puts each value.
    if (config_.Option.string(option::UpstartScript, "").empty()) {
      if (auto checked = checkJobValues(config_, *path, logDirectory()); !checked) {
        return std::unexpected(checked.error());
      }
    }
    return render(config_, option::UpstartScript, jobTemplate, data);
  }

 private:
  std::string jobPath() const { return "/etc/init/" + config_.Name + ".conf"; }
  static quorvel::Status unsupported() { return fail("User services are not supported on Upstart."); }

  // Runs initctl on each call, so Install runs it twice. An error or output without a full version
  // gives nullopt.
  static std::optional<Version> upstartVersion() {
    CommandResult result = runCommand("/sbin/initctl", true, {"--version"});
    if (result.error) return std::nullopt;
    return upstartVersionFrom(result.output);
  }
  // Without a known version both stanzas are taken as supported.
  static bool hasKillStanza() {
    auto version = upstartVersion();
    return !version || *version > Version{0, 6, 5};
  }
  static bool hasSetUIDStanza() {
    auto version = upstartVersion();
    // The comparison goes number by number, so 1.12.0 is above 1.4.0, while 1.4.0 itself does not
    // pass.
    return !version || *version > Version{1, 4, 0};
  }
};

}  // namespace

namespace {

// Matches "\d+.\d+.\d+)" (`runs` digit runs, each but the last followed by any one character,
// then a closing parenthesis) at `pos`, longest runs first as a backtracking matcher would;
// gives where the closing parenthesis is.
std::optional<size_t> versionEnd(std::string_view text, size_t pos, int runs) {
  size_t end = pos;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  // For "1.12.1)" with three runs, the first run ends at 1, the search goes on at 2 and ends at 4,
  // goes on at 5 and finds the parenthesis at 6. Without a digit at pos the loop body is not
  // entered and there is no match.
  for (size_t stop = end; stop > pos; --stop) {
    if (stop >= text.size()) continue;
    if (runs == 1) {
      if (text[stop] == ')') return stop;
    } else if (auto found = versionEnd(text, stop + 1, runs - 1)) {
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace

// The version in the first "initctl (upstart X.Y.Z)" of the output.
std::optional<std::array<int, 3>> upstartVersionFrom(const std::string& output) {
  constexpr std::string_view prefix = "initctl (upstart ";
  // Occurrences not followed by a full version are passed over: "initctl (upstart 1.5)" has only
  // two runs and, if alone, gives no version.
  for (size_t at = output.find(prefix); at != std::string::npos; at = output.find(prefix, at + 1)) {
    size_t start = at + prefix.size();
    if (auto end = versionEnd(output, start, 3)) return parseVersion(output.substr(start, *end - start));
  }
  return std::nullopt;
}

// Takes the stanza flags from the caller, so the job is rendered without asking initctl for its
// version.
Result<std::string> renderUpstartJob(const Config& config, bool hasKillStanza, bool hasSetUIDStanza) {
  return Upstart(inertProgram(), "linux-upstart", config).renderJob(hasKillStanza, hasSetUIDStanza);
}

std::unique_ptr<Service> newUpstartService(Interface& program, std::string platform, const Config& config) {
  return std::make_unique<Upstart>(program, std::move(platform), config);
}

}  // namespace quorvel::service
