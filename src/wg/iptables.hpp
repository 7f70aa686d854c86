#pragma once
// The firewall through the host's iptables command (IPv4) and its twin ip6tables (IPv6): the
// presence step that installs them when missing, the handle that runs one, and the six rules that
// admit the service and masquerade the clients, one table for both families.

#include <ostream>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/process.hpp"

namespace quorvel::wg {

// A rule as its parts: the matches and the target are apart, so that no value among the matches
// (a device name, a port) can be taken for the target or move it.
struct FirewallRule {
  std::string table;
  std::string chain;
  std::vector<std::string> matches;
  std::string target;
};

struct FirewallSettings {
  std::string interfaceName;
  std::string outwardDevice;
  std::string clientNetwork;  // CIDR text
  int64_t wireguardPort = 0;
  int64_t adminPort = 0;
  std::string proxyPort;
};

// The rules in the order they are inserted and deleted; the family is that of the client network.
std::vector<FirewallRule> firewallRules(const FirewallSettings& settings);

inline constexpr const char* kIptables = "iptables";
inline constexpr const char* kIp6tables = "ip6tables";

// Finds `command` (iptables or ip6tables) on the search path, or installs the iptables package,
// which brings both, with yum or apt. Messages for the administrator go to `out`.
Status ensureIptables(const std::string& searchPath, std::ostream& out, const char* command = kIptables);

// Every rule the handle inserts, looks for or deletes carries the comment match
// "-m comment --comment quorvel" (before its target): a rule of ours left behind by a run that
// crashed is recognised as ours, while an administrator's rule of the same shape, which has no
// such comment, is never counted as ours nor deleted.
inline constexpr const char* kRuleComment = "quorvel";

class Iptables {
 public:
  // A handle over `command` (iptables or ip6tables) found on the search path; fails when it does
  // not run.
  static Result<Iptables> New(const std::string& searchPath, const char* command = kIptables);

  // Whether the rule is in its chain.
  Result<bool> Contains(const FirewallRule& rule) const;
  Status Insert(const FirewallRule& rule, int position) const;
  // Deletes one copy of the rule; fails when there is none.
  Status Delete(const FirewallRule& rule) const;
  // Deletes every copy of the rule (a few at most); gives how many went.
  int DeleteAll(const FirewallRule& rule) const;

 private:
  explicit Iptables(std::string program) : program_(std::move(program)) {}
  Status run(std::vector<std::string> args) const;
  // Runs the command with `args`, which get the program in front and the lock wait behind.
  Result<util::ProcessResult> execute(std::vector<std::string>& args) const;
  static Error failure(const std::vector<std::string>& args, const util::ProcessResult& ran);

  std::string program_;
};

}  // namespace quorvel::wg
