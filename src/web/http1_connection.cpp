/*
 * Runs one HTTP/1.1 connection as a loop of asynchronous steps: readRequest, onRead, the
 * application, writeResponse, onWrite and back to readRequest while keep-alive holds. One read or
 * write is under way at a time, guarded by a single timer. The handlers share ownership of the
 * connection, so it lives until the last of them has run. Message state is kept in members because
 * it must outlast the call that starts an operation.
 */
#include "web/http1_connection.hpp"

#include <memory>
#include <optional>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>


namespace quorvel::web {
namespace {

namespace beast = boost::beast;

// The request line's target split into the decoded path and the raw query; nothing when it is
// not an origin-form or absolute-form target or its path has a malformed escape.
bool splitTarget(std::string_view target, Request& request) {
  if (!target.starts_with('/')) {
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return request.setTarget(target);
}

template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(Stream stream, const App& app, const ConnectionLimits& limits)
      : stream_(std::move(stream)), deadline_(stream_.get_executor()), app_(app), limits_(limits) {}

  // Kept out of the constructor because shared_from_this works only once a shared_ptr owns the
  // object. The dispatch puts the first read on the stream's executor, where the later handlers
  // run too.
  void start() {
    boost::asio::dispatch(stream_.get_executor(),
                          [self = this->shared_from_this()] { self->readRequest(); });
  }

 private:
  // One time limit for the whole read or write under way: when it passes, the socket is closed
  // and the pending operation ends with an error.
  void expiresAfter(std::chrono::seconds limit) {
    // Setting a new expiry cancels the wait still pending, whose handler then returns on its
    // error, so one timer serves every read and write in turn.
    deadline_.expires_after(limit);
    deadline_.async_wait([self = this->shared_from_this()](beast::error_code error) {
      // A wait that ended just as the limit was moved on belongs to the previous operation.
      if (error || self->deadline_.expiry() > std::chrono::steady_clock::now()) return;
      beast::error_code ignored;
      beast::get_lowest_layer(self->stream_).close(ignored);
    });
  }

  void readRequest() {
    // A parser handles a single message, so each request gets a new one. buffer_ is kept, since it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
    parser_->body_limit(limits_.bodyBytes);
    expiresAfter(limits_.readTimeout);
    beast::http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code error, size_t) { self->onRead(error); });
  }

  void onRead(beast::error_code error) {
    if (error == beast::http::error::end_of_stream) return close();
    // The two limit errors belong to the same category as bad_target, so they must be tested
    // before the category check below, which would answer them with 400.
    if (error == beast::http::error::header_limit) {
      return answerAndClose(http::status::request_header_fields_too_large);
    }
    if (error == beast::http::error::body_limit)
      return answerAndClose(http::status::payload_too_large);
    if (error == beast::error::timeout || error == boost::asio::error::operation_aborted)
      return close();
    if (error) {
      // A connection torn down by the peer needs no answer; a malformed request gets one.
      if (error.category() ==
          beast::http::make_error_code(beast::http::error::bad_target).category()) {
        return answerAndClose(http::status::bad_request);
      }
      return close();
    }

    auto message = parser_->release();
    // Keep-alive, version and target are all read before the headers are moved out of the message,
    // because keep-alive and the target depend on them.
    keepAlive_ = message.keep_alive();
    version_ = message.version();
    Request request;
    request.method = message.method();
    if (!splitTarget({message.target().data(), message.target().size()}, request))
      return answerAndClose(http::status::bad_request);
    request.headers = std::move(static_cast<http::fields&>(message.base()));
    request.body = std::move(message.body());

    // Runs to completion on the connection's executor, and the next request is not read until this
    // answer has been written.
    response_ = app_.handle(request);
    writeResponse(request.method == http::verb::head);
  }

  void writeResponse(bool headRequest) {
    auto body = response_.body();
    reply_.emplace(response_.status, version_);
    // Replaces all fields of the reply, so keep-alive and the content length must be set after it.
    static_cast<http::fields&>(reply_->base()) = std::move(response_.headers);
    // Only a view of the bytes: response_ must stay untouched until onWrite.
    reply_->body() = beast::span<const char>(body.data(), body.size());
    reply_->keep_alive(keepAlive_);
    if (headRequest) {
      // An answer to HEAD states the length of the body but sends the header alone, which is why
      // it needs the serializer instead of async_write.
      reply_->content_length(body.size());
    } else {
      reply_->prepare_payload();
    }
    expiresAfter(limits_.writeTimeout);
    if (headRequest) {
      serializer_.emplace(*reply_);
      beast::http::async_write_header(
          stream_, *serializer_,
          [self = this->shared_from_this()](beast::error_code error, size_t) { self->onWrite(error); });
      return;
    }
    beast::http::async_write(
        stream_, *reply_,
        [self = this->shared_from_this()](beast::error_code error, size_t) { self->onWrite(error); });
  }

  void onWrite(beast::error_code error) {
    // The serializer refers to reply_, so it is dropped before the next answer replaces that.
    serializer_.reset();
    if (error || !keepAlive_) return close();
    readRequest();
  }

  // Answers without the application. It may run before a request was fully parsed, so it sets the
  // version itself, and clearing keepAlive_ makes onWrite close the connection. For 400 the body
  // is "Bad Request" and a newline.
  void answerAndClose(http::status status) {
    response_ = Response{};
    response_.status = status;
    response_.headers.set(http::field::content_type, "text/plain; charset=utf-8");
    response_.setBody(std::string(http::obsolete_reason(status)) + "\n");
    keepAlive_ = false;
    version_ = 11;
    writeResponse(false);
  }

  void close() {
    beast::error_code ignored;
    // Ends the pending wait, whose handler would otherwise keep the connection object alive until
    // the limit passes.
    deadline_.cancel();
    auto& socket = beast::get_lowest_layer(stream_);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
  }

  using Reply = http::response<http::span_body<const char>>;

  Stream stream_;
  boost::asio::steady_timer deadline_;
  beast::flat_buffer buffer_;
  // The application and the limits are held by reference and must outlive every connection.
  const App& app_;
  const ConnectionLimits& limits_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Response response_;
  std::optional<Reply> reply_;
  std::optional<http::response_serializer<http::span_body<const char>>> serializer_;
  bool keepAlive_ = false;
  unsigned version_ = 11;
};

}  // namespace

template <class Stream>
void startHttp1Connection(Stream stream, const App& app, const ConnectionLimits& limits) {
  std::make_shared<Connection<Stream>>(std::move(stream), app, limits)->start();
}

// The template's body is visible only here, so each stream type in use needs an instantiation,
// matching the extern declarations in the header.
template void startHttp1Connection(boost::asio::ip::tcp::socket, const App&,
                                   const ConnectionLimits&);
template void startHttp1Connection(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>,
                                   const App&, const ConnectionLimits&);

}  // namespace quorvel::web
