/*
 * Turns a readable listener into served connections. Once the wait for a client completes, pending
 * clients are accepted in a batch, and each is either closed for want of a place or handed to the
 * serve handler with its ticket. The loop then waits again. A shortage of resources puts a timer
 * before that wait, and a fatal error goes to the failed handler with no new wait.
 */
#include "util/accept_loop.hpp"

#include <fmt/format.h>

#include "util/sockets.hpp"

namespace quorvel::util {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Connections taken per wake-up before the loop gives the other handlers of its thread a turn.
constexpr int kAcceptBatch = 16;

}  // namespace

AcceptLoop::AcceptLoop(std::string name, tcp::acceptor& acceptor, ConnectionCaps caps, Handlers handlers)
    : name_(std::move(name)),
      acceptor_(acceptor),
      limiter_(caps),
      handlers_(std::move(handlers)),
      pause_(acceptor.get_executor()) {}

void AcceptLoop::start() { waitForClient(); }

void AcceptLoop::waitForClient() {
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](error_code error) {
    if (error) return handlers_.failed(error);
    acceptPending();
  });
}

void AcceptLoop::acceptPending() {
  for (int taken = 0; taken < kAcceptBatch;) {
    tcp::socket socket(handlers_.executorForNext());
    const error_code error = AcceptCloseOnExec(acceptor_, socket);
    if (!error) {
      // One success makes the next pause 5 ms again, however long it had grown.
      backoff_.reset();
      admit(std::move(socket));
      ++taken;
      continue;
    }
    // Must come before the classification, which files EAGAIN under Retry: an empty backlog would
    // then spin here instead of waiting.
    if (error == asio::error::would_block || error == asio::error::try_again) break;
    switch (ClassifyAcceptFailure(error.value())) {
      case AcceptFailure::Retry:
        continue;
      case AcceptFailure::BackOff: {
        // The pending clients wait in the backlog meanwhile.
        const auto pause = backoff_.next();
        paused_.write(fmt::format("{}: accept failed: {}; retrying in {} ms", name_, error.message(), pause.count()));
        pause_.expires_after(pause);
        pause_.async_wait([this](error_code waited) {
          if (waited != asio::error::operation_aborted) waitForClient();
        });
        return;
      }
      case AcceptFailure::Fatal:
        return handlers_.failed(error);
    }
  }
  waitForClient();
}

void AcceptLoop::admit(tcp::socket socket) {
  error_code error;
  const auto client = socket.remote_endpoint(error);
  // Without a peer address there is nothing to count by, so such a socket is closed without a log
  // line.
  auto place = error ? std::nullopt : limiter_.Admit(client.address());
  if (!place) {
    if (!error) {
      refused_.write(fmt::format("{}: connection from {} refused: too many connections", name_,
                                 client.address().to_string()));
    }
    socket.close(error);
    return;
  }
  // Answers and relayed datagrams are small and must leave at once.
  socket.set_option(tcp::no_delay(true), error);
  handlers_.serve(std::move(socket), std::move(*place));
}

}  // namespace quorvel::util
