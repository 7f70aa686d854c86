// The relay against a real WebSocket client (Boost.Beast's), with a UDP socket on loopback
// standing in for the WireGuard port.
#include "proxy/frame.hpp"
#include "proxy/proxy.hpp"
#include "proxy/server.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace quorvel::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using WebSocket = websocket::stream<tcp::socket>;

constexpr auto kPatience = 5s;

// Bytes that are not UTF-8, as WireGuard's are.
std::string binaryBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(0x80 + (i * 13) % 128);
  return bytes;
}

std::string textBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

// The WireGuard port: a UDP socket on 127.0.0.1 with a receive timeout so a lost datagram fails
// the test instead of hanging it.
class WireGuardPort {
 public:
  struct Datagram {
    std::string bytes;
    sockaddr_in from{};
  };

  WireGuardPort() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    const timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~WireGuardPort() { ::close(fd_); }

  std::uint16_t port() const { return port_; }

  std::optional<Datagram> receive() {
    Datagram datagram;
    datagram.bytes.resize(65536);
    socklen_t size = sizeof datagram.from;
    const ssize_t got = ::recvfrom(fd_, datagram.bytes.data(), datagram.bytes.size(), 0,
                                   reinterpret_cast<sockaddr*>(&datagram.from), &size);
    if (got < 0) return std::nullopt;
    datagram.bytes.resize(static_cast<std::size_t>(got));
    return datagram;
  }

  void send(const sockaddr_in& to, const std::string& bytes) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

class RelayTest : public testing::Test {
 protected:
  void SetUp() override {
    auto proxy = New("127.0.0.1:0", wireguard_.port());
    ASSERT_TRUE(proxy) << proxy.error().what();
    server_ = std::make_unique<Server>(std::vector{&relayIo_}, *proxy, caps());
    auto bound = server_->listen();
    ASSERT_TRUE(bound) << bound.error().what();
    relay_ = *bound;
    server_->serve([](Error error) { ADD_FAILURE() << "listener failed: " << error.what(); });
    relayThread_ = std::thread([this] { relayIo_.run(); });
    clientThread_ = std::thread([this] { clientIo_.run(); });
  }

  void TearDown() override {
    clientWork_.reset();
    clientIo_.stop();
    clientThread_.join();
    relayIo_.stop();
    relayThread_.join();
  }

  virtual std::optional<util::ConnectionCaps> caps() const { return std::nullopt; }

  // Starts an operation of the client's, given its completion handler, and waits for it; throws
  // its error. The handler is bound to the client's thread, which TearDown joins before the
  // io_context goes: completions on asio's system threads (use_future's) could still be tearing
  // down a WebSocket stream after the fixture had freed the io_context's timer service.
  template <class Operation>
  void run(Operation operation, std::chrono::seconds patience = kPatience) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    operation(asio::bind_executor(clientIo_, [done](boost::system::error_code error, auto&&...) {
      if (error) done->set_exception(std::make_exception_ptr(boost::system::system_error(error)));
      else done->set_value();
    }));
    if (finished.wait_for(patience) != std::future_status::ready) throw std::runtime_error("timed out");
    finished.get();
  }

  // A TCP connection to the relay from `from` (any loopback address).
  tcp::socket connectTcp(const char* from = "127.0.0.1") {
    tcp::socket socket(clientIo_);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    socket.connect(relay_);
    return socket;
  }

  // Whether the relay closed the connection without a word.
  bool closedUnanswered(tcp::socket& socket) {
    char byte;
    try {
      run([&](auto done) { socket.async_read_some(asio::buffer(&byte, 1), done); });
    } catch (const boost::system::system_error&) {
      return true;
    }
    return false;
  }

  // Opens a WebSocket connection to the relay; gives the answer to the handshake in `response`.
  std::unique_ptr<WebSocket> connect(std::string subprotocol = {},
                                     websocket::response_type* response = nullptr,
                                     const char* from = "127.0.0.1") {
    auto ws = std::make_unique<WebSocket>(connectTcp(from));
    ws->auto_fragment(false);
    ws->set_option(websocket::stream_base::decorator([subprotocol](websocket::request_type& request) {
      request.set(http::field::origin, "https://wherever.example");
      if (!subprotocol.empty()) request.set(http::field::sec_websocket_protocol, subprotocol);
    }));
    websocket::response_type ignored;
    run([&](auto done) { ws->async_handshake(response ? *response : ignored, "relay.example", "/quorvel", done); });
    return ws;
  }

