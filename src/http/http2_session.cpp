/*
 * Turns one connection's bytes into requests and answers into frames, through nghttp2. receive
 * feeds nghttp2, whose callbacks collect headers and body per stream in streams_; a complete
 * request joins ready_ and is handed to the owner after nghttp2 has returned. answer submits a
 * response, whose body nghttp2 pulls through readBody while takeOutput collects frames.
 * answerBytesQueued_ ties the two directions together: too many unsent bytes hold back waiting
 * requests until sending or closed streams make room. closeStream settles the counters and drops
 * the stream's state.
 */
#include "http/http2_session.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <new>
#include <string_view>

#include <nghttp2/nghttp2.h>


namespace quorvel::http {
namespace {

// The HTTP/2 size of a header field: its name, its value and 32 bytes of overhead (RFC 9113 6.5.2).
constexpr size_t headerFieldOverhead = 32;

// Fields that belong to one HTTP/1.1 connection and are malformed in HTTP/2 (RFC 9113 8.2.2).
bool isConnectionSpecific(std::string_view lowerName) {
  static constexpr std::array<std::string_view, 7> names = {
      "connection", "keep-alive", "proxy-connection", "transfer-encoding",
      "upgrade",    "te",         "content-length"};  // content-length: we write our own
  return std::ranges::find(names, lowerName) != names.end();
}

// HTTP/2 field names must be lowercase. The cast to unsigned char matters because tolower is
// undefined for most negative values.
std::string lowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Answers with 1xx, 204 or 304 have no body, so submit gives them neither content-length nor DATA.
bool hasBody(http::status status) {
  auto code = static_cast<unsigned>(status);
  return code >= 200 && code != 204 && code != 304;
}

// The casts only satisfy the C struct. With no flag set nghttp2 copies both strings, so the views
// need to live only until the submit call returns.
nghttp2_nv headerEntry(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

std::string_view text(const uint8_t* bytes, size_t length) {
  return {reinterpret_cast<const char*>(bytes), length};
}

}  // namespace

// nghttp2 calls back through plain functions; each forwards to the session in user_data.
struct Http2Session::Callbacks {
  static Http2Session& self(void* data) { return *static_cast<Http2Session*>(data); }

  // Opens the stream's entry. The read deadline set here covers the headers and the whole body;
  // later frames do not extend it.
  static int beginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& session = self(data);
    auto& stream = session.streams_[frame->hd.stream_id];
    stream.deadline = Clock::now() + session.limits_.readTimeout;
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                    size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                    void* data) {
    // Trailer fields carry nothing the application reads.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    self(data).onHeader(frame->hd.stream_id, text(name, nameLength), text(value, valueLength));
    return 0;
  }

  static int dataChunk(nghttp2_session*, uint8_t, int32_t streamId, const uint8_t* bytes,
                       size_t length, void* data) {
    self(data).onBodyChunk(streamId, {bytes, length});
    return 0;
  }

  // nghttp2 calls this for a header block once it is complete, CONTINUATION frames included. A GET
  // without a body can end headers and stream in one frame; a request with a body ends its headers
  // first and the stream with a later DATA or trailer frame.
  static int frameReceived(nghttp2_session*, const nghttp2_frame* frame, void* data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    bool headersEnd =
        frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
    bool streamEnd = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    self(data).onRequestFramesEnd(frame->hd.stream_id, headersEnd, streamEnd);
    return 0;
  }

  // Can run inside receive, as when the peer resets a stream, or inside takeOutput, as when a
  // stream's last frame goes out.
  static int streamClosed(nghttp2_session*, int32_t streamId, uint32_t, void* data) {
    self(data).closeStream(streamId);
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void* data) {
    return static_cast<ssize_t>(
        self(data).readBody(*static_cast<Stream*>(source->ptr), buffer, length, flags));
  }
};

Http2Session::Http2Session(const ConnectionLimits& limits, RequestSink onRequest,
                           boost::asio::ip::address remote, bool tls)
    : limits_(limits),
      onRequest_(std::move(onRequest)),
      remote_(remote),
      tls_(tls),
      lastBodyProgress_(Clock::now()),
      idleSince_(Clock::now()) {
  // nghttp2 fails here only when memory runs out.
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::beginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::dataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::frameReceived);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::streamClosed);
  // nghttp2 keeps this as user data, so the session must stay at one address. It copies the
  // callbacks, so their set can be freed at once, before the result is tested.
  int made = nghttp2_session_server_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) throw std::bad_alloc();

  const std::array<nghttp2_settings_entry, 2> settings = {{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, maxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(limits_.headerBytes)},
  }};
  // Only queued here; the first takeOutput sends it. The header size merely tells the peer the
  // limit, and onHeader enforces it.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
}

