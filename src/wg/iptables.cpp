#include "wg/iptables.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/process.hpp"

namespace quorvel::wg {

namespace {

// iptables waits this long for the xtables lock that other programs (container runtimes,
// fail2ban) take now and then; the whole run is cut off a little later. Both bound the time that
// Create and Close, which hold the interface lock, can spend here.
constexpr const char* kLockWaitSeconds = "5";
constexpr auto kRunLimit = std::chrono::seconds(10);

// More copies than this cannot come from us: each start checks before it inserts.
constexpr int kMostCopies = 16;

// "iptables -C" exits with 1 when the rule is not there; other failures have other statuses.
constexpr int kRuleAbsentStatus = 1;

// -t TABLE OPERATION CHAIN MATCHES... -m comment --comment quorvel -j TARGET; Insert puts the
// position after the chain.
std::vector<std::string> command(const std::string& operation, const FirewallRule& rule) {
  std::vector<std::string> args{"-t", rule.table, operation, rule.chain};
  args.insert(args.end(), rule.matches.begin(), rule.matches.end());
  args.insert(args.end(), {"-m", "comment", "--comment", kRuleComment, "-j", rule.target});
  return args;
}

}  // namespace

std::vector<FirewallRule> firewallRules(const FirewallSettings& s) {
  const std::string& name = s.interfaceName;
  return {
      {"filter", "FORWARD", {"-i", name}, "ACCEPT"},
      {"filter", "FORWARD", {"-o", name}, "ACCEPT"},
      {"nat", "POSTROUTING", {"-s", s.clientNetwork, "-o", s.outwardDevice}, "MASQUERADE"},
      {"filter", "INPUT", {"-p", "udp", "--dport", std::to_string(s.wireguardPort)}, "ACCEPT"},
      {"filter", "INPUT", {"-p", "tcp", "--dport", std::to_string(s.adminPort)}, "ACCEPT"},
      {"filter", "INPUT", {"-p", "tcp", "--dport", s.proxyPort}, "ACCEPT"},
  };
}

Status ensureIptables(const std::string& searchPath, std::ostream& out, const char* command) {
  if (util::LookPath(command, searchPath)) return {};
  auto manager = util::LookPath("yum", searchPath);
  if (!manager) {
    manager = util::LookPath("apt", searchPath);
    if (!manager) {
      out << "Please install iptables first\n";
      return fail(manager.error());
    }
  }
  auto ran = util::RunProgram(*manager, {*manager, "install", "-y", "iptables"},
                              {.errors = util::ErrorOutput::WithOutput});
  if (!ran) return fail("{} {}", *manager, ran.error());
  if (!ran->succeeded()) {
    out << fmt::format("Failed to install iptables: {}\n", ran->output);
    return fail("{}", ran->failureText());
  }
  return {};
}

Result<Iptables> Iptables::New(const std::string& searchPath, const char* command) {
  auto program = util::LookPath(command, searchPath);
  if (!program) return fail(program.error());
  Iptables handle(*program);
  if (auto works = handle.run({"--version"}); !works) return fail(works.error());
  return handle;
}

Result<bool> Iptables::Contains(const FirewallRule& rule) const {
  auto args = command("-C", rule);
  auto ran = execute(args);
  if (!ran) return fail(ran.error());
  if (ran->succeeded()) return true;
  if (ran->signal == 0 && ran->exitStatus == kRuleAbsentStatus) return false;
  return fail(failure(args, *ran));
}

Status Iptables::Insert(const FirewallRule& rule, int position) const {
  auto args = command("-I", rule);
  args.insert(args.begin() + 4, std::to_string(position));
  return run(std::move(args));
}

Status Iptables::Delete(const FirewallRule& rule) const { return run(command("-D", rule)); }

int Iptables::DeleteAll(const FirewallRule& rule) const {
  int deleted = 0;
  while (deleted < kMostCopies && Delete(rule)) ++deleted;
  return deleted;
}

Status Iptables::run(std::vector<std::string> args) const {
  auto ran = execute(args);
  if (!ran) return fail(ran.error());
  if (!ran->succeeded()) return fail(failure(args, *ran));
  return {};
}

Result<util::ProcessResult> Iptables::execute(std::vector<std::string>& args) const {
  args.insert(args.begin(), program_);
  if (args[1] != "--version") args.insert(args.end(), {"--wait", kLockWaitSeconds});
  auto ran = util::RunProgram(program_, args, {.errors = util::ErrorOutput::WithOutput, .timeout = kRunLimit});
  if (!ran) return fail("{} {}", program_, ran.error());
  return ran;
}

Error Iptables::failure(const std::vector<std::string>& args, const util::ProcessResult& ran) {
  return Error(fmt::format("running [{}]: {}: {}", fmt::join(args, " "), ran.failureText(), ran.output));
}

}  // namespace quorvel::wg
