// web_test_server [OPTIONS] CONFIG_JSON [MAX_CLIENTS [CLIENTS]]: serves the web application over
// in-memory client operations, with the settings of a configuration file (the keys of
// conf/config.json), starting with CLIENTS clients already made.
//
// Without options it runs the server as the executable does (HTTP/1.1). The options serve
// HTTP/2 instead, on 127.0.0.1:port:
//   --h2c                  cleartext HTTP/2 with prior knowledge
//   --h2-tls CERT KEY      TLS whose ALPN must choose "h2", with a certificate made by the test
//   --read-timeout SECONDS the connections' read time limit (a test need not wait 30 seconds)
//   --write-timeout SECONDS the connections' write time limit
//   --hold-list SECONDS    the client list waits this long first, as behind a busy interface lock
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "admin/app.hpp"
#include "admin/server.hpp"
#include "http/http2_connection.hpp"
#include "memory_peers.hpp"
#include "util/key.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using quorvel::admin::App;
using quorvel::http::ConnectionLimits;
using quorvel::http::Responder;

// What the command line asked for. A zero timeout keeps the default of ConnectionLimits, a zero
// holdList serves the list without waiting, and a non-empty certificate is what selects TLS.
struct Options {
  bool h2c = false;
  std::string certificate, key;  // --h2-tls
  int readTimeout = 0;
  int writeTimeout = 0;
  int holdList = 0;
  std::vector<std::string> arguments;
};

// Options and plain arguments may be mixed: "--read-timeout 2 conf.json 5" gives readTimeout 2 and
// the arguments conf.json and 5. Gives nullopt for an unknown option or when no plain argument is
// left, and main then prints the usage.
std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--h2c") {
      options.h2c = true;
    } else if (arg == "--h2-tls" && i + 2 < argc) {
      options.certificate = argv[++i];
      options.key = argv[++i];
    } else if (arg == "--read-timeout" && i + 1 < argc) {
      options.readTimeout = std::stoi(argv[++i]);
    } else if (arg == "--write-timeout" && i + 1 < argc) {
      options.writeTimeout = std::stoi(argv[++i]);
    } else if (arg == "--hold-list" && i + 1 < argc) {
      options.holdList = std::stoi(argv[++i]);
    } else if (arg.starts_with("--")) {
      // An option whose values are missing also ends up here, because its own branch tests the
      // argument count first. With "--h2-tls cert.pem" as the whole command line, i is 1 and argc
      // is 3, so i + 2 < argc fails and the text still starts with two dashes.
      return std::nullopt;
    } else {
      options.arguments.emplace_back(arg);
    }
  }
  if (options.arguments.empty()) return std::nullopt;
  return options;
}

// The client operations with a slow client list.
class HeldList : public quorvel::wg::PeerAdministration {
 public:
  // Keeps a reference to the wrapped operations, which therefore have to outlive this object.
  HeldList(quorvel::wg::PeerAdministration& inner, std::chrono::seconds hold)
      : inner_(inner), hold_(hold) {}
  quorvel::Result<quorvel::wg::Peer> AddPeer(const std::string& name) override {
    return inner_.AddPeer(name);
  }
  quorvel::wg::PeerResult<void> DelPeer(const std::string& id) override { return inner_.DelPeer(id); }
  quorvel::wg::PeerResult<void> SetPeer(const std::string& id, const std::string& action,
                                        const std::string& name, const std::string& address) override {
    return inner_.SetPeer(id, action, name, address);
  }
  quorvel::wg::PeerResult<void> SetPeerAddress6(const std::string& id,
                                                const std::string& address6) override {
    return inner_.SetPeerAddress6(id, address6);
  }
  quorvel::Result<std::vector<quorvel::wg::PeerStatus>> GetPeers() override {
    // Blocks the calling thread for the whole hold before the inner list is asked. The other
    // operations pass straight through, so they can be tried while a list request is still
    // waiting.
    std::this_thread::sleep_for(hold_);
    return inner_.GetPeers();
  }
  quorvel::wg::PeerResult<quorvel::wg::PeerDocument> GetPeerConfig(const std::string& id) override {
    return inner_.GetPeerConfig(id);
  }
  quorvel::wg::PeerResult<void> SetPeerSettings(const std::string& id,
                                                const quorvel::wg::PeerSettingsChange& change) override {
    return inner_.SetPeerSettings(id, change);
  }
  quorvel::wg::PeerResult<void> SetPresharedKey(const std::string& id, bool generate) override {
    return inner_.SetPresharedKey(id, generate);
  }
  quorvel::Result<quorvel::wg::LiveReport> GetLiveStatus() override { return inner_.GetLiveStatus(); }
  quorvel::Result<bool> SetPeerExpiry(const std::string& id,
                                      std::optional<quorvel::wg::TimePoint> expiresAt) override {
    return inner_.SetPeerExpiry(id, expiresAt);
  }
  quorvel::Result<std::vector<quorvel::wg::Peer>> DisableExpired(quorvel::wg::TimePoint now) override {
    return inner_.DisableExpired(now);
  }
  quorvel::Result<quorvel::wg::StoredState> Stored() override { return inner_.Stored(); }
  quorvel::wg::PeerResult<void> Restore(const quorvel::wg::StoredState& state) override {
    return inner_.Restore(state);
  }
  quorvel::Result<quorvel::wg::ImportOutcome> ImportPeers(
      const std::vector<quorvel::wg::IncomingPeer>& incoming) override {
    return inner_.ImportPeers(incoming);
  }

