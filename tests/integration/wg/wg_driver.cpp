// Drives the real interface object for the namespace tests: reads one command per line on
// standard input and answers each with zero or more lines and then "ok" or "error: TEXT".
//
//   create | close | add NAME | del ID | set ID ACTION NAME ADDRESS | peers | config ID FILE
//
// "-" stands for an empty argument of set. The program directory is the first argument.

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "config/config.hpp"
#include "util/log.hpp"
#include "util/program_directory.hpp"
#include "util/time.hpp"
#include "wg/wg.hpp"

using namespace quorvel;

namespace {

std::string arg(std::istringstream& in) {
  std::string word;
  in >> word;
  return word == "-" ? std::string() : word;
}

void answer(const Status& status) {
  if (status) {
    std::cout << "ok" << std::endl;
  } else {
    std::cout << "error: " << status.error().message << std::endl;
  }
}

Status run(wg::WgIface& iface, const std::string& line) {
  std::istringstream in(line);
  std::string command = arg(in);
  if (command == "create") return iface.Create();
  if (command == "close") return iface.Close();
  if (command == "add") {
    auto peer = iface.AddPeer(arg(in));
    if (!peer) return fail(peer.error());
    std::cout << peer->Id << " " << peer->Address << std::endl;
    return {};
  }
  if (command == "del") {
    if (auto deleted = iface.DelPeer(arg(in)); !deleted) return fail(deleted.error().error);
    return {};
  }
  if (command == "set") {
    std::string id = arg(in), action = arg(in), name = arg(in), address = arg(in);
    if (auto changed = iface.SetPeer(id, action, name, address); !changed) return fail(changed.error().error);
    return {};
  }
  if (command == "peers") {
    auto peers = iface.GetPeers();
    if (!peers) return fail(peers.error());
    for (const auto& p : *peers) {
      std::cout << fmt::format("{} {} {} enabled={} keepalive={} handshake={} rx={} tx={}\n", p.Id,
                               p.Name, p.Address, p.Enabled, p.PersistentKeepalive,
                               p.LatestHandshakeAt ? util::FormatRfc3339Nano(*p.LatestHandshakeAt)
                                                   : "null",
                               p.TransferRx, p.TransferTx);
    }
    return {};
  }
  if (command == "config") {
    std::string id = arg(in), file = arg(in);
    auto document = iface.GetPeerConfig(id);
    if (!document) return fail(document.error().error);
    std::ofstream(file, std::ios::binary) << document->document;
    std::cout << "name " << document->name << std::endl;
    return {};
  }
  return fail("unknown command {}", command);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: wg_driver PROGRAM_DIRECTORY\n";
    return 2;
  }
  util::SetProgramDirectory(argv[1]);
  auto settings = config::LoadOrCreate();
  if (!settings) log::fatal("failed to load or create config: {}", settings.error());
  if (auto logged = log::InitLog("trace", util::ProgramDirectory() + "quorvel.log"); !logged) {
    log::fatal("{}", logged.error());
  }
  auto iface = wg::WgIface::New(*settings);
  if (!iface) log::fatal("{}", iface.error());
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    answer(run(**iface, line));
  }
  return 0;
}
