#include "proxy/connection.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "proxy/datagrams.hpp"
#include "proxy/frame.hpp"
#include "proxy/handshake.hpp"
#include "util/log.hpp"
#include "util/sockets.hpp"

namespace quorvel::proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTimeout = std::chrono::seconds(60);
// The whole opening request must arrive, and its answer leave, within this: a client that sends
// nothing, or a byte now and then, holds a connection for no longer.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// The client side reads many frames per system call; each still gives datagrams of at most
// kDatagramSize bytes.
constexpr std::size_t kClientBufferSize = 16 * 1024;
constexpr std::size_t kMaxHandshakeSize = 8 * 1024;
constexpr std::string_view kTimeoutText = "i/o timeout";

auto withError(error_code& error) { return asio::redirect_error(asio::use_awaitable, error); }

using Payload = std::span<const std::uint8_t>;

// Whether reading the opening request failed because the client left, not because the request
// was malformed (which deserves an answer).
bool clientWentAway(const error_code& error) {
  const auto& httpErrors = http::make_error_code(http::error::bad_target).category();
  return error.category() != httpErrors || error == http::error::end_of_stream ||
         error == http::error::partial_message;
}

// A time limit on one kind of operation, enforced by the connection's watchdog.
struct Deadline {
  Clock::time_point at = Clock::time_point::max();
  bool expired = false;

  void arm(Clock::duration limit = kTimeout) { at = Clock::now() + limit; }
  void disarm() { at = Clock::time_point::max(); }
  bool due(Clock::time_point now) const { return at <= now; }
};

class Connection {
 public:
  Connection(tcp::socket socket, const udp::endpoint& target, util::ConnectionLimiter::Ticket place)
      : place_(std::move(place)),
        client_(std::move(socket)),
        target_(client_.get_executor()),
        targetAddress_(target),
        targetText_(fmt::format("{}:{}", target.address().to_string(), target.port())),
        reader_(frame::Reader::Role::Server, kClientBufferSize, kDatagramSize),
        watchdog_(client_.get_executor()),
        writerFree_(client_.get_executor()),
        loopsEnded_(client_.get_executor()) {}

  awaitable<void> serve(std::shared_ptr<Connection> self);
  tcp::socket::executor_type executor() { return client_.get_executor(); }

 private:
  awaitable<bool> handshake();
  awaitable<void> relay(std::shared_ptr<Connection> self);
  awaitable<void> clientToTarget();
  awaitable<void> targetToClient();
  awaitable<Status> readFromClient();
  bool sendToTarget();
  awaitable<Result<std::size_t>> receiveFromTarget();
  awaitable<Status> sendFrames(frame::Opcode opcode, std::span<const Payload> payloads);
  awaitable<Status> sendFrame(frame::Opcode opcode, Payload payload);
  awaitable<void> closeClient();
  awaitable<void> watchDeadlines(std::shared_ptr<Connection> self);

  util::ConnectionLimiter::Ticket place_;
  tcp::socket client_;
  udp::socket target_;
  udp::endpoint targetAddress_;
  std::string targetText_;

  frame::Reader reader_;         // client-to-target bytes
  OutgoingDatagrams outgoing_;   // chunks of reader_ on their way to the target
  IncomingDatagrams incoming_;   // target-to-client datagrams
  std::array<std::array<std::uint8_t, frame::kMaxHeaderSize>, kDatagramBatch> writeHeaders_{};
  std::array<asio::const_buffer, 2 * kDatagramBatch> writeBuffers_{};

  std::atomic<bool> stop_{false};
  int loopsRunning_ = 0;
  bool writing_ = false;
  bool closeSent_ = false;
  bool closed_ = false;

  Deadline handshake_;
  Deadline clientRead_;
  Deadline clientWrite_;
  Deadline targetRead_;
  asio::steady_timer watchdog_;
  asio::steady_timer writerFree_;  // woken when a frame write ends
  asio::steady_timer loopsEnded_;  // woken when the last relay loop ends
};

awaitable<void> Connection::serve(std::shared_ptr<Connection> self) {
  asio::co_spawn(client_.get_executor(), watchDeadlines(self), asio::detached);
  handshake_.arm(kHandshakeTimeout);
  const bool accepted = co_await handshake();
  handshake_.disarm();
  if (accepted) {
    co_await relay(self);
  } else {
    closed_ = true;
    watchdog_.cancel();
  }
}

