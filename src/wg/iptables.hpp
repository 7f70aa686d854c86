#pragma once
// The IPv4 firewall through the host's iptables command: the presence step that installs it when
// missing, the handle that runs it, and the six rules that admit the service and masquerade the
// clients.

#include <ostream>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace quorvel::wg {

struct FirewallRule {
  std::string table;
  std::string chain;
  std::vector<std::string> args;
};

struct FirewallSettings {
  std::string interfaceName;
  std::string outwardDevice;
  std::string clientNetwork;  // CIDR text
  int64_t wireguardPort = 0;
  int64_t adminPort = 0;
  std::string proxyPort;
};

// The rules in the order they are inserted and deleted.
std::vector<FirewallRule> firewallRules(const FirewallSettings& settings);

// Finds iptables on the search path, or installs it with yum or apt. Messages for the
// administrator go to `out`.
Status ensureIptables(const std::string& searchPath, std::ostream& out);

class Iptables {
 public:
  // A handle over the iptables found on the search path; fails when it does not run.
  static Result<Iptables> New(const std::string& searchPath);

  Status Insert(const FirewallRule& rule, int position) const;
  Status Delete(const FirewallRule& rule) const;

 private:
  explicit Iptables(std::string program) : program_(std::move(program)) {}
  Status run(std::vector<std::string> args) const;

  std::string program_;
};

}  // namespace quorvel::wg
