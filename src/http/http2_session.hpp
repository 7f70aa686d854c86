#pragma once
// The HTTP/2 protocol state of one connection (an nghttp2 server session), apart from any socket:
// bytes from the peer go in, frames for the peer come out, each complete request is handed to
// the owner and its answer comes back later by stream, in any order. Not thread-safe: the owner
// makes every call from one strand.
//
// The limits of HTTP/1.1 hold per stream: a header block over the limit is answered 431 and a
// body over the limit 413, both without reaching the application. Every stream has a deadline for
// its phase (its request arriving, the application answering, the answer reaching the peer
// through its flow-control window) and is reset once past it. Requests go to the application only
// while the answers not yet sent hold fewer bytes than the connection's cap; the others wait.
// A request whose stream the peer resets is never handed out, and the flag handed out with it
// turns true, so that the application need not build its answer.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "http/exchange.hpp"
#include "http/http1_connection.hpp"
#include "util/error.hpp"

struct nghttp2_session;

namespace quorvel::http {

class Http2Session {
 public:
  using Clock = std::chrono::steady_clock;
  using Gone = std::shared_ptr<const std::atomic<bool>>;
  using RequestSink = std::function<void(int32_t streamId, Request request, Gone gone)>;

  static constexpr uint32_t maxConcurrentStreams = 100;

  // `remote` and `tls` are copied into every request.
  Http2Session(const ConnectionLimits& limits, RequestSink onRequest,
               boost::asio::ip::address remote = {}, bool tls = false);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Bytes read from the peer. An error means the connection cannot go on (broken framing, a
  // flood of frames); what the peer should hear about it is already queued as output.
  Status receive(std::span<const char> bytes);
  // Appends the frames ready to go out to `out`, stopping once it holds `limit` bytes or more.
  Status takeOutput(std::string& out, size_t limit);
  // The answer to a request handed out earlier; dropped when the peer has reset the stream since.
  void answer(int32_t streamId, Response response);
  // Sends GOAWAY: streams already open are finished, no new one is accepted.
  void shutdown();

  bool wantsRead() const;
  bool wantsWrite() const;

  // The earliest deadline of a stream, if any stream has one.
  std::optional<Clock::time_point> nextStreamDeadline() const;
  // Resets (CANCEL) every stream whose deadline has passed at `now`.
  void cancelOverdueStreams(Clock::time_point now);
  // When answers are waiting to be sent: the last time any answer's body moved forward.
  std::optional<Clock::time_point> answersStalledSince() const;
  // When no stream is open: since when.
  std::optional<Clock::time_point> idleSince() const;

 private:
  struct Stream {
    Request request;
    std::string target;  // the raw :path
    std::string authority;
    std::vector<std::string> cookies;
    size_t headerBytes = 0;
    std::optional<size_t> bodyLimit;  // judged when the body first outgrows the usual limit
    bool refused = false;          // answered 4xx by the session itself
    bool requestComplete = false;  // the peer ended its side
    bool answered = false;
    bool cancelled = false;  // reset for missing its deadline
    bool headRequest = false;
    std::optional<Clock::time_point> deadline;
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    Response response;
    size_t piece = 0;        // the body piece being sent
    size_t pieceOffset = 0;  // and how much of it is sent
  };
  struct Callbacks;

  Stream* find(int32_t streamId);
  void onHeader(int32_t streamId, std::string_view name, std::string_view value);
  void onBodyChunk(int32_t streamId, std::span<const uint8_t> chunk);
  void onRequestFramesEnd(int32_t streamId, bool headersEnd, bool streamEnd);
  void dispatch(int32_t streamId, Stream& stream);
  // The request's target, cookies, host and peer from the stream's head; false for a bad target.
  bool completeHead(Request& request, const Stream& stream) const;
  size_t bodyLimitFor(const Stream& stream) const;
  // Hands out the complete requests, oldest first, while the answers waiting to be sent leave
  // room. Called only outside nghttp2's callbacks.
  void dispatchReady();
  void closeStream(int32_t streamId);
  void refuse(int32_t streamId, Stream& stream, http::status status);
  void submit(int32_t streamId, Stream& stream);
  size_t readBody(Stream& stream, uint8_t* buffer, size_t length, uint32_t* flags);
  static size_t sentBytes(const Stream& stream);

  const ConnectionLimits& limits_;
  RequestSink onRequest_;
  const boost::asio::ip::address remote_;
  const bool tls_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
  std::deque<int32_t> ready_;  // complete requests not yet handed out
  size_t answersWaiting_ = 0;
  size_t answerBytesQueued_ = 0;
  Clock::time_point lastBodyProgress_;
  Clock::time_point idleSince_;
};

}  // namespace quorvel::http