Http2Session::~Http2Session() { nghttp2_session_del(session_); }

Status Http2Session::receive(std::span<const char> bytes) {
  auto used = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                       bytes.size());
  if (used < 0) return fail("http2: {}", nghttp2_strerror(static_cast<int>(used)));
  dispatchReady();
  return {};
}

Status Http2Session::takeOutput(std::string& out, size_t limit) {
  // The limit is tested before each piece, so out can pass it by part of one. The memory nghttp2
  // returns is valid only until its next send call, hence the copy.
  while (out.size() < limit) {
    const uint8_t* frames = nullptr;
    auto length = nghttp2_session_mem_send(session_, &frames);
    if (length < 0) return fail("http2: {}", nghttp2_strerror(static_cast<int>(length)));
    if (length == 0) break;
    out.append(text(frames, static_cast<size_t>(length)));
  }
  // Sending may have closed streams and made room for waiting requests.
  dispatchReady();
  return {};
}

bool Http2Session::wantsRead() const { return nghttp2_session_want_read(session_) != 0; }
bool Http2Session::wantsWrite() const { return nghttp2_session_want_write(session_) != 0; }

// Once the GOAWAY is sent nghttp2 wants neither to read nor to write, which leads the connection's
// flush to close the socket.
void Http2Session::shutdown() { nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR); }

Http2Session::Stream* Http2Session::find(int32_t streamId) {
  auto found = streams_.find(streamId);
  return found == streams_.end() ? nullptr : &found->second;
}

void Http2Session::onHeader(int32_t streamId, std::string_view name, std::string_view value) {
  auto* stream = find(streamId);
  if (!stream || stream->refused) return;
  // A :method field with the value GET counts 7 + 3 + 32 = 42 bytes toward the cap.
  stream->headerBytes += name.size() + value.size() + headerFieldOverhead;
  if (stream->headerBytes > limits_.headerBytes) {
    // Keep nothing more of an oversized block; it is answered 431 once it has ended.
    stream->request.headers.clear();
    stream->cookies.clear();
    stream->refused = true;
    return;
  }
  auto& request = stream->request;
  if (name == ":method") {
    request.method = http::string_to_verb({value.data(), value.size()});
    // Kept apart because dispatch moves the request away before submit needs to know.
    stream->headRequest = request.method == http::verb::head;
  } else if (name == ":path") {
    stream->target = value;
  } else if (name == ":authority") {
    stream->authority = value;
  } else if (name == "cookie") {
    stream->cookies.emplace_back(value);
  } else if (!name.starts_with(':')) {
    request.headers.insert({name.data(), name.size()}, {value.data(), value.size()});
  }
}

void Http2Session::onBodyChunk(int32_t streamId, std::span<const uint8_t> chunk) {
  auto* stream = find(streamId);
  if (!stream || stream->refused) return;
  auto& body = stream->request.body;
  // With the default limit of 16384 bytes, 16000 held plus a chunk of 1000 makes 17000, and only
  // then is the request judged; the verdict is kept for later chunks.
  if (body.size() + chunk.size() > limits_.bodyBytes && !stream->bodyLimit)
    stream->bodyLimit = bodyLimitFor(*stream);
  if (body.size() + chunk.size() > stream->bodyLimit.value_or(limits_.bodyBytes)) {
    // The memory is given back now because the entry stays until the stream closes. refuse marks
    // the stream, so further chunks are dropped.
    body.clear();
    body.shrink_to_fit();
    return refuse(streamId, *stream, http::status::payload_too_large);
  }
  body.append(text(chunk.data(), chunk.size()));
}

void Http2Session::onRequestFramesEnd(int32_t streamId, bool headersEnd, bool streamEnd) {
  auto* stream = find(streamId);
  if (!stream) return;
  if (streamEnd) stream->requestComplete = true;
  if (headersEnd && stream->refused && !stream->answered)
    return refuse(streamId, *stream, http::status::request_header_fields_too_large);
  if (streamEnd && !stream->refused) {
    // The answer limit runs from here, so time spent waiting in ready_ counts against it.
    stream->deadline = Clock::now() + limits_.answerTimeout;
    // Handed out once nghttp2 has read all it was given: a reset that follows in the same bytes
    // means the answer is never built.
    ready_.push_back(streamId);
  }
}