 private:
  quorvel::wg::PeerAdministration& inner_;
  std::chrono::seconds hold_;
};

// Offers only "h2": HTTP/1.1 over TLS is not this driver's concern.
int selectH2(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
             unsigned inLength, void*) {
  // The ALPN wire format puts a length byte before each name. The array is static because the
  // chosen pointer can point into it and is read after this callback returns.
  static const unsigned char h2[] = {2, 'h', '2'};
  unsigned char* chosen = nullptr;
  // Without a common protocol the function still sets its output, to a fallback, so the return
  // value has to be checked. A client that does not offer h2 gets a fatal alert and the handshake
  // fails.
  if (SSL_select_next_proto(&chosen, outLength, h2, sizeof h2, in, inLength) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Takes over the socket and returns at once; the connection starts when the handshake completes.
// respond and limits are captured by reference, so they must live as long as handshakes can
// finish. serveHttp2 ensures this by keeping them in its own frame until all io threads have
// ended.
void startTls(tcp::socket socket, asio::ssl::context& tls, const Responder& respond,
              const ConnectionLimits& limits) {
  // The handler holds a share of the stream, which keeps it alive during the handshake. When the
  // handshake fails, the last share goes with the handler and the socket closes.
  auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), tls);
  stream->async_handshake(asio::ssl::stream_base::server,
                          [stream, &respond, &limits](boost::system::error_code error) {
                            if (error) return;
                            quorvel::http::startHttp2Connection(std::move(*stream), respond, limits,
                                                               {});
                          });
}