  void sendFrame(WebSocket& ws, const std::string& bytes, bool text = false) {
    ws.text(text);
    run([&](auto done) { ws.async_write(asio::buffer(bytes), done); });
  }

  // Reads one message; gives its bytes and whether it came as text.
  std::pair<std::string, bool> readMessage(WebSocket& ws) {
    beast::flat_buffer buffer;
    run([&](auto done) { ws.async_read(buffer, done); });
    return {beast::buffers_to_string(buffer.data()), ws.got_text()};
  }

  // Sends one frame and gives the datagram it became (the relay's UDP address with it).
  WireGuardPort::Datagram relayOneFrame(WebSocket& ws, const std::string& bytes) {
    sendFrame(ws, bytes);
    auto datagram = wireguard_.receive();
    if (!datagram) throw std::runtime_error("no datagram reached the WireGuard port");
    return *datagram;
  }

  http::response<http::string_body> rawRequest(const std::string& request) {
    auto socket = connectTcp();
    run([&](auto done) { asio::async_write(socket, asio::buffer(request), done); });
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    run([&](auto done) { http::async_read(socket, buffer, response, done); });
    return response;
  }

  WireGuardPort wireguard_;
  asio::io_context relayIo_{1};
  std::unique_ptr<Server> server_;
  tcp::endpoint relay_;
  std::thread relayThread_;
  asio::io_context clientIo_;
  asio::executor_work_guard<asio::io_context::executor_type> clientWork_{clientIo_.get_executor()};
  std::thread clientThread_;
};

TEST_F(RelayTest, BinaryFrameBecomesOneDatagramFromTheConnectionsSocket) {
  auto ws = connect();
  const std::string payload = binaryBytes(148);
  const auto datagram = relayOneFrame(*ws, payload);
  EXPECT_EQ(datagram.bytes, payload);
  EXPECT_EQ(ntohl(datagram.from.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_NE(datagram.from.sin_port, 0);
}

TEST_F(RelayTest, TextFramesCarryAnyBytes) {
  auto ws = connect();
  const std::string payload = binaryBytes(60);
  sendFrame(*ws, payload, true);
  const auto datagram = wireguard_.receive();
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->bytes, payload);
}

TEST_F(RelayTest, DatagramBecomesOneTextFrame) {
  auto ws = connect();
  const auto relaySocket = relayOneFrame(*ws, binaryBytes(148)).from;
  const std::string answer = textBytes(92);
  wireguard_.send(relaySocket, answer);
  const auto [bytes, text] = readMessage(*ws);
  EXPECT_EQ(bytes, answer);
  EXPECT_TRUE(text);
}

// WireGuard's bytes are not UTF-8, which a text frame normally requires; read the frame off the
// wire to see it carries them unchanged, in one final unmasked frame.
TEST_F(RelayTest, DatagramBytesGoOutUnchangedInOneUnmaskedFrame) {
  auto ws = connect();
  const auto relaySocket = relayOneFrame(*ws, binaryBytes(148)).from;
  const std::string answer = binaryBytes(92);
  wireguard_.send(relaySocket, answer);
  std::string frame(2 + 92, '\0');
  run([&](auto done) { asio::async_read(ws->next_layer(), asio::buffer(frame), done); });
  EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0x81);  // final fragment, text
  EXPECT_EQ(static_cast<std::uint8_t>(frame[1]), 92);    // no mask bit
  EXPECT_EQ(frame.substr(2), answer);
}

TEST_F(RelayTest, LongFrameBecomesDatagramsOfAtMost1600Bytes) {
  auto ws = connect();
  const std::string payload = binaryBytes(3000);
  sendFrame(*ws, payload);
  const auto first = wireguard_.receive();
  const auto second = wireguard_.receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->bytes, payload.substr(0, 1600));
  EXPECT_EQ(second->bytes, payload.substr(1600));
}

