/*
 * Looks a command up on the search path, runs it to completion and folds the outcome into one
 * CommandResult. A failed lookup or launch leaves code at 0 beside the error, so exitError can
 * tell it from a command that ran and failed.
 */
#include "service/command.hpp"

#include "util/process.hpp"

namespace quorvel::service {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
        // control characters; with it, UTF-8 text passes unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

CommandResult runCommand(std::string_view name, bool readStdout, const std::vector<std::string>& args) {
  CommandResult result;
  auto failed = [&](const Error& cause) {
    result.error = Error(fmt::format("{} {}", quoted(name), cause.message), cause.code);
    return result;
  };
  auto program = util::LookPath(name, util::ProcessSearchPath());
  if (!program) return failed(Error("failed: " + program.error().message, program.error().code));

  std::vector<std::string> argv{std::string(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = util::RunProgram(*program, argv, {.captureOutput = readStdout});
  if (!ran) return failed(ran.error());
  // Output is kept before success is tested, so callers can quote what a failed command printed.
  result.output = std::move(ran->output);
  if (ran->succeeded()) return result;
  result.code = ran->signal != 0 ? -1 : ran->exitStatus;
  result.error = Error(ran->failureText());
  return result;
}

}  // namespace quorvel::service
