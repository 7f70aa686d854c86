#pragma once
// GET /metrics: the Prometheus text format (version 0.0.4). Per client: bytes received and sent,
// the time of the latest handshake, whether it is enabled; for the interface: the byte totals
// and the number of clients; for the process: start time, resident memory, open descriptors.
// The names follow those WireGuard exporters use (wireguard_peer_received_bytes_total, ...) and
// the process metrics those of Prometheus' own client libraries.

#include <string>
#include <vector>

#include "admin/http_names.hpp"
#include "config/config.hpp"
#include "http/router.hpp"
#include "http/work_queue.hpp"
#include "util/time.hpp"
#include "wg/address.hpp"
#include "wg/peer.hpp"
#include "wg/peer_operations.hpp"

namespace quorvel::admin {

struct ProcessFigures {
  double startTimeSeconds = 0;
  double residentBytes = 0;
  double openDescriptors = 0;
  double maxDescriptors = 0;
};

// This process's figures from /proc; a figure that cannot be read is 0.
ProcessFigures readProcessFigures();

// The exposition text.
std::string metricsText(std::string_view interfaceName, const std::vector<wg::PeerStatus>& clients,
                        const ProcessFigures& process);

// The networks of a comma-separated CIDR list; entries that do not parse are logged and left out.
std::vector<wg::IPNet> parseAllowedNetworks(std::string_view list);

// For a logged-in browser, an API token, or without either from an address in `allowed`; runs on
// `queue`, since the client list waits on the interface lock.
void addMetricsRoute(Router& router, wg::PeerOperations& peers, std::vector<wg::IPNet> allowed,
                     WorkQueue& queue);

}  // namespace quorvel::admin