TEST_F(RelayTest, LongDatagramIsCutTo1600Bytes) {
  auto ws = connect();
  const auto relaySocket = relayOneFrame(*ws, binaryBytes(148)).from;
  const std::string answer = textBytes(2000);
  wireguard_.send(relaySocket, answer);
  EXPECT_EQ(readMessage(*ws).first, answer.substr(0, 1600));
}

// Packets travel in bursts: many frames in one TCP segment, many datagrams queued at once. Each
// must still come out alone, whole and in order, and what came before a close frame still counts.
TEST_F(RelayTest, BurstsKeepOrderAndBoundariesBothWays) {
  auto ws = connect();
  const auto relaySocket = relayOneFrame(*ws, binaryBytes(148)).from;
  const std::size_t count = 40;
  const auto sizeOf = [](std::size_t i) { return 1 + (i * 397) % 1600; };

  for (std::size_t i = 0; i < count; ++i) wireguard_.send(relaySocket, textBytes(sizeOf(i)) + char('A' + i % 26));
  wireguard_.send(relaySocket, textBytes(2000));
  for (std::size_t i = 0; i < count; ++i) {
    const auto expected = textBytes(sizeOf(i)) + char('A' + i % 26);
    ASSERT_EQ(readMessage(*ws).first, expected.substr(0, 1600)) << "datagram " << i;
  }
  EXPECT_EQ(readMessage(*ws).first, textBytes(1600));

  std::string burst;
  const frame::Mask mask{1, 2, 3, 4};
  const auto appendFrame = [&](frame::Opcode opcode, std::string payload) {
    std::array<std::uint8_t, frame::kMaxHeaderSize> header;
    const std::size_t size = frame::encodeHeader(header, opcode, payload.size(), &mask);
    frame::applyMask({reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()}, mask, 0);
    burst.append(reinterpret_cast<const char*>(header.data()), size).append(payload);
  };
  for (std::size_t i = 0; i < count; ++i) appendFrame(frame::Opcode::Binary, binaryBytes(sizeOf(i)));
  const auto close = frame::closePayload(frame::CloseCode::Normal);
  appendFrame(frame::Opcode::Close, std::string(close.begin(), close.end()));
  run([&](auto done) { asio::async_write(ws->next_layer(), asio::buffer(burst), done); });
  for (std::size_t i = 0; i < count; ++i) {
    const auto datagram = wireguard_.receive();
    ASSERT_TRUE(datagram) << "datagram " << i << " is missing";
    ASSERT_EQ(datagram->bytes, binaryBytes(sizeOf(i))) << "datagram " << i;
  }
}

TEST_F(RelayTest, PingIsAnsweredWithItsPayload) {
  auto ws = connect();
  const auto relaySocket = relayOneFrame(*ws, binaryBytes(148)).from;
  std::string pong;
  ws->control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pong = std::string(payload);
  });
  run([&](auto done) { ws->async_ping("are you there", done); });
  // The pong is seen while reading; a datagram behind it ends the read.
  sendFrame(*ws, binaryBytes(10));
  ASSERT_TRUE(wireguard_.receive());
  wireguard_.send(relaySocket, textBytes(5));
  readMessage(*ws);
  EXPECT_EQ(pong, "are you there");
}

TEST_F(RelayTest, UnmaskedFrameClosesWithProtocolError) {
  auto ws = connect();
  const std::string unmasked{'\x82', '\x03', 'a', 'b', 'c'};
  run([&](auto done) { asio::async_write(ws->next_layer(), asio::buffer(unmasked), done); });
  beast::flat_buffer buffer;
  EXPECT_THROW(run([&](auto done) { ws->async_read(buffer, done); }), boost::system::system_error);
  EXPECT_EQ(ws->reason().code, websocket::close_code::protocol_error);
}

TEST_F(RelayTest, ClientCloseIsAnswered) {
  auto ws = connect();
  relayOneFrame(*ws, binaryBytes(20));
  run([&](auto done) { ws->async_close(websocket::close_code::normal, done); });
  EXPECT_EQ(ws->reason().code, websocket::close_code::normal);
}

