#pragma once
// What every init-system back-end shares: the program, platform and description it was made
// with, Run, the loggers, String, and the helpers of installing (template choice, the rendered
// file, the "already exists" test) and of status answers.

#include <string>
#include <string_view>
#include <vector>

#include "service/command.hpp"
#include "service/service.hpp"
#include "service/text_template.hpp"

namespace quorvel::service {

inline constexpr std::string_view notInstalled = "the service is not installed";

class Backend : public Service {
 public:
  Result<std::shared_ptr<service::Logger>> Logger(ErrorSink errs) override;
  std::string Platform() const override { return platform_; }
  quorvel::Status Run() override;
  std::string String() const override;
  Result<std::shared_ptr<service::Logger>> SystemLogger(ErrorSink errs) override;

  Backend(Interface& program, std::string platform, const Config& config)
      : program_(program), platform_(std::move(platform)), config_(config) {}

 protected:

  bool isUserService() const { return config_.Option.boolean(option::UserService, false); }
  std::string logDirectory() const { return config_.Option.string(option::LogDirectory, "/var/log"); }

  Interface& program_;
  std::string platform_;
  const Config& config_;
};

// A program that does nothing, for back-ends made only to render their files.
Interface& inertProgram();

// The template functions every template may call.
std::string cmd(std::string_view text);        // "text" with inner double quotes escaped
std::string cmdEscape(std::string_view text);  // spaces as \x20
const TemplateFunctions& templateFunctions();

// Every field of the description by name, plus Path.
TemplateData templateData(const Config& config, const std::string& path);

// Renders the custom template held by option `key` when it is a non-empty text, else `builtin`.
Result<std::string> render(const Config& config, std::string_view key, std::string_view builtin,
                           const TemplateData& data);

// "Init already exists: PATH" when a file-status query on `path` succeeds.
quorvel::Status checkAbsent(const std::string& path);
// Creates `path` (failing if it exists) with `mode` before the umask, writes `text`, closes it.
quorvel::Status writeNewFile(const std::string& path, const std::string& text, mode_t mode);
quorvel::Status changeMode(const std::string& path, mode_t mode);
quorvel::Status removeFile(const std::string& path);
quorvel::Status symlinkTo(const std::string& target, const std::string& link);

// The error of a command that ran (its exit error) or could not run.
quorvel::Status commandStatus(const CommandResult& result);
quorvel::Status runQuiet(std::string_view name, const std::vector<std::string>& args);
void sleepMilliseconds(int milliseconds);

// Refuses a value the built-in shell scripts cannot carry without the shell reading it as code:
// `what` names the value in the error.
quorvel::Status checkShellWord(std::string_view what, std::string_view value);
quorvel::Status checkShellQuoted(std::string_view what, std::string_view value);
// Refuses line breaks and other control characters, which would start lines of their own.
quorvel::Status checkOneLine(std::string_view what, std::string_view value);

}  // namespace quorvel::service
