// web_test_server CONFIG_JSON [MAX_CLIENTS [CLIENTS]]: serves the web application over in-memory
// client operations, with the settings of a configuration file (the keys of conf/config.json),
// starting with CLIENTS clients already made.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "memory_peers.hpp"
#include "web/server.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: web_test_server CONFIG_JSON [MAX_CLIENTS [CLIENTS]]\n");
    return 2;
  }
  std::ifstream file(argv[1]);
  std::stringstream text;
  text << file.rdbuf();
  auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (!json.is_object()) {
    std::fprintf(stderr, "%s is not a JSON object\n", argv[1]);
    return 2;
  }
  quorvel::config::Config config;
  config.Version = json.value("version", 0.0f);
  config.Host = json.value("host", "");
  config.Port = json.value("port", 0);
  config.Password = json.value("password", "");
  config.Lang = json.value("lang", "");
  config.UiTrafficStats = json.value("ui_traffic_stats", false);
  config.UiChartType = json.value("ui_chart_type", 0);

  quorvel::web::testing::MemoryPeers peers;
  peers.host = config.Host;
  if (argc > 2) peers.maxClients = std::stoul(argv[2]);
  for (unsigned long i = 0, count = argc > 3 ? std::stoul(argv[3]) : 0; i < count; ++i) {
    if (!peers.AddPeer("client" + std::to_string(i))) return 1;
  }
  auto served = quorvel::web::Serve(config, peers);
  std::fprintf(stderr, "failed to start web server: %s\n", served.error().what().c_str());
  return 1;
}