TEST_F(RelayTest, EachClientHasItsOwnUdpSocket) {
  auto first = connect();
  auto second = connect();
  const auto one = relayOneFrame(*first, binaryBytes(30));
  const auto other = relayOneFrame(*second, binaryBytes(31));
  EXPECT_NE(one.from.sin_port, other.from.sin_port);
  // And answers go back only to the client whose socket they reach.
  wireguard_.send(other.from, textBytes(7));
  EXPECT_EQ(readMessage(*second).first, textBytes(7));
}

TEST_F(RelayTest, OneSubProtocolIsEchoed) {
  websocket::response_type response;
  auto ws = connect("a", &response);
  EXPECT_EQ(response[http::field::sec_websocket_protocol], "a");
}

TEST_F(RelayTest, RefusedHandshakes) {
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::string origin = "Origin: http://client.example\r\n";
  const auto requestFor = [&](std::string line, std::string extra, bool withOrigin = true) {
    return line + "\r\nHost: relay\r\n" + upgrade + key + (withOrigin ? origin : "") + extra + "\r\n";
  };
  const std::string v13 = "Sec-WebSocket-Version: 13\r\n";
  const struct {
    std::string why;
    std::string request;
    http::status expected;
  } cases[] = {
      {"no origin", requestFor("GET /quorvel HTTP/1.1", v13, false), http::status::forbidden},
      {"origin null", requestFor("GET /quorvel HTTP/1.1", v13 + "Origin: null\r\n", false),
       http::status::forbidden},
      {"two sub-protocols", requestFor("GET /quorvel HTTP/1.1", v13 + "Sec-WebSocket-Protocol: a, b\r\n"),
       http::status::bad_request},
      {"path with slash", requestFor("GET /quorvel/ HTTP/1.1", v13), http::status::not_found},
      {"other path", requestFor("GET /index.html HTTP/1.1", v13), http::status::not_found},
      {"POST with a body", requestFor("POST /quorvel HTTP/1.1", v13 + "Content-Length: 5\r\n") + "hello",
       http::status::method_not_allowed},
      {"version 12", requestFor("GET /quorvel HTTP/1.1", "Sec-WebSocket-Version: 12\r\n"),
       http::status::bad_request},
      {"not HTTP", "HELLO\r\n\r\n", http::status::bad_request},
  };
  for (const auto& c : cases) {
    const auto response = rawRequest(c.request);
    EXPECT_EQ(response.result(), c.expected) << c.why;
    if (c.why == "version 12") {
      EXPECT_EQ(response[http::field::sec_websocket_version], "13");
    }
  }
}

// A client that connects and never finishes its request is let go at the handshake deadline
// instead of holding its connection for ever.
TEST_F(RelayTest, AClientThatNeverFinishesItsRequestIsClosed) {
  for (const std::string sent : {"", "GET /quorvel HTTP/1.1\r\nOrigin: https://x.example\r\n"}) {
    auto socket = connectTcp();
    run([&](auto done) { asio::async_write(socket, asio::buffer(sent), done); });
    char byte;
    EXPECT_THROW(run([&](auto done) { socket.async_read_some(asio::buffer(&byte, 1), done); }, 30s),
                 boost::system::system_error)
        << "sent: " << sent;
  }
}

class CappedRelayTest : public RelayTest {
 protected:
  std::optional<util::ConnectionCaps> caps() const override {
    return util::ConnectionCaps{.total = 2, .perAddress = 1};
  }

  // A WebSocket connection from `from` as soon as the relay has a place for it again.
  std::unique_ptr<WebSocket> connectOnceFree(const char* from) {
    for (auto until = std::chrono::steady_clock::now() + kPatience;;) {
      try {
        return connect({}, nullptr, from);
      } catch (const std::exception&) {
        if (std::chrono::steady_clock::now() > until) throw;
        std::this_thread::sleep_for(50ms);
      }
    }
  }
};

