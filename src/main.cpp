// The process entry: fixes the process-wide values, reads the options (-s, -hash-password),
// checks for root and hands the action to the service layer.

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "admin/auth/password.hpp"
#include "program.hpp"
#include "service/service.hpp"
#include "util/descriptor_limit.hpp"
#include "util/log.hpp"
#include "util/program_directory.hpp"

namespace {

constexpr std::string_view kActionHelp =
    R"(service control, such as "start", "stop", "restart", "install", "uninstall".)";
constexpr std::string_view kDefaultAction = "run";

void printUsage(const char* program) {
  std::fprintf(stderr,
               "Usage of %s:\n  -hash-password\n    \tread a password from standard input and "
               "print its Argon2id hash for the \"password\" setting\n  -s string\n    \t%.*s "
               "(default \"%.*s\")\n",
               program, static_cast<int>(kActionHelp.size()), kActionHelp.data(),
               static_cast<int>(kDefaultAction.size()), kDefaultAction.data());
}

// The conventions of the standard flag syntax: -s value, -s=value, --s value, --s=value; -h and
// -help ask for the usage; parsing stops at the first argument that is not an option, or after
// "--". Gives the action, or the exit status when the process is to end.
struct Parsed {
  std::string action;
  bool hashPassword = false;
  std::optional<int> exitStatus;
};

Parsed parseCommandLine(int argc, char** argv) {
  Parsed parsed{std::string(kDefaultAction), false, std::nullopt};
  auto refuse = [&](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    printUsage(argv[0]);
    parsed.exitStatus = 2;
    return parsed;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return refuse("bad flag syntax: " + std::string(arg));
    std::optional<std::string_view> value;
    if (auto equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name == "h" || name == "help") {
      printUsage(argv[0]);
      parsed.exitStatus = 0;
      return parsed;
    }
    if (name == "hash-password") {
      if (value) return refuse("invalid boolean flag hash-password: " + std::string(*value));
      parsed.hashPassword = true;
      continue;
    }
    if (name != "s") return refuse("flag provided but not defined: -" + std::string(name));
    if (!value) {
      if (i + 1 >= argc) return refuse("flag needs an argument: -s");
      value = argv[++i];
    }
    parsed.action = *value;
  }
  return parsed;
}

// One line of standard input, without echo when it is a terminal.
std::optional<std::string> readPassword() {
  termios saved{};
  bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    std::fputs("Password: ", stderr);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  bool read = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  }
  if (!read && line.empty()) return std::nullopt;
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

// Hashing needs no privilege: it touches nothing but standard input and output.
int printPasswordHash() {
  auto password = readPassword();
  if (!password || password->empty()) {
    std::fputs("error: no password on standard input\n", stderr);
    return 1;
  }
  auto hash = quorvel::admin::hashPassword(*password);
  if (!hash) {
    std::fprintf(stderr, "error: %s\n", hash.error().what().c_str());
    return 1;
  }
  std::printf("%s\n", hash->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread or socket exists; a limit that cannot be raised is not worth stopping for.
  if (auto raised = quorvel::util::RaiseDescriptorLimit(); !raised)
    quorvel::log::warn("cannot raise the descriptor limit: {}", raised.error());
  if (auto status = quorvel::util::InitProgramDirectory(); !status)
    quorvel::log::fatal("error: {}", status.error());
  quorvel::service::ChooseSystem(quorvel::service::HostSystems());

  Parsed parsed = parseCommandLine(argc, argv);
  if (parsed.exitStatus) return *parsed.exitStatus;
  if (parsed.hashPassword) return printPasswordHash();

  if (::geteuid() != 0) quorvel::log::fatal("please run quorvel as root");

  quorvel::serviceHandler(parsed.action);
  // Threads of the run sequence (web server, relay) end with the process, not one by one.
  std::fflush(stdout);
  std::quick_exit(0);
}