// The cap decides whether another request may start, not how large its answer may be, so the
// queued bytes can exceed it. Streams closed or cancelled while they waited are skipped.
void Http2Session::dispatchReady() {
  while (!ready_.empty() && answerBytesQueued_ < limits_.http2QueuedAnswerBytes) {
    int32_t streamId = ready_.front();
    ready_.pop_front();
    if (auto* stream = find(streamId); stream && !stream->cancelled) dispatch(streamId, *stream);
  }
}

void Http2Session::closeStream(int32_t streamId) {
  auto found = streams_.find(streamId);
  if (found == streams_.end()) return;
  Stream& stream = found->second;
  // Tells a handler still at work that its answer is no longer wanted.
  stream.gone->store(true);
  if (stream.answered) {
    --answersWaiting_;
    // readBody has already subtracted what it copied, so only the rest comes off: for a body of
    // 100000 bytes with 65536 sent, 34464.
    answerBytesQueued_ -= stream.response.bodySize() - sentBytes(stream);
  }
  streams_.erase(found);
  if (streams_.empty()) idleSince_ = Clock::now();
}

// The request is a separate argument because dispatch has moved it out of the stream and
// bodyLimitFor fills a copy. The stream's target, cookies and authority stay untouched, so both
// can call this for one stream.
bool Http2Session::completeHead(Request& request, const Stream& stream) const {
  request.remote = remote_;
  request.tls = tls_;
  if (!request.setTarget(stream.target)) return false;
  // A client may split its cookies over several fields; the application reads them as one.
  if (!stream.cookies.empty()) {
    std::string joined = stream.cookies.front();
    for (size_t i = 1; i < stream.cookies.size(); ++i)
      joined.append("; ").append(stream.cookies[i]);
    request.headers.set(http::field::cookie, joined);
  }
  if (!stream.authority.empty() && request.headers.find(http::field::host) == request.headers.end())
    request.headers.set(http::field::host, stream.authority);
  return true;
}

// Only a POST can get the larger limit. The predicate sees a copy of the head without the body,
// and a target that cannot be parsed leaves the usual limit.
size_t Http2Session::bodyLimitFor(const Stream& stream) const {
  if (!limits_.allowsLargeBody || stream.request.method != http::verb::post) return limits_.bodyBytes;
  Request head;
  head.method = stream.request.method;
  head.headers = stream.request.headers;
  if (!completeHead(head, stream)) return limits_.bodyBytes;
  return limits_.allowsLargeBody(head) ? std::max(limits_.bodyBytes, limits_.largeBodyBytes)
                                       : limits_.bodyBytes;
}

void Http2Session::dispatch(int32_t streamId, Stream& stream) {
  Request request = std::move(stream.request);
  if (!completeHead(request, stream)) return refuse(streamId, stream, http::status::bad_request);
  onRequest_(streamId, std::move(request), stream.gone);
}

// Answers without the application. It may run inside an nghttp2 callback, which is allowed because
// submitting only queues frames.
void Http2Session::refuse(int32_t streamId, Stream& stream, http::status status) {
  stream.refused = true;
  Response response;
  response.status = status;
  response.headers.set(http::field::content_type, "text/plain; charset=utf-8");
  response.setBody(std::string(http::obsolete_reason(status)) + "\n");
  stream.response = std::move(response);
  submit(streamId, stream);
}

// An answer for a closed stream finds no entry, and a second answer is ignored, so the counters
// rise only once per stream.
void Http2Session::answer(int32_t streamId, Response response) {
  auto* stream = find(streamId);
  if (!stream || stream->answered) return;
  stream->response = std::move(response);
  submit(streamId, *stream);
}