awaitable<bool> Connection::handshake() {
  error_code error;
  boost::beast::flat_buffer received(kMaxHandshakeSize);
  http::request_parser<http::empty_body> parser;
  // Only the header matters: a refused request is answered and closed, body or not.
  co_await http::async_read_header(client_, received, parser, withError(error));
  if (error && clientWentAway(error)) {
    client_.close(error);
    co_return false;  // the client went away before it finished its request
  }

  HandshakeVerdict verdict;  // a malformed request keeps the default refusal
  if (!error) verdict = checkHandshake(parser.get());
  const auto response = handshakeResponse(parser.get(), verdict);
  co_await http::async_write(client_, response, withError(error));
  if (error || !verdict.accepted()) {
    client_.shutdown(tcp::socket::shutdown_both, error);
    client_.close(error);
    co_return false;
  }

  // Frames the client sent right behind its request are already in the handshake buffer.
  const auto early = received.data();
  auto space = reader_.freeSpace();
  const std::size_t copied = asio::buffer_copy(asio::buffer(space.data(), space.size()), early);
  reader_.commit(copied);
  co_return true;
}

awaitable<void> Connection::relay(std::shared_ptr<Connection> self) {
  error_code error = util::OpenCloseOnExec(target_, targetAddress_.protocol());
  if (!error) target_.connect(targetAddress_, error);
  if (error) {
    log::error("error while dialing to server target");
    co_await closeClient();
    co_return;
  }

  stop_ = false;
  loopsRunning_ = 2;
  const auto loopEnded = [self](std::exception_ptr) {
    if (--self->loopsRunning_ == 0) self->loopsEnded_.cancel();
  };
  asio::co_spawn(client_.get_executor(), clientToTarget(), loopEnded);
  asio::co_spawn(client_.get_executor(), targetToClient(), loopEnded);
  while (loopsRunning_ > 0) {
    loopsEnded_.expires_at(Clock::time_point::max());
    co_await loopsEnded_.async_wait(withError(error));
  }

  target_.close(error);
  co_await closeClient();
}

awaitable<void> Connection::clientToTarget() {
  while (!stop_) {
    clientRead_.arm();
    const auto read = co_await readFromClient();
    clientRead_.disarm();
    // What arrived before the stream ended still goes out, unless the other side is gone.
    if (!stop_ && !sendToTarget()) break;
    if (!read) {
      log::info("error while reading from client: {}", read.error());
      break;
    }
  }
  stop_ = true;
  // The client is gone or done: the other loop need not wait out its read (up to a minute, with
  // the connection's place under the caps held all that time) to learn it.
  error_code ignored;
  target_.cancel(ignored);
}

// Sends the gathered chunks as one datagram each; false (and logged) when the target failed.
bool Connection::sendToTarget() {
  if (outgoing_.empty()) return true;
  for (std::size_t i = 0; i < outgoing_.size(); ++i) {
    log::debug("server -> target {}, size: {}", targetText_, outgoing_.bytes(i));
  }
  const auto sent = outgoing_.sendTo(target_.native_handle());
  outgoing_.clear();
  if (!sent) log::info("error while writing to target: {}", sent.error());
  return sent.has_value();
}

awaitable<void> Connection::targetToClient() {
  std::array<Payload, kDatagramBatch> payloads;
  while (!stop_) {
    targetRead_.arm();
    const auto received = co_await receiveFromTarget();
    targetRead_.disarm();
    if (stop_) break;
    if (!received) {
      log::info("error while reading from target: {}", received.error());
      break;
    }
    for (std::size_t i = 0; i < *received; ++i) {
      payloads[i] = incoming_[i];
      log::debug("target {} -> server, size: {}", targetText_, payloads[i].size());
    }
    const auto sent = co_await sendFrames(frame::Opcode::Text, {payloads.data(), *received});
    if (!sent) {
      log::info("error while writing to client: {}", sent.error());
      break;
    }
  }
  stop_ = true;
}

// Waits for datagrams from the target and takes every one that is queued, up to a batch.
awaitable<Result<std::size_t>> Connection::receiveFromTarget() {
  for (;;) {
    const auto received = incoming_.receiveFrom(target_.native_handle());
    if (!received || *received > 0) co_return received;
    error_code error;
    co_await target_.async_wait(udp::socket::wait_read, withError(error));
    if (error) co_return fail("{}", targetRead_.expired ? std::string(kTimeoutText) : error.message());
  }
}

