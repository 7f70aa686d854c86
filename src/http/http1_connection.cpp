/*
 * Serves HTTP/1.1 on one TCP or TLS stream: reads a request, passes it to the responder, writes
 * the answer and starts again while the connection is kept alive. Control runs through
 * readRequest, onHeader, onRead, writeResponse and onWrite, with one timer shared by the phases.
 * Pending handlers hold a shared_ptr to the connection, which is destroyed once the last one is
 * gone. A refused request goes through answerAndClose and ends in lingerAndClose. The responder
 * and the limits are held by reference and must outlive the connections.
 */
#include "http/http1_connection.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/peer_address.hpp"
#include "http/security_headers.hpp"

namespace quorvel::http {

bool splitRequestTarget(std::string_view target, Request& request) {
  if (!target.starts_with('/')) {
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return request.setTarget(target);
}

namespace {

namespace beast = boost::beast;

// HTTP gives 1xx, 204 and 304 answers no body; writeResponse leaves out their Content-Length as
// well.
bool mayHaveBody(http::status status) {
  auto code = static_cast<unsigned>(status);
  return code >= 200 && code != 204 && code != 304;
}

template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(Stream stream, const Responder& respond, const ConnectionLimits& limits,
             util::ConnectionLimiter::Ticket place)
      : stream_(std::move(stream)),
        deadline_(stream_.get_executor()),
        respond_(respond),
        limits_(limits),
        place_(std::move(place)),
        remote_(peerAddress(beast::get_lowest_layer(stream_))) {}

  // Kept out of the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void start() {
    boost::asio::dispatch(stream_.get_executor(),
                          [self = this->shared_from_this()] { self->readRequest(); });
  }

 private:
  static constexpr bool tls = !std::is_same_v<Stream, boost::asio::ip::tcp::socket>;
  static constexpr size_t lingerBytes = 4 * 1024 * 1024;
  static constexpr std::chrono::seconds lingerTimeout{5};

  // One time limit for the phase under way: when it passes, the socket is closed and the pending
  // operation ends with an error.
  void expiresAfter(std::chrono::seconds limit) {
    // Moving the limit cancels the wait before it, whose handler then gets an error and returns.
    deadline_.expires_after(limit);
    deadline_.async_wait([self = this->shared_from_this()](beast::error_code error) {
      // A wait that ended just as the limit was moved on belongs to the previous phase.
      if (error || self->deadline_.expiry() > std::chrono::steady_clock::now()) return;
      beast::error_code ignored;
      beast::get_lowest_layer(self->stream_).close(ignored);
    });
  }

  void readRequest() {
    // A parser serves one message, so each request gets a new one. buffer_ is kept, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
    // The larger limit until the head says which applies: the parser checks a declared length
    // against it as soon as the head is complete.
    parser_->body_limit(std::max(limits_.bodyBytes, limits_.largeBodyBytes));
    expiresAfter(limits_.readTimeout);
    beast::http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code error, size_t) { self->onHeader(error); });
  }

  void onHeader(beast::error_code error) {
    if (error) return onRead(error);
    if (!admitsLargeBody()) {
      // A declared length is refused before any more of the body is read. A chunked body declares
      // none, so the parser's limit stops it on the way, and onRead gives the same answer.
      auto declared = parser_->content_length();
      if (declared && *declared > limits_.bodyBytes)
        return answerAndClose(http::status::payload_too_large);
      parser_->body_limit(limits_.bodyBytes);
    }
    beast::http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code error, size_t) { self->onRead(error); });
  }

  // Asks the limits' callback about a Request made of the head alone, its body still empty.
  // Requests other than POST, and those already complete with their head, stay under the ordinary
  // limit without asking.
  bool admitsLargeBody() {
    if (!limits_.allowsLargeBody || parser_->is_done()) return false;
    const auto& message = parser_->get();
    Request head;
    head.method = message.method();
    if (head.method != http::verb::post ||
        !splitRequestTarget({message.target().data(), message.target().size()}, head))
      return false;
    // Copied, not moved: the parser still holds this message, and onRead takes the headers from it
    // later.
    head.headers = static_cast<const http::fields&>(message.base());
    head.remote = remote_;
    head.tls = tls;
    return limits_.allowsLargeBody(head);
  }

  void onRead(beast::error_code error) {
    // The peer closed between two requests, which is the normal end of a kept-alive connection.
    if (error == beast::http::error::end_of_stream) return close();
    if (error == beast::http::error::header_limit) {
      return answerAndClose(http::status::request_header_fields_too_large);
    }
    if (error == beast::http::error::body_limit)
      return answerAndClose(http::status::payload_too_large);
    // An aborted read is also what remains after the deadline has closed the socket.
    if (error == beast::error::timeout || error == boost::asio::error::operation_aborted)
      return close();
    // bad_target only serves to name the category here: any parser error not handled above is
    // answered with 400.
    if (error) {
      // A connection torn down by the peer needs no answer; a malformed request gets one.
      if (error.category() ==
          beast::http::make_error_code(beast::http::error::bad_target).category()) {
        return answerAndClose(http::status::bad_request);
      }
      return close();
    }

    auto message = parser_->release();
    // Saved now, because the message is gone by the time the answer is written.
    keepAlive_ = message.keep_alive();
    version_ = message.version();
    Request request;
    request.method = message.method();
    if (!splitRequestTarget({message.target().data(), message.target().size()}, request))
      return answerAndClose(http::status::bad_request);
    request.headers = std::move(static_cast<http::fields&>(message.base()));
    request.body = std::move(message.body());
    request.remote = remote_;
    request.tls = tls;

    bool head = request.method == http::verb::head;
    // No read or write is pending while the responder works. If this limit passes, the socket is
    // closed, and the write of a late answer fails and ends the connection.
    expiresAfter(limits_.answerTimeout);
    respond_(std::move(request), [self = this->shared_from_this(), head](Response response) {
      // Back on the connection's strand, from whichever thread answered.
      boost::asio::dispatch(self->stream_.get_executor(),
                            [self, head, response = std::move(response)]() mutable {
                              self->response_ = std::move(response);
                              self->writeResponse(head);
                            });
    }, nullptr);
  }

  // The head, then the body's pieces as they are: a body of slices of the built-in files is
  // never copied.
  void writeResponse(bool headRequest) {
    // The reply carries the head only. The body is sent from response_, which therefore stays
    // untouched until onWrite.
    reply_.emplace(response_.status, version_);
    static_cast<http::fields&>(reply_->base()) = std::move(response_.headers);
    // Set after the headers were moved in, since that assignment replaces all fields and would
    // drop Connection and Content-Length.
    reply_->keep_alive(keepAlive_);
    bool withBody = mayHaveBody(response_.status);
    if (withBody) reply_->content_length(response_.bodySize());
    bodyBuffers_.clear();
    // A HEAD answer still states the length of the body but sends none of it.
    if (withBody && !headRequest) {
      for (std::string_view piece : response_.bodyPieces())
        bodyBuffers_.emplace_back(piece.data(), piece.size());
    }
    expiresAfter(limits_.writeTimeout);
    // The serializer refers to reply_ and the write goes on after this function returns, so both
    // are members.
    serializer_.emplace(*reply_);
    beast::http::async_write_header(
        stream_, *serializer_,
        [self = this->shared_from_this()](beast::error_code error, size_t) {
          // With no body to send, the answer is complete once its head is out.
          if (error || self->bodyBuffers_.empty()) return self->onWrite(error);
          boost::asio::async_write(self->stream_, self->bodyBuffers_,
                                   [self](beast::error_code error, size_t) { self->onWrite(error); });
        });
  }

  void onWrite(beast::error_code error) {
    serializer_.reset();
    // Frees the body now, or an idle kept-alive connection would hold it until the next answer.
    response_ = Response{};
    // Checked before keepAlive_, which is false for a refused request and would lead straight to
    // close.
    if (!error && refusedUnread_) return lingerAndClose();
    if (error || !keepAlive_) return close();
    readRequest();
  }

  // The peer may still be sending the request that was refused. Closing with its bytes unread
  // would reset the connection, and the peer could lose the answer before reading it; so the
  // rest is read and dropped first, within a short time and a byte budget.
  void lingerAndClose() {
    refusedUnread_ = false;
    auto& socket = beast::get_lowest_layer(stream_);
    beast::error_code ignored;
    // Closes the sending side only: the peer sees the end of the answer while its own bytes can
    // still be read.
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    lingerBudget_ = lingerBytes;
    expiresAfter(lingerTimeout);
    drain();
  }

  void drain() {
    // Reads from the socket below TLS: the bytes are dropped, so they need no decrypting. The time
    // limit is not renewed between reads, so a slow sender can't stretch it.
    auto& socket = beast::get_lowest_layer(stream_);
    socket.async_read_some(boost::asio::buffer(scratch_),
                           [self = this->shared_from_this()](beast::error_code error, size_t n) {
                             // Compared before subtracting, so the unsigned budget can't wrap.
                             // 4194304 bytes at no more than 4096 a read allow at least 1024
                             // reads, the last of which closes.
                             if (error || n >= self->lingerBudget_) return self->close();
                             self->lingerBudget_ -= n;
                             self->drain();
                           });
  }

  // Answers without the responder, for a request that was not read in full or not understood. What
  // onRead would have saved may be missing or left from an earlier request, so the version and
  // keepAlive_ are set here.
  void answerAndClose(http::status status) {
    response_ = Response{};
    response_.status = status;
    response_.headers.set(http::field::content_type, "text/plain; charset=utf-8");
    setSecurityHeaders(response_.headers, tls);
    response_.setBody(std::string(http::obsolete_reason(status)) + "\n");
    keepAlive_ = false;
    refusedUnread_ = true;
    version_ = 11;
    writeResponse(false);
  }

  void close() {
    beast::error_code ignored;
    // Without the cancel, the waiting timer would keep the connection object alive until its limit
    // passed.
    deadline_.cancel();
    auto& socket = beast::get_lowest_layer(stream_);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
  }

  using Reply = beast::http::response<beast::http::empty_body>;

  // Has to stay the first member: members are initialised in the order they are declared, and
  // deadline_ and remote_ are made from stream_.
  Stream stream_;
  boost::asio::steady_timer deadline_;
  const Responder& respond_;
  const ConnectionLimits& limits_;
  util::ConnectionLimiter::Ticket place_;
  const boost::asio::ip::address remote_;
  beast::flat_buffer buffer_;
  std::optional<beast::http::request_parser<beast::http::string_body>> parser_;
  Response response_;
  std::optional<Reply> reply_;
  std::optional<beast::http::response_serializer<beast::http::empty_body>> serializer_;
  // Points into the body held by response_ and owns no bytes.
  std::vector<boost::asio::const_buffer> bodyBuffers_;
  bool keepAlive_ = false;
  bool refusedUnread_ = false;  // answered before the request was read in full
  size_t lingerBudget_ = 0;
  std::array<char, 4096> scratch_{};
  unsigned version_ = 11;
};

}  // namespace

template <class Stream>
void startHttp1Connection(Stream stream, const Responder& respond, const ConnectionLimits& limits,
                          util::ConnectionLimiter::Ticket place) {
  // The shared_ptr made here is gone after this statement; the handler that start dispatches keeps
  // the connection alive.
  std::make_shared<Connection<Stream>>(std::move(stream), respond, limits, std::move(place))->start();
}

// The template's body is visible only in this source file, so the stream types in use are
// instantiated here. Another type needs its own line, or linking fails.
template void startHttp1Connection(boost::asio::ip::tcp::socket, const Responder&,
                                   const ConnectionLimits&, util::ConnectionLimiter::Ticket);
template void startHttp1Connection(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>,
                                   const Responder&, const ConnectionLimits&, util::ConnectionLimiter::Ticket);

}  // namespace quorvel::http