TEST_F(CappedRelayTest, ConnectionsBeyondTheCapsAreClosedAtOnceAndTheirPlacesComeBack) {
  auto first = connect();
  auto sameAddress = connectTcp();
  EXPECT_TRUE(closedUnanswered(sameAddress)) << "a second connection from one address";

  // A refused handshake ends its connection, and its place comes back.
  auto refused = connectTcp("127.0.0.2");
  run([&](auto done) { asio::async_write(refused, asio::buffer(std::string("GET /elsewhere HTTP/1.1\r\n\r\n")), done); });
  beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  run([&](auto done) { http::async_read(refused, buffer, answer, done); });
  EXPECT_EQ(answer.result(), http::status::not_found);
  auto second = connectOnceFree("127.0.0.2");
  auto third = connectTcp("127.0.0.3");
  EXPECT_TRUE(closedUnanswered(third)) << "a connection beyond the total";

  EXPECT_EQ(relayOneFrame(*first, binaryBytes(148)).bytes, binaryBytes(148));
  EXPECT_EQ(relayOneFrame(*second, binaryBytes(92)).bytes, binaryBytes(92));
}

// A client that leaves, with a close frame or by just hanging up, gives its place back at once,
// not once the WireGuard side's read next returns (up to a minute later).
TEST_F(CappedRelayTest, AClientThatLeavesGivesItsPlaceBackAtOnce) {
  auto ws = connect();
  for (bool closeFrame : {true, false}) {
    relayOneFrame(*ws, binaryBytes(148));
    if (closeFrame) {
      run([&](auto done) { ws->async_close(websocket::close_code::normal, done); });
    } else {
      ws->next_layer().close();
    }
    ws = connectOnceFree("127.0.0.1");
  }
  EXPECT_EQ(relayOneFrame(*ws, binaryBytes(92)).bytes, binaryBytes(92));
}

// Sends the process log to a file of the test's own at `level`, and back to the console after.
class RelayLogTest : public RelayTest {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("quorvel-relay-log-" + std::to_string(::getpid()) + ".log");
    ASSERT_TRUE(log::InitLog("debug", path_.string()));
    RelayTest::SetUp();
  }
  void TearDown() override {
    RelayTest::TearDown();
    ASSERT_TRUE(log::InitLog("info", "console"));
    std::filesystem::remove(path_);
  }

  // Waits (the relay logs on its own thread) until the log holds `line`.
  bool logged(const std::string& line, std::chrono::seconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    do {
      std::ifstream file(path_);
      std::stringstream text;
      text << file.rdbuf();
      if (text.str().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "not in the log: " << line;
    return false;
  }

  std::filesystem::path path_;
};

TEST_F(RelayLogTest, EachPacketAtDebugAndTheEndAtInfo) {
  auto ws = connect();
  const auto relaySocket = relayOneFrame(*ws, binaryBytes(148)).from;
  wireguard_.send(relaySocket, textBytes(92));
  readMessage(*ws);
  run([&](auto done) { ws->async_close(websocket::close_code::normal, done); });
  const std::string target = fmt::format("127.0.0.1:{}", wireguard_.port());
  logged(fmt::format("level=debug msg=\"server -> target {}, size: 148\"", target));
  logged(fmt::format("level=debug msg=\"target {} -> server, size: 92\"", target));
  logged("level=info msg=\"error while reading from client: close frame received (status 1000)\"");
}

// Neither side says anything: both reads reach their 60-second deadline, and the teardown closes
// the connection with status 1000.
TEST_F(RelayLogTest, SilentConnectionEndsAtTheDeadlineWithNormalClose) {
  auto ws = connect();
  relayOneFrame(*ws, binaryBytes(148));
  beast::flat_buffer buffer;
  EXPECT_THROW(run([&](auto done) { ws->async_read(buffer, done); }, 75s), boost::system::system_error);
  EXPECT_EQ(ws->reason().code, websocket::close_code::normal);
  logged("level=info msg=\"error while reading from client: i/o timeout\"");
  logged("level=info msg=\"error while reading from target: i/o timeout\"");
}

}  // namespace
}  // namespace quorvel::proxy
