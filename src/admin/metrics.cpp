/*
 * Answers a metrics request with text built afresh from the client list and the process's own
 * figures. The route first admits the caller by login or by address, then fetches the clients,
 * reads the figures and passes both to metricsText. That function appends one family after another
 * to a single buffer: the header lines, then the samples. Nothing is kept between requests except
 * the list of allowed networks held by the handler.
 */
#include "admin/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "admin/api/api.hpp"
#include "http/json_answer.hpp"
#include "util/log.hpp"
#include "wg/wg.hpp"

namespace quorvel::admin {
namespace {

using Buffer = fmt::memory_buffer;

// Escapes the three characters the text format reserves in label values. A client named a"b is
// written as a\"b; unescaped, its quote would end the label early and spoil the line.
void appendLabelValue(Buffer& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      fmt::format_to(std::back_inserter(out), "\\n");
    } else {
      out.push_back(c);
    }
  }
}

// Must be called once per metric name, before that name's samples, as the format expects.
void family(Buffer& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Holds a view and a reference, so it must not outlive the interface name and the client it was
// made from; perClient builds one for each call.
struct PeerLabels {
  std::string_view interfaceName;
  const wg::PeerStatus& client;
};

// Doubled braces are fmt's way to print one, so a line comes out as
// name{interface="...",public_key="...",id="...",name="..."} 5.
void sample(Buffer& out, std::string_view name, const PeerLabels& labels, double value) {
  fmt::format_to(std::back_inserter(out), "{}{{interface=\"", name);
  appendLabelValue(out, labels.interfaceName);
  out.append(std::string_view("\",public_key=\""));
  appendLabelValue(out, labels.client.PublicKey);
  out.append(std::string_view("\",id=\""));
  appendLabelValue(out, labels.client.Id);
  out.append(std::string_view("\",name=\""));
  appendLabelValue(out, labels.client.Name);
  fmt::format_to(std::back_inserter(out), "\"}} {}\n", value);
}

void interfaceSample(Buffer& out, std::string_view name, std::string_view interfaceName,
                     double value) {
  fmt::format_to(std::back_inserter(out), "{}{{interface=\"", name);
  appendLabelValue(out, interfaceName);
  fmt::format_to(std::back_inserter(out), "\"}} {}\n", value);
}

// 1700000000 seconds and 500000000 nanoseconds give 1700000000.5.
double seconds(util::TimePoint time) {
  return static_cast<double>(time.seconds.time_since_epoch().count()) + time.nanoseconds / 1e9;
}

// Goes through all clients for one metric, since the format wants the samples of a family
// together; writing client by client would mix the families.
template <class Value>
void perClient(Buffer& out, std::string_view interfaceName,
               const std::vector<wg::PeerStatus>& clients, std::string_view name, Value value) {
  for (const wg::PeerStatus& client : clients)
    sample(out, name, PeerLabels{interfaceName, client}, value(client));
}

// The first number of a /proc file's line after `skip` space-separated fields.
std::optional<double> procField(const char* path, int skip) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened also reads as empty and ends here.
  if (text.empty()) return std::nullopt;
  // The command name in /proc/self/stat may hold spaces; fields are counted after its ')'.
  if (auto paren = text.rfind(')'); paren != std::string::npos && skip >= 2) {
    // The last ')' is sought because the name may contain one itself. Two characters on, past the
    // ')' and a space, stands field 3, so two fewer fields are left to skip. With skip 21, 19 more
    // are passed over and field 22 is read.
    text = text.substr(paren + 2);
    skip -= 2;
  }
  std::istringstream fields(text);
  std::string field;
  for (int i = 0; i < skip && fields >> field; ++i) {
  }
  double value = 0;
  if (!(fields >> value)) return std::nullopt;
  return value;
}

std::optional<double> bootTimeSeconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    // Any line with another key is dropped up to its newline, so that the next word read is again
    // the first of a line.
    if (key == "btime" && in >> value) return value;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

double openDescriptorCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Leaves out the "." and ".." entries, which are not descriptors.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the descriptor of the listing itself
}

bool allowedAddress(const boost::asio::ip::address& remote, const std::vector<wg::IPNet>& allowed) {
  util::IP ip;
  if (remote.is_v4()) {
    auto bytes = remote.to_v4().to_bytes();
    ip.assign(bytes.begin(), bytes.end());
  } else {
    auto bytes = remote.to_v6().to_bytes();
    ip.assign(bytes.begin(), bytes.end());
  }
  // An empty list matches no address, so then only a login or token gives access.
  return std::ranges::any_of(allowed, [&](const wg::IPNet& network) { return network.Contains(ip); });
}

}  // namespace

ProcessFigures readProcessFigures() {
  ProcessFigures figures;
  long ticks = ::sysconf(_SC_CLK_TCK);
  auto started = procField("/proc/self/stat", 21);  // starttime, in ticks after boot
  auto boot = bootTimeSeconds();
  // Boot time plus the ticks since boot: with 100 ticks a second, boot at 1700000000 and a start
  // at tick 12345 give 1700000123.45. If any of the three is missing, the figure stays 0.
  if (started && boot && ticks > 0) figures.startTimeSeconds = *boot + *started / static_cast<double>(ticks);
  // The second field of statm is the resident size in pages; 500 pages of 4096 bytes give 2048000.
  if (auto pages = procField("/proc/self/statm", 1))
    figures.residentBytes = *pages * static_cast<double>(::sysconf(_SC_PAGESIZE));
  figures.openDescriptors = openDescriptorCount();
  rlimit limit{};
  // The soft limit is reported, as it is the one at which opening a descriptor fails.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) figures.maxDescriptors = static_cast<double>(limit.rlim_cur);
  return figures;
}

