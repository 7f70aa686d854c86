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

// The run sequence: configuration, then log, then the interface, relay and web server.
void run();

}  // namespace quorvel
