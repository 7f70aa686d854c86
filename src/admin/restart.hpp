#pragma once
// How the server has itself restarted by the service manager it runs under, so that settings that
// are read only at start (ports, addresses, device, TLS) can take effect from the page.

#include "util/error.hpp"

namespace quorvel::admin {

class Restarter {
 public:
  virtual ~Restarter() = default;
  // Whether the process runs under a service manager that can start it again.
  virtual bool available() const = 0;
  // Asks the service manager to restart the service, shortly after the caller has answered; the
  // process then ends like at any stop. Fails when it cannot even ask.
  virtual Status restart() = 0;
};

}  // namespace quorvel::admin