std::string metricsText(std::string_view interfaceName, const std::vector<wg::PeerStatus>& clients,
                        const ProcessFigures& process) {
  Buffer out;
  family(out, "wireguard_peer_received_bytes_total", "counter",
         "Bytes received from the client since it was last put on the interface.");
  perClient(out, interfaceName, clients, "wireguard_peer_received_bytes_total",
            [](const wg::PeerStatus& c) { return static_cast<double>(c.TransferRx); });
  family(out, "wireguard_peer_sent_bytes_total", "counter",
         "Bytes sent to the client since it was last put on the interface.");
  perClient(out, interfaceName, clients, "wireguard_peer_sent_bytes_total",
            [](const wg::PeerStatus& c) { return static_cast<double>(c.TransferTx); });
  family(out, "wireguard_peer_last_handshake_seconds", "gauge",
         "Unix time of the client's latest handshake; 0 when it has none.");
  perClient(out, interfaceName, clients, "wireguard_peer_last_handshake_seconds", [](const wg::PeerStatus& c) {
    // Rounded down to whole seconds; a client without a handshake gets 0 rather than no sample.
    return c.LatestHandshakeAt ? std::floor(seconds(*c.LatestHandshakeAt)) : 0.0;
  });
  family(out, "wireguard_peer_enabled", "gauge", "1 when the client is enabled, else 0.");
  perClient(out, interfaceName, clients, "wireguard_peer_enabled",
            [](const wg::PeerStatus& c) { return c.Enabled ? 1.0 : 0.0; });

  // The interface figures are sums over this same client list, so they agree with the per-client
  // samples in the same answer.
  double received = 0, sent = 0, enabled = 0;
  for (const wg::PeerStatus& client : clients) {
    received += static_cast<double>(client.TransferRx);
    sent += static_cast<double>(client.TransferTx);
    enabled += client.Enabled ? 1 : 0;
  }
  family(out, "wireguard_interface_received_bytes_total", "counter",
         "Bytes received from all clients.");
  interfaceSample(out, "wireguard_interface_received_bytes_total", interfaceName, received);
  family(out, "wireguard_interface_sent_bytes_total", "counter", "Bytes sent to all clients.");
  interfaceSample(out, "wireguard_interface_sent_bytes_total", interfaceName, sent);
  family(out, "wireguard_interface_peers", "gauge", "Clients stored.");
  interfaceSample(out, "wireguard_interface_peers", interfaceName, static_cast<double>(clients.size()));
  family(out, "wireguard_interface_enabled_peers", "gauge", "Clients enabled.");
  interfaceSample(out, "wireguard_interface_enabled_peers", interfaceName, enabled);

  // Each entry is the name, then the help text and the value; all four are written as gauges
  // without labels.
  const std::pair<const char*, std::pair<const char*, double>> processFamilies[] = {
      {"process_start_time_seconds", {"Start time of the process since the Unix epoch in seconds.", process.startTimeSeconds}},
      {"process_resident_memory_bytes", {"Resident memory size in bytes.", process.residentBytes}},
      {"process_open_fds", {"Number of open file descriptors.", process.openDescriptors}},
      {"process_max_fds", {"Maximum number of open file descriptors.", process.maxDescriptors}},
  };
  for (const auto& [name, help] : processFamilies) {
    family(out, name, "gauge", help.first);
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, help.second);
  }
  return fmt::to_string(out);
}

std::vector<wg::IPNet> parseAllowedNetworks(std::string_view list) {
  std::vector<wg::IPNet> networks;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry.empty()) continue;
    auto network = wg::parseCIDR(entry);
    if (!network) {
      log::error("metrics_allow: {}", network.error());
      continue;
    }
    networks.push_back(network->Network);
  }
  return networks;
}

void addMetricsRoute(Router& router, wg::PeerOperations& peers, std::vector<wg::IPNet> allowed,
                     WorkQueue& queue) {
  // The handler keeps a reference to peers, which must therefore outlive the router, but owns its
  // copy of the allowed networks.
  router.add(
      http::verb::get, "/metrics",
      [&peers, allowed = std::move(allowed)](Exchange& exchange) {
        // The address counts only when verify fails; a caller with neither is answered before the
        // client list is fetched.
        if (!verify(exchange) && !allowedAddress(exchange.request.remote, allowed))
          return answerError(exchange, http::status::unauthorized, "Not logged in");
        auto clients = peers.GetPeers();
        if (!clients)
          return answerError(exchange, http::status::internal_server_error, clients.error().what());
        exchange.response.headers.set(http::field::content_type,
                                      "text/plain; version=0.0.4; charset=utf-8");
        exchange.response.setBody(metricsText(wg::kInterfaceName, *clients, readProcessFigures()));
      },
      &queue);
}

}  // namespace quorvel::admin
