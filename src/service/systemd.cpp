// The systemd back-end: a unit in /etc/systemd/system (or, for a per-user service, in
// ~/.config/systemd/user) driven through systemctl.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <cctype>

#include "service/backend.hpp"
#include "service/backends.hpp"

namespace quorvel::service {

namespace {

// Path settings (the condition, RootDirectory) take the rest of the line verbatim: systemd
// neither unquotes nor unescapes them, so a quoted root is refused as not absolute and an
// escaped space never matches the real file. Only ExecStart is split and unescaped.
constexpr std::string_view unitTemplate = R"([Unit]
Description={{.Description}}
ConditionFileIsExecutable={{.Path}}
{{range $i, $dep := .Dependencies}} 
{{$dep}} {{end}}

[Service]
StartLimitInterval=5
StartLimitBurst=10
ExecStart={{.Path|cmdEscape}}{{range .Arguments}} {{.|cmd}}{{end}}
{{if .ChRoot}}RootDirectory={{.ChRoot}}{{end}}
{{if .WorkingDirectory}}WorkingDirectory={{.WorkingDirectory|cmdEscape}}{{end}}
{{if .UserName}}User={{.UserName}}{{end}}
{{if .ReloadSignal}}ExecReload=/bin/kill -{{.ReloadSignal}} "$MAINPID"{{end}}
{{if .PIDFile}}PIDFile={{.PIDFile|cmd}}{{end}}
{{if and .LogOutput .HasOutputFileSupport -}}
StandardOutput=file:{{.LogDirectory}}/{{.Name}}.out
StandardError=file:{{.LogDirectory}}/{{.Name}}.err
{{- end}}
{{if gt .LimitNOFILE -1 }}LimitNOFILE={{.LimitNOFILE}}{{end}}
{{if .Restart}}Restart={{.Restart}}{{end}}
{{if .SuccessExitStatus}}SuccessExitStatus={{.SuccessExitStatus}}{{end}}
RestartSec=30
EnvironmentFile=-/etc/sysconfig/{{.Name}}
{{if .KillMode}}KillMode={{.KillMode}}{{end}}
{{if .KillSignal}}KillSignal={{.KillSignal}}{{end}}
{{if .TimeoutStopSec}}TimeoutStopSec={{.TimeoutStopSec}}{{end}}

{{range $k, $v := .EnvVars -}}
Environment={{$k}}={{$v}}
{{end -}}
[Install]
WantedBy=multi-user.target
)";

// Every value lands on a unit line of its own; a line break inside one would add directives.
quorvel::Status checkUnitValues(const TemplateData& data) {
  // Strings, list entries and map entries are the kinds that can carry a line break; flags and
  // numbers match no branch and pass through. The walk ends at the first value refused, and that
  // failure carries the value's template name.
  for (const auto& [name, value] : data) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      if (auto checked = checkOneLine(name, *text); !checked) return checked;
    } else if (const auto* list = std::get_if<TemplateList>(&value)) {
      for (const std::string& entry : *list) {
        if (auto checked = checkOneLine(name, entry); !checked) return checked;
      }
    } else if (const auto* map = std::get_if<TemplateMap>(&value)) {
      for (const auto& [key, entry] : *map) {
        // Key and value are checked as one joined text, so a line break in either half is caught:
        // they share one Environment= line.
        if (auto checked = checkOneLine(name, key + "=" + entry); !checked) return checked;
      }
    }
  }
  return {};
}

// The password database is asked first, by effective user id, and HOME is used when it has no
// entry or an empty directory. Both results are copied into a string before returning, which
// matters because entry.pw_dir points into the local buffer.
Result<std::string> homeDirectory() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, and the buffer then gets 16384 bytes.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing user is not an error to getpwuid_r: it returns 0 and leaves found null. That is why
  // the final message tells an error number from "no such user".
  int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
  if (found && entry.pw_dir && *entry.pw_dir) return std::string(entry.pw_dir);
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  return fail("user: unknown home directory for user id {}: {}", ::geteuid(),
              error ? std::strerror(error) : "no such user");
}

