/*
 * Drives one HTTP/2 session over a socket: bytes read from the peer go into the session, its
 * frames go out in writes, the requests it completes go to the responder, and answers come back as
 * posted handlers. All of this runs on one strand, which guards the session, the buffers and the
 * flags without a lock. At most one read and one write are under way, and each completion starts
 * the next. A timer enforces the time limits. Handlers hold shared pointers to the connection, so
 * it lives until the last of them is gone.
 */
#include "http/http2_connection.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "http/http2_session.hpp"
#include "http/peer_address.hpp"

namespace quorvel::http {
namespace {

namespace asio = boost::asio;
using Clock = Http2Session::Clock;

// Frames go out in writes of about this size: few system calls, and little memory held for a
// peer that has stopped reading.
constexpr size_t writeChunkBytes = 64 * 1024;
constexpr size_t readChunkBytes = 16 * 1024;

template <class Stream>
class Http2Connection : public std::enable_shared_from_this<Http2Connection<Stream>> {
 public:
  // The initialisers read stream_, since the parameter has been moved from by then. The session's
  // callback captures a bare this: the session is a member, and shared_from_this does not work
  // during construction.
  Http2Connection(Stream stream, const Responder& respond, const ConnectionLimits& limits,
                  util::ConnectionLimiter::Ticket place)
      : stream_(std::move(stream)),
        strand_(asio::make_strand(stream_.get_executor())),
        timer_(strand_),
        respond_(respond),
        limits_(limits),
        place_(std::move(place)),
        session_(
            limits,
            [this](int32_t id, Request request, Http2Session::Gone gone) {
              handle(id, std::move(request), std::move(gone));
            },
            peerAddress(boost::beast::get_lowest_layer(stream_)),
            !std::is_same_v<Stream, asio::ip::tcp::socket>),
        readBuffer_(readChunkBytes) {}

  // Needs the shared pointer made in startHttp2Connection. The flush sends the SETTINGS that the
  // session queued in its constructor, without waiting for the peer to speak.
  void start() {
    asio::dispatch(strand_, [self = this->shared_from_this()] {
      self->armTimer(Clock::now() + self->checkInterval());
      self->read();
      self->flush();
    });
  }

 private:
  using Executor = typename Stream::executor_type;

  template <class Handler>
  auto onStrand(Handler handler) {
    return asio::bind_executor(strand_, std::move(handler));
  }

  void read() {
    if (reading_ || closed_ || !session_.wantsRead()) return;
    reading_ = true;
    stream_.async_read_some(
        asio::buffer(readBuffer_),
        onStrand([self = this->shared_from_this()](boost::system::error_code error, size_t length) {
          self->onRead(error, length);
        }));
  }

  void onRead(boost::system::error_code error, size_t length) {
    reading_ = false;
    // A broken frame stream or a flood ends the connection; nghttp2 wants nothing more sent.
    if (error || !session_.receive({readBuffer_.data(), length})) return close();
    flush();
    read();
  }

  // One write at a time: writeBuffer_ must stay unchanged until async_write completes. The
  // completion calls flush again, so output queued meanwhile follows then.
  void flush() {
    if (writing_ || closed_) return;
    writeBuffer_.clear();
    if (!session_.takeOutput(writeBuffer_, writeChunkBytes)) return close();
    if (writeBuffer_.empty()) {
      if (!session_.wantsRead() && !session_.wantsWrite()) close();
      return;
    }
    writing_ = true;
    asio::async_write(
        stream_, asio::buffer(writeBuffer_),
        onStrand([self = this->shared_from_this()](boost::system::error_code error, size_t) {
          self->writing_ = false;
          if (error) return self->close();
          self->flush();
        }));
  }

  // Called on the strand. The answer always comes back through a fresh strand handler, never
  // from inside the session's own calls.
  void handle(int32_t streamId, Request request, Http2Session::Gone gone) {
    respond_(
        std::move(request),
        [self = this->shared_from_this(), streamId](Response response) {
          asio::post(self->strand_, [self, streamId, response = std::move(response)]() mutable {
            // The connection may have closed while the application worked; its answer is then
            // dropped.
            if (self->closed_) return;
            self->session_.answer(streamId, std::move(response));
            self->flush();
          });
        },
        std::move(gone));
  }

