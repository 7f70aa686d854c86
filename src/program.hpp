#pragma once
// The program as the service layer runs it, and the run sequence that brings the system up.

#include <string_view>

#include "service/service.hpp"

namespace quorvel {

// The program side of the service: Start runs the run sequence on a thread of its own; Stop
// releases what the run sequence put on the host.
class Program : public service::Interface {
 public:
  quorvel::Status Start(service::Service& service) override;
  quorvel::Status Stop(service::Service& service) override;
};

// How the program describes itself to the init system.
service::Config ServiceDescription();

// Runs `action`: "run" (the program as a service until SIGTERM or SIGINT), "status", or a
// control action of the service layer. Returns only on success; failures are fatal.
void serviceHandler(std::string_view action);

// The run sequence: the program directory's lock, configuration, log, then the interface, relay
// and web server. A failure ends the process with status 1 after undoing what was set up; only a
// relay that cannot listen is survived, as a warning in the page. `service` is the service this
// process runs as, which the page may have restarted.
void run(service::Service& service);

}  // namespace quorvel