// Holds no state of its own: the unit path, the --user flag and the unit text are worked out from
// config_ on each call. UserService must therefore have the same value at Install and at
// Uninstall, or the two look in different directories.
class Systemd : public Backend {
 public:
  using Backend::Backend;

  // The order matters. The path must be free before anything is rendered, the text must be
  // complete before the file is created, and the file must exist before "enable" can find the unit
  // and read its [Install] section. The first failing step ends the call with its error.
  quorvel::Status Install() override {
    auto path = configPath();
    if (!path) return std::unexpected(path.error());
    if (auto absent = checkAbsent(*path); !absent) return absent;
    auto text = renderUnit(hasOutputFileSupport());
    if (!text) return std::unexpected(text.error());
    if (auto written = writeNewFile(*path, *text, 0644); !written) return written;
    if (auto enabled = run("enable", {unitName()}); !enabled) return enabled;
    return run("daemon-reload", {});
  }

  // The unit is disabled while its file is still there. If that fails the file stays, so the call
  // can be repeated. The closing daemon-reload makes systemd drop the definition it had loaded.
  quorvel::Status Uninstall() override {
    if (auto disabled = run("disable", {unitName()}); !disabled) return disabled;
    auto path = configPath();
    if (!path) return std::unexpected(path.error());
    if (auto removed = removeFile(*path); !removed) return removed;
    return run("daemon-reload", {});
  }

  quorvel::Status Start() override { return run("start", {unitName()}); }
  quorvel::Status Stop() override { return run("stop", {unitName()}); }
  quorvel::Status Restart() override { return run("restart", {unitName()}); }

  Result<service::Status> Status() override {
    CommandResult active = runWithOutput("systemctl", {"is-active", unitName()});
    // is-active exits with a non-zero code for a unit that is not active, so an error beside such
    // a code is expected and the printed state decides. Only an error with code 0 is handed back
    // here.
    if (active.code == 0 && active.error) return std::unexpected(*active.error);
    const std::string& state = active.output;
    // The prefixes do not overlap: "activating" differs from "active" at the sixth letter, and
    // "inactive" begins otherwise, so the order of the tests does not change the answer.
    if (state.starts_with("active")) return Status::Running;
    if (state.starts_with("inactive")) {
      // systemctl also prints "inactive" for a unit it does not know, so the list of unit files
      // has to tell a stopped service from one that was not installed.
      CommandResult files = runWithOutput("systemctl", {"list-unit-files", "-t", "service", unitName()});
      if (files.code == 0 && files.error) return std::unexpected(*files.error);
      if (files.output.find(config_.Name) != std::string::npos) return Status::Stopped;
      return fail("{}", notInstalled);
    }
    // A unit still starting up counts as running, while a failed one is reported as an error and
    // not as Stopped. Any other text, empty output included, ends as not installed.
    if (state.starts_with("activating")) return Status::Running;
    if (state.starts_with("failed")) return fail("service in failed state");
    return fail("{}", notInstalled);
  }

  // The file support flag is a parameter, so the unit can be rendered for either case without
  // asking systemctl for its version.
  Result<std::string> renderUnit(bool outputFileSupport) const {
    auto path = config_.execPath();
    if (!path) return std::unexpected(path.error());
    const KeyValue& options = config_.Option;
    TemplateData data = templateData(config_, *path);
    data["HasOutputFileSupport"] = outputFileSupport;
    data["ReloadSignal"] = options.string(option::ReloadSignal, "");
    data["PIDFile"] = options.string(option::PIDFile, "");
    // -1 stands for "not set" and matches the template's "gt .LimitNOFILE -1" test: -1 leaves the
    // line out, while 0 writes LimitNOFILE=0.
    data["LimitNOFILE"] = std::int64_t{options.integer(option::LimitNOFILE, -1)};
    data["Restart"] = options.string(option::Restart, "always");
    data["SuccessExitStatus"] = options.string(option::SuccessExitStatus, "");
    data["LogOutput"] = options.boolean(option::LogOutput, false);
    data["LogDirectory"] = logDirectory();
    data["KillMode"] = options.string(option::KillMode, "");
    data["KillSignal"] = options.string(option::KillSignal, "");
    data["TimeoutStopSec"] = options.string(option::TimeoutStopSec, "");
    // The check fits the layout of the built-in template, so it is skipped when the caller brings
    // a template of their own. An empty SystemdScript counts as none.
    if (options.string(option::SystemdScript, "").empty()) {
      if (auto checked = checkUnitValues(data); !checked) return std::unexpected(checked.error());
    }
    return render(config_, option::SystemdScript, unitTemplate, data);
  }

