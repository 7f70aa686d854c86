#include "wg/iptables.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "wg/program_runner.hpp"

namespace quorvel::wg {

std::vector<FirewallRule> firewallRules(const FirewallSettings& s) {
  const std::string& name = s.interfaceName;
  return {
      {"filter", "FORWARD", {"-i", name, "-j", "ACCEPT"}},
      {"filter", "FORWARD", {"-o", name, "-j", "ACCEPT"}},
      {"nat", "POSTROUTING", {"-s", s.clientNetwork, "-o", s.outwardDevice, "-j", "MASQUERADE"}},
      {"filter", "INPUT", {"-p", "udp", "--dport", std::to_string(s.wireguardPort), "-j", "ACCEPT"}},
      {"filter", "INPUT", {"-p", "tcp", "--dport", std::to_string(s.adminPort), "-j", "ACCEPT"}},
      {"filter", "INPUT", {"-p", "tcp", "--dport", s.proxyPort, "-j", "ACCEPT"}},
  };
}

Status ensureIptables(const std::string& searchPath, std::ostream& out) {
  if (lookPath("iptables", searchPath)) return {};
  auto manager = lookPath("yum", searchPath);
  if (!manager) {
    manager = lookPath("apt", searchPath);
    if (!manager) {
      out << "Please install iptables first\n";
      return fail(manager.error());
    }
  }
  auto ran = runProgram({*manager, "install", "-y", "iptables"});
  if (!ran) return fail(ran.error());
  if (!ran->succeeded()) {
    out << fmt::format("Failed to install iptables: {}\n", ran->output);
    return fail("{}", ran->failureText());
  }
  return {};
}

Result<Iptables> Iptables::New(const std::string& searchPath) {
  auto program = lookPath("iptables", searchPath);
  if (!program) return fail(program.error());
  Iptables handle(*program);
  if (auto works = handle.run({"--version"}); !works) return fail(works.error());
  return handle;
}

Status Iptables::Insert(const FirewallRule& rule, int position) const {
  std::vector<std::string> args{"-t", rule.table, "-I", rule.chain, std::to_string(position)};
  args.insert(args.end(), rule.args.begin(), rule.args.end());
  return run(std::move(args));
}

Status Iptables::Delete(const FirewallRule& rule) const {
  std::vector<std::string> args{"-t", rule.table, "-D", rule.chain};
  args.insert(args.end(), rule.args.begin(), rule.args.end());
  return run(std::move(args));
}

// --wait: other programs (container runtimes, fail2ban) hold the xtables lock now and then.
Status Iptables::run(std::vector<std::string> args) const {
  args.insert(args.begin(), program_);
  if (args[1] != "--version") args.push_back("--wait");
  auto ran = runProgram(args);
  if (!ran) return fail(ran.error());
  if (!ran->succeeded()) {
    return fail("running [{}]: {}: {}", fmt::join(args, " "), ran->failureText(), ran->output);
  }
  return {};
}

}  // namespace quorvel::wg
