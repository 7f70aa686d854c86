#pragma once
// The HTTP/2 protocol state of one connection (an nghttp2 server session), apart from any socket:
// bytes from the peer go in, frames for the peer come out, each complete request is handed to
// the owner and its answer comes back later by stream, in any order. Not thread-safe: the owner
// makes every call from one strand.
//
// The limits of HTTP/1.1 hold per stream: a header block over the limit is answered 431 and a
// body over the limit 413, both without reaching the application.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "web/exchange.hpp"
#include "web/http1_connection.hpp"

struct nghttp2_session;

namespace quorvel::web {

class Http2Session {
 public:
  using Clock = std::chrono::steady_clock;
  using RequestSink = std::function<void(int32_t streamId, Request request)>;

  static constexpr uint32_t maxConcurrentStreams = 100;

  Http2Session(const ConnectionLimits& limits, RequestSink onRequest);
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

  // Deadlines: requests still arriving, answers held back by the peer's flow control, and a
  // connection without streams.
  std::optional<Clock::time_point> oldestIncompleteRequest() const;
  // Resets (CANCEL) every stream whose request began before `cutoff` and is still incomplete.
  void cancelRequestsStartedBefore(Clock::time_point cutoff);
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
    bool refused = false;          // answered 4xx by the session itself
    bool requestComplete = false;  // the peer ended its side
    bool answered = false;
    bool cancelled = false;  // reset for taking too long to arrive
    bool headRequest = false;
    Clock::time_point started;
    Response response;
    size_t bodySent = 0;
  };
  struct Callbacks;

  Stream* find(int32_t streamId);
  static bool awaitingRequest(const Stream& stream);
  void onHeader(int32_t streamId, std::string_view name, std::string_view value);
  void onBodyChunk(int32_t streamId, std::span<const uint8_t> chunk);
  void onRequestFramesEnd(int32_t streamId, bool headersEnd, bool streamEnd);
  void dispatch(int32_t streamId, Stream& stream);
  void refuse(int32_t streamId, Stream& stream, http::status status);
  void submit(int32_t streamId, Stream& stream);
  size_t readBody(Stream& stream, uint8_t* buffer, size_t length, uint32_t* flags);

  const ConnectionLimits& limits_;
  RequestSink onRequest_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
  size_t answersWaiting_ = 0;
  Clock::time_point lastBodyProgress_;
  Clock::time_point idleSince_;
};

}  // namespace quorvel::web