// Serves HTTP/2 on the loopback address, with or without TLS, on the calling thread and three
// more. A failure to open the port returns 1 before any thread starts.
int serveHttp2(const quorvel::config::Config& config, quorvel::wg::PeerAdministration& peers,
               const Options& options) {
  const quorvel::admin::Warnings none;
  const App app(config, peers, none, quorvel::util::GenerateKey());
  const Responder respond = app.responder();
  ConnectionLimits limits;
  // The limits are set before the first accept, since every connection reads this one object by
  // reference or receives it at its start.
  if (options.readTimeout > 0) limits.readTimeout = std::chrono::seconds(options.readTimeout);
  if (options.writeTimeout > 0) limits.writeTimeout = std::chrono::seconds(options.writeTimeout);

  asio::io_context io;
  boost::system::error_code error;
  tcp::acceptor acceptor(io);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(config.Port));
  // The chain stops at the first step that fails and leaves its reason in error. Address reuse has
  // to be set before bind to have an effect; it lets a restarted server take a port whose old
  // connections are still in TIME_WAIT.
  if (acceptor.open(endpoint.protocol(), error) ||
      acceptor.set_option(asio::socket_base::reuse_address(true), error) ||
      acceptor.bind(endpoint, error) ||
      acceptor.listen(asio::socket_base::max_listen_connections, error)) {
    std::fprintf(stderr, "failed to start web server: %s\n", error.message().c_str());
    return 1;
  }

  // Stays empty for cleartext. Whether it holds a context decides how each accepted socket is
  // started and which protocol name is printed.
  std::optional<asio::ssl::context> tls;
  if (!options.certificate.empty()) {
    tls.emplace(asio::ssl::context::tls_server);
    tls->use_certificate_chain_file(options.certificate);
    tls->use_private_key_file(options.key, asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(tls->native_handle(), selectH2, nullptr);
  }

  // A std::function, so that the completion handler can name it and call it again. One accept is
  // pending at a time, and the next is started after a failed one too, so a single error does not
  // stop the server. The pending accept also keeps io.run from running out of work.
  std::function<void()> accept = [&] {
    acceptor.async_accept([&](boost::system::error_code failed, tcp::socket socket) {
      if (!failed) {
        if (tls) {
          startTls(std::move(socket), *tls, respond, limits);
        } else {
          quorvel::http::startHttp2Connection(std::move(socket), respond, limits, {});
        }
      }
      accept();
    });
  };
  accept();
  std::fputs(
      fmt::format("⇨ {} server started on 127.0.0.1:{}\n", tls ? "h2" : "h2c", config.Port).c_str(),
      stdout);
  // The line appears after listen has succeeded, so a test can take it as the sign that connecting
  // will work. The flush matters when stdout is a pipe, where the text would otherwise stay in the
  // buffer.
  std::fflush(stdout);

  std::vector<std::thread> pool;
  // Starts three threads, for i of 1, 2 and 3; the calling thread is the fourth. Handlers of
  // different connections can therefore run at the same time.
  for (int i = 1; i < 4; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& thread : pool) thread.join();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: web_test_server [--h2c | --h2-tls CERT KEY] [--read-timeout SECONDS] "
                 "[--write-timeout SECONDS] [--hold-list SECONDS] "
                 "CONFIG_JSON [MAX_CLIENTS [CLIENTS]]\n");
    return 2;
  }
  const auto& args = options->arguments;
  std::ifstream file(args[0]);
  std::stringstream text;
  text << file.rdbuf();
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object. A file
  // that cannot be opened leaves the text empty and ends at the same message.
  auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (!json.is_object()) {
    std::fprintf(stderr, "%s is not a JSON object\n", args[0].c_str());
    return 2;
  }
  quorvel::config::Config config;
  // A missing key takes the default given here, while a key of the wrong type makes value throw.
  config.Version = json.value("version", 0.0f);
  config.Host = json.value("host", "");
  config.Port = json.value("port", 0);
  config.Password = json.value("password", "");
  config.Lang = json.value("lang", "");
  config.UiTrafficStats = json.value("ui_traffic_stats", false);
  config.UiChartType = json.value("ui_chart_type", 0);

  quorvel::admin::testing::MemoryPeers peers;
  peers.host = config.Host;
  // The limit is set before the starting clients are made, so AddPeer already runs under it. The
  // arguments conf.json, 10 and 3 set a limit of 10 and make client0, client1 and client2.
  if (args.size() > 1) peers.maxClients = std::stoul(args[1]);
  for (unsigned long i = 0, count = args.size() > 2 ? std::stoul(args[2]) : 0; i < count; ++i) {
    if (!peers.AddPeer("client" + std::to_string(i))) return 1;
  }
  HeldList held(peers, std::chrono::seconds(options->holdList));
  // The cast gives both branches a common type, as HeldList and MemoryPeers are siblings that do
  // not convert to each other. The result refers to one of two locals of main, which stay alive
  // while the server runs.
  quorvel::wg::PeerAdministration& served =
      options->holdList > 0 ? static_cast<quorvel::wg::PeerAdministration&>(held) : peers;
  if (options->h2c || !options->certificate.empty()) return serveHttp2(config, served, *options);
  const quorvel::admin::Warnings none;
  // A return from Serve is treated as a failure, so the error is read without a test. The timeout
  // options have no part in this path; the hold on the list does.
  auto result = quorvel::admin::Serve(config, served, none);
  std::fprintf(stderr, "failed to start web server: %s\n", result.error().what().c_str());
  return 1;
}