 private:
  std::string unitName() const { return config_.Name + ".service"; }

  // For a user service this also creates the missing directories, so that Install can write there.
  // With the home directory /root and the name demo the result is
  // /root/.config/systemd/user/demo.service. The system directory is taken as it is.
  Result<std::string> configPath() const {
    if (!isUserService()) return "/etc/systemd/system/" + unitName();
    auto home = homeDirectory();
    if (!home) return std::unexpected(home.error());
    std::filesystem::path directory = std::filesystem::path(*home) / ".config/systemd/user";
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) return fail("mkdir {}: {}", directory.string(), error.message());
    return (directory / unitName()).string();
  }

  // Puts --user between the action and its arguments, as in "systemctl enable --user
  // demo.service", so that the command reaches the user's own manager and not the system one.
  quorvel::Status run(const std::string& action, std::vector<std::string> args) const {
    std::vector<std::string> line{action};
    if (isUserService()) line.push_back("--user");
    line.insert(line.end(), args.begin(), args.end());
    return runQuiet("systemctl", line);
  }

  // Takes args by value because it appends --user to them; systemctl accepts options after the
  // unit name too.
  CommandResult runWithOutput(std::string_view command, std::vector<std::string> args) const {
    if (isUserService()) args.push_back("--user");
    return runCommand(command, true, args);
  }

  bool hasOutputFileSupport() const {
    long long version = systemdVersion();
    // StandardOutput=file: needs systemd 236 or later, so 235 gives false and 236 true. An unknown
    // version, -1, is taken as recent enough.
    return version == -1 || version > 235;
  }

  long long systemdVersion() const {
    CommandResult result = runWithOutput("systemctl", {"--version"});
    if (result.error) return -1;
    return systemdVersionFrom(result.output);
  }
};

}  // namespace

// The number after the first "systemd " that a digit follows.
long long systemdVersionFrom(const std::string& output) {
  constexpr std::string_view word = "systemd ";
  // In "systemd 249 (249.11)" the word is found at 0, the digits run from 8 up to 11, and the
  // result is 249. When no digit follows the word, the search goes on one character further along.
  for (size_t at = output.find(word); at != std::string::npos; at = output.find(word, at + 1)) {
    size_t first = at + word.size();
    size_t last = first;
    while (last < output.size() && std::isdigit(static_cast<unsigned char>(output[last]))) ++last;
    if (last == first) continue;
    long long version = 0;
    auto [end, ec] = std::from_chars(output.data() + first, output.data() + last, version);
    if (ec != std::errc() || end != output.data() + last) return -1;  // too large
    return version;
  }
  return -1;
}

// Gives the unit text without installing anything. The Systemd object lives for this one call, and
// its program is a placeholder because rendering does not start or stop it.
Result<std::string> renderSystemdUnit(const Config& config, bool hasOutputFileSupport) {
  return Systemd(inertProgram(), "linux-systemd", config).renderUnit(hasOutputFileSupport);
}

std::unique_ptr<Service> newSystemdService(Interface& program, std::string platform, const Config& config) {
  return std::make_unique<Systemd>(program, std::move(platform), config);
}

}  // namespace quorvel::service