  std::chrono::seconds checkInterval() const {
    return std::min(limits_.readTimeout, limits_.writeTimeout);
  }

  // Every deadline lies at least one check interval after the event that set it, so a timer
  // armed no later than one interval ahead never misses one.
  void armTimer(Clock::time_point when) {
    // A new expiry cancels a pending wait, whose handler then gets an error and does nothing. The
    // timer is built on the strand, so its handler needs no onStrand.
    timer_.expires_at(when);
    timer_.async_wait([self = this->shared_from_this()](boost::system::error_code error) {
      if (error || self->closed_) return;
      self->checkDeadlines();
    });
  }

  void checkDeadlines() {
    auto now = Clock::now();
    if (closeBy_ && now >= *closeBy_) return close();
    auto stalled = session_.answersStalledSince();
    if (stalled && now - *stalled >= limits_.writeTimeout) return close();
    session_.cancelOverdueStreams(now);
    auto idle = session_.idleSince();
    if (idle && !closeBy_ && now - *idle >= limits_.readTimeout) {
      // closeBy_ also marks that the GOAWAY was submitted, so this happens once. With the default
      // limits a connection gets it after 30 idle seconds and is closed 60 seconds later at the
      // latest check.
      session_.shutdown();
      closeBy_ = now + limits_.writeTimeout;  // for a peer that does not even take the GOAWAY
    }
    flush();
    if (!closed_) armTimer(nextDeadline(now));
  }

  // With the default limits the timer is set at most 30 seconds ahead; if answers have stalled for
  // 45 of their 60 seconds, it is set 15 ahead.
  Clock::time_point nextDeadline(Clock::time_point now) const {
    auto next = now + checkInterval();
    auto consider = [&next](std::optional<Clock::time_point> at) {
      if (at && *at < next) next = *at;
    };
    consider(closeBy_);
    if (auto since = session_.answersStalledSince()) consider(*since + limits_.writeTimeout);
    consider(session_.nextStreamDeadline());
    if (auto since = session_.idleSince(); since && !closeBy_)
      consider(*since + limits_.readTimeout);
    // The floor keeps the timer from spinning when a deadline is already due.
    return std::max(next, now + std::chrono::milliseconds(10));
  }

  void close() {
    if (closed_) return;
    // Closing the socket makes pending operations fail, and their handlers call close again; the
    // flag turns those calls into nothing.
    closed_ = true;
    timer_.cancel();
    boost::system::error_code ignored;
    auto& socket = stream_.lowest_layer();
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
  }

  // Declared first because strand_ and session_ are built from it, and members are initialised in
  // declaration order.
  Stream stream_;
  asio::strand<Executor> strand_;
  asio::steady_timer timer_;
  // Held by reference, like limits_: both must outlive the connection.
  const Responder& respond_;
  const ConnectionLimits& limits_;
  // Held only so that the place is kept until the connection is destroyed.
  util::ConnectionLimiter::Ticket place_;
  Http2Session session_;
  std::vector<char> readBuffer_;
  std::string writeBuffer_;
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
  std::optional<Clock::time_point> closeBy_;
};

}  // namespace

template <class Stream>
void startHttp2Connection(Stream stream, const Responder& respond, const ConnectionLimits& limits,
                          util::ConnectionLimiter::Ticket place) {
  std::make_shared<Http2Connection<Stream>>(std::move(stream), respond, limits, std::move(place))
      ->start();
}

template void startHttp2Connection(boost::asio::ip::tcp::socket stream, const Responder& respond,
                                   const ConnectionLimits& limits, util::ConnectionLimiter::Ticket place);
template void startHttp2Connection(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream,
                                   const Responder& respond, const ConnectionLimits& limits,
                                   util::ConnectionLimiter::Ticket place);

}  // namespace quorvel::http