void Http2Session::submit(int32_t streamId, Stream& stream) {
  const Response& response = stream.response;
  std::string status = std::to_string(static_cast<unsigned>(response.status));
  std::string contentLength = std::to_string(response.bodySize());
  std::vector<std::string> names;
  // Without this, growing names would move its strings and leave the views in fields dangling.
  names.reserve(std::distance(response.headers.begin(), response.headers.end()));
  std::vector<nghttp2_nv> fields{headerEntry(":status", status)};
  for (const auto& header : response.headers) {
    auto& name =
        names.emplace_back(lowercase({header.name_string().data(), header.name_string().size()}));
    if (isConnectionSpecific(name)) continue;
    fields.push_back(headerEntry(name, {header.value().data(), header.value().size()}));
  }
  bool withBody = hasBody(response.status);
  if (withBody) fields.push_back(headerEntry("content-length", contentLength));

  nghttp2_data_provider provider{};
  // nghttp2 uses this pointer while it sends the body. Map entries do not move, so it stays valid
  // until closeStream erases the stream.
  provider.source.ptr = &stream;
  provider.read_callback = Callbacks::readBody;
  // A HEAD request whose answer has 5000 body bytes gets content-length 5000 but no DATA.
  bool sendsData = withBody && !stream.headRequest && response.bodySize() > 0;
  int result = nghttp2_submit_response(session_, streamId, fields.data(), fields.size(),
                                       sendsData ? &provider : nullptr);
  // answered stays false here, so closeStream takes nothing off counters that were never raised.
  if (result != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  // Cleared before the size is counted: bytes that readBody never fetches would hold back other
  // requests until the stream closes.
  if (!sendsData) stream.response.clearBody();
  stream.answered = true;
  stream.deadline = Clock::now() + limits_.writeTimeout;
  ++answersWaiting_;
  answerBytesQueued_ += stream.response.bodySize();
  // Restarts the stall clock; otherwise an answer after a long quiet spell would look stalled at
  // once.
  lastBodyProgress_ = Clock::now();
}

// Resumes at piece and pieceOffset. With pieces of 10 and 6 bytes and room for 12, the first call
// copies 10 + 2 and stops at offset 2 of the second piece; the next copies the last 4 and sets
// EOF.
size_t Http2Session::readBody(Stream& stream, uint8_t* buffer, size_t length, uint32_t* flags) {
  const auto& pieces = stream.response.bodyPieces();
  size_t copied = 0;
  while (copied < length && stream.piece < pieces.size()) {
    std::string_view rest = pieces[stream.piece].substr(stream.pieceOffset);
    size_t count = std::min(length - copied, rest.size());
    std::memcpy(buffer + copied, rest.data(), count);
    copied += count;
    stream.pieceOffset += count;
    if (stream.pieceOffset == pieces[stream.piece].size()) {
      ++stream.piece;
      stream.pieceOffset = 0;
    }
  }
  // Bytes count as sent once they are copied into a frame, before the socket has taken them.
  answerBytesQueued_ -= copied;
  if (stream.piece == pieces.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  // nghttp2 asks for no data while the flow-control window is shut, so this time stands still when
  // the peer stops reading.
  lastBodyProgress_ = Clock::now();
  return copied;
}

size_t Http2Session::sentBytes(const Stream& stream) {
  const auto& pieces = stream.response.bodyPieces();
  size_t sent = stream.pieceOffset;
  for (size_t i = 0; i < stream.piece && i < pieces.size(); ++i) sent += pieces[i].size();
  return sent;
}

std::optional<Http2Session::Clock::time_point> Http2Session::nextStreamDeadline() const {
  std::optional<Clock::time_point> next;
  for (const auto& [id, stream] : streams_) {
    // A cancelled stream keeps its past deadline until it closes; counting it would wake the
    // connection's timer again and again.
    if (stream.cancelled || !stream.deadline) continue;
    if (!next || *stream.deadline < *next) next = stream.deadline;
  }
  return next;
}

void Http2Session::cancelOverdueStreams(Clock::time_point now) {
  for (auto& [id, stream] : streams_) {
    if (stream.cancelled || !stream.deadline || *stream.deadline > now) continue;
    stream.cancelled = true;
    stream.gone->store(true);
    // This only queues the reset. The entry is erased later, when takeOutput sends it and
    // closeStream runs, so the loop's map does not change under it.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
}

// An answer counts as waiting from submit until its stream closes, even when it has no body.
std::optional<Http2Session::Clock::time_point> Http2Session::answersStalledSince() const {
  if (answersWaiting_ == 0) return std::nullopt;
  return lastBodyProgress_;
}

std::optional<Http2Session::Clock::time_point> Http2Session::idleSince() const {
  if (!streams_.empty()) return std::nullopt;
  return idleSince_;
}

}  // namespace quorvel::http