// Gathers into outgoing_ the relayed chunks that have arrived from the client, reading from the
// socket only when none has, and answers control frames on the way. An error says why the
// client's stream ended; chunks gathered before it are still in outgoing_.
awaitable<Status> Connection::readFromClient() {
  using Kind = frame::Reader::Event::Kind;
  for (;;) {
    const auto event = reader_.next();
    switch (event.kind) {
      case Kind::Data:
        outgoing_.add(event.payload);
        if (outgoing_.full()) co_return Status{};
        continue;
      case Kind::Pong:
        continue;
      case Kind::Ping: {
        auto pong = co_await sendFrame(frame::Opcode::Pong, event.payload);
        if (!pong) co_return fail("failed to answer ping: {}", pong.error());
        continue;
      }
      case Kind::Close: {
        // Answer with the client's own status, as the closing handshake asks.
        const auto code = event.payload.first(std::min<std::size_t>(2, event.payload.size()));
        co_await sendFrame(frame::Opcode::Close, code);
        if (code.empty()) co_return fail("close frame received");
        co_return fail("close frame received (status {})", code[0] << 8 | code[1]);
      }
      case Kind::Invalid:
        co_await sendFrame(frame::Opcode::Close, frame::closePayload(frame::CloseCode::ProtocolError));
        co_return fail("protocol error: {}", event.problem);
      case Kind::NeedMore:
        // Gathered chunks point into the reader's buffer, which the next read may move.
        if (!outgoing_.empty()) co_return Status{};
        break;
    }
    error_code error;
    const auto space = reader_.freeSpace();
    const std::size_t size =
        co_await client_.async_read_some(asio::buffer(space.data(), space.size()), withError(error));
    if (error) {
      if (clientRead_.expired) co_return fail("{}", kTimeoutText);
      if (error == asio::error::eof) co_return fail("connection closed by client");
      co_return fail("{}", error.message());
    }
    reader_.commit(size);
  }
}

awaitable<Status> Connection::sendFrame(frame::Opcode opcode, Payload payload) {
  co_return co_await sendFrames(opcode, {&payload, 1});
}

// Writes one final frame per payload in a single write; frames from the two loops and the
// teardown never interleave.
awaitable<Status> Connection::sendFrames(frame::Opcode opcode, std::span<const Payload> payloads) {
  error_code error;
  while (writing_) {
    writerFree_.expires_at(Clock::time_point::max());
    co_await writerFree_.async_wait(withError(error));
  }
  if (closeSent_) co_return fail("close frame already sent");
  if (opcode == frame::Opcode::Close) closeSent_ = true;

  writing_ = true;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const std::size_t headerSize = frame::encodeHeader(writeHeaders_[i], opcode, payloads[i].size());
    writeBuffers_[2 * i] = asio::const_buffer(writeHeaders_[i].data(), headerSize);
    writeBuffers_[2 * i + 1] = asio::const_buffer(payloads[i].data(), payloads[i].size());
  }
  clientWrite_.arm();
  co_await asio::async_write(client_, std::span(writeBuffers_.data(), 2 * payloads.size()), withError(error));
  clientWrite_.disarm();
  writing_ = false;
  writerFree_.cancel();
  if (error) co_return fail("{}", clientWrite_.expired ? std::string(kTimeoutText) : error.message());
  // Nothing may follow a close frame; ending our side of the TCP connection at once lets the
  // client finish its closing handshake without waiting for the teardown.
  if (opcode == frame::Opcode::Close) client_.shutdown(tcp::socket::shutdown_send, error);
  co_return Status{};
}

// Ends the WebSocket connection: our close frame (unless one went out already), then TCP.
awaitable<void> Connection::closeClient() {
  if (!closeSent_) {
    co_await sendFrame(frame::Opcode::Close, frame::closePayload(frame::CloseCode::Normal));
  }
  closed_ = true;
  watchdog_.cancel();
  error_code error;
  client_.shutdown(tcp::socket::shutdown_both, error);
  client_.close(error);
}

// One timer per connection enforces the deadlines of every phase, the handshake included. Moving a deadline later costs nothing;
// the watchdog finds the new time when it wakes, so no timer is touched per packet.
awaitable<void> Connection::watchDeadlines([[maybe_unused]] std::shared_ptr<Connection> self) {
  error_code error;
  while (!closed_) {
    const auto earliest = std::min({handshake_.at, clientRead_.at, clientWrite_.at, targetRead_.at});
    watchdog_.expires_at(earliest == Clock::time_point::max() ? Clock::now() + kTimeout : earliest);
    co_await watchdog_.async_wait(withError(error));
    if (closed_) break;
    const auto now = Clock::now();
    if (handshake_.due(now)) {
      handshake_.expired = true;
      handshake_.disarm();
      client_.shutdown(tcp::socket::shutdown_both, error);
    }
    // Only the late direction of the TCP connection is shut, so the other one goes on.
    if (clientRead_.due(now)) {
      clientRead_.expired = true;
      clientRead_.disarm();
      client_.shutdown(tcp::socket::shutdown_receive, error);
    }
    if (clientWrite_.due(now)) {
      clientWrite_.expired = true;
      clientWrite_.disarm();
      client_.shutdown(tcp::socket::shutdown_send, error);
    }
    if (targetRead_.due(now)) {
      targetRead_.expired = true;
      targetRead_.disarm();
      target_.cancel(error);
    }
  }
}

}  // namespace

void startConnection(tcp::socket socket, const udp::endpoint& target, util::ConnectionLimiter::Ticket place) {
  auto connection = std::make_shared<Connection>(std::move(socket), target, std::move(place));
  const auto executor = connection->executor();
  asio::co_spawn(executor, connection->serve(connection), asio::detached);
}

}  // namespace quorvel::proxy
