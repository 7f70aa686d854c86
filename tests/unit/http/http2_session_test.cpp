// The HTTP/2 session against nghttp2's own client, byte for byte in memory: what reaches the
// application, what the peer receives back, the limits and the deadlines.
#include "http/http2_session.hpp"

#include <boost/asio/ip/address.hpp>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// What the client has received on one stream, filled in by the nghttp2 callbacks while pump()
// runs. closeCode means something only once closed is true.
struct Answer {
  Fields fields;
  std::string body;
  bool closed = false;
  uint32_t closeCode = NGHTTP2_NO_ERROR;

  // Returns the first field of that name. A missing field gives "(absent)", so that a failed
  // comparison tells it from a field with an empty value.
  std::string get(std::string_view name) const {
    for (const auto& [key, value] : fields)
      if (key == name) return value;
    return "(absent)";
  }
  size_t count(std::string_view name) const {
    return std::ranges::count_if(fields, [&](const auto& field) { return field.first == name; });
  }
};

// An HTTP/2 client (nghttp2's) wired to a session in memory.
class Client {
 public:
  // With autoWindowUpdate off, nghttp2 sends no WINDOW_UPDATE for the data it receives, so the
  // server can send no more than the initial window of 65535 bytes. The tests of stalled answers
  // rely on this.
  explicit Client(bool autoWindowUpdate = true) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks,
        [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
           const uint8_t* value, size_t valueLength, uint8_t, void* data) {
          // The map creates the Answer when the first field of a stream arrives. Name and value
          // are copied because nghttp2 lends the buffers only for the length of the callback.
          static_cast<Client*>(data)->answers[frame->hd.stream_id].fields.emplace_back(
              std::string(reinterpret_cast<const char*>(name), nameLength),
              std::string(reinterpret_cast<const char*>(value), valueLength));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks,
        [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* bytes, size_t length, void* data) {
          static_cast<Client*>(data)->answers[id].body.append(reinterpret_cast<const char*>(bytes),
                                                              length);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, int32_t id, uint32_t code, void* data) {
          auto& answer = static_cast<Client*>(data)->answers[id];
          answer.closed = true;
          answer.closeCode = code;
          return 0;
        });
    nghttp2_option* options = nullptr;
    nghttp2_option_new(&options);
    nghttp2_option_set_no_auto_window_update(options, autoWindowUpdate ? 0 : 1);
    // The session keeps its own copy of the callbacks and options, so both can be deleted right
    // after. It also keeps this as the user data of the callbacks, so a Client must stay at its
    // address while the session lives.
    nghttp2_session_client_new2(&session_, callbacks, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    // HTTP/2 requires SETTINGS as the first frame from each side, so it is queued before a test
    // can submit a request. It goes out with the first pump().
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Client() { nghttp2_session_del(session_); }

  // Submits a request; a body, when given, goes out in DATA frames of at most `chunk` bytes.
  int32_t request(const Fields& fields, std::optional<std::string> body = std::nullopt,
                  size_t chunk = 16384) {
    // The entries only point into fields, and the casts are there because nghttp2_nv takes
    // non-const pointers. With NGHTTP2_NV_FLAG_NONE nghttp2 copies names and values on submission,
    // so neither this vector nor fields has to outlive the call.
    std::vector<nghttp2_nv> nv;
    for (const auto& [name, value] : fields) {
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    bool withBody = body.has_value();
    // The upload lives on the heap because nghttp2 reads it later, during pump(), through the raw
    // pointer in provider. Moving the unique_ptr into uploads_ below leaves that pointer valid.
    auto upload = std::make_unique<Upload>(Upload{std::move(body).value_or(""), 0, chunk});
    nghttp2_data_provider provider{};
    provider.source.ptr = upload.get();
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buffer, size_t length,
                                uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
      auto& up = *static_cast<Upload*>(source->ptr);
      // Each call fills one DATA frame with the smallest of the room offered, the chunk size and
      // what is left. A body of 3000 bytes with a chunk of 700 gives four frames of 700 and one of
      // 200, and the call that takes the last byte also sets EOF, which ends the stream.
      size_t count = std::min({length, up.chunk, up.bytes.size() - up.sent});
      std::memcpy(buffer, up.bytes.data() + up.sent, count);
      up.sent += count;
      if (up.sent == up.bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(count);
    };
    // Without a provider the HEADERS frame itself ends the stream. With one, even for an empty
    // body, the end comes with the DATA.
    int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(),
                                        withBody ? &provider : nullptr, nullptr);
    uploads_.push_back(std::move(upload));
    return id;
  }
  // Headers only, and the request never ends.
  int32_t openRequest(const Fields& fields) {
    std::vector<nghttp2_nv> nv;
    for (const auto& [name, value] : fields) {
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    // Stream id -1 lets nghttp2 pick the next id, which is returned. Leaving out
    // NGHTTP2_FLAG_END_STREAM keeps the request open, so the server goes on waiting for a body.
    return nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr, nv.data(), nv.size(),
                                  nullptr);
  }
  // Only queues the RST_STREAM; the server sees it at the next pump().
  void reset(int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }

  // Moves bytes both ways until neither side has anything more to say.
  void pump(Http2Session& server) {
    // A round that moved bytes is followed by another, since what one side received may have given
    // the other something to say. The loop ends after a round in which both had nothing. A failing
    // ASSERT leaves only pump(), not the test that called it.
    for (bool moved = true; moved;) {
      moved = false;
      const uint8_t* bytes = nullptr;
      // Zero means nothing is left to send, and a negative length is an nghttp2 error, caught by
      // the next line. The bytes stay valid only until the next call, so they are handed to the
      // server at once.
      while (auto length = nghttp2_session_mem_send(session_, &bytes)) {
        ASSERT_GT(length, 0);
        ASSERT_TRUE(server.receive({reinterpret_cast<const char*>(bytes), size_t(length)}));
        moved = true;
      }
      std::string out;
      ASSERT_TRUE(server.takeOutput(out, 1 << 20));
      if (out.empty()) continue;
      // This runs the callbacks that fill answers. It can also queue replies such as SETTINGS
      // acknowledgements and window updates, which go out in the next round.
      auto used = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(out.data()),
                                           out.size());
      ASSERT_EQ(used, static_cast<ssize_t>(out.size()));
      moved = true;
    }
  }

  std::map<int32_t, Answer> answers;

 private:
  struct Upload {
    std::string bytes;
    size_t sent = 0;
    size_t chunk = 16384;
  };
  nghttp2_session* session_ = nullptr;
  // Keeps the bodies alive until the Client goes away, as nghttp2 holds raw pointers to them. The
  // destructor deletes the session before this member is destroyed.
  std::vector<std::unique_ptr<Upload>> uploads_;
};

Fields get(std::string path) {
  return {{":method", "GET"}, {":scheme", "http"}, {":authority", "vpn.test"}, {":path", path}};
}
Fields post(std::string path) {
  return {{":method", "POST"},
          {":scheme", "http"},
          {":authority", "vpn.test"},
          {":path", path},
          {"content-type", "application/json"}};
}

// One request as the session handed it to the application, with the stream id needed to answer it
// and the flag that tells whether the peer has given up.
struct Received {
  int32_t stream;
  Request request;
  Http2Session::Gone gone;
};

// Holds a server session whose handler only records requests. A test pumps a Client against it,
// looks at received, gives its answers by stream id and pumps again to deliver them.
class Http2SessionTest : public ::testing::Test {
 protected:
  Http2SessionTest() { restart(); }

  // A fresh session, as for a new connection.
  void restart() {
    // The limits go in when the session is built, so a test that changes them calls restart()
    // before it connects a client.
    received.clear();
    server = std::make_unique<Http2Session>(
        limits,
        [this](int32_t id, Request request, Http2Session::Gone gone) {
          received.push_back({id, std::move(request), std::move(gone)});
        },
        boost::asio::ip::make_address("192.0.2.1"), true);
  }

  // Small enough to be exceeded with short inputs: one field of 1100 bytes breaks the header
  // limit, and 4097 bytes break the body limit.
  static ConnectionLimits smallLimits() {
    ConnectionLimits limits;
    limits.headerBytes = 1024;
    limits.bodyBytes = 4096;
    return limits;
  }
  void answer(int32_t id, http::status status, std::string body, Fields headers = {}) {
    Response response;
    response.status = status;
    // insert() keeps fields of the same name side by side, where set() would replace the earlier
    // one. The two Set-Cookie fields depend on it.
    for (const auto& [name, value] : headers) response.headers.insert(name, value);
    response.setBody(std::move(body));
    server->answer(id, std::move(response));
  }

  ConnectionLimits limits = smallLimits();
  std::vector<Received> received;
  // Declared last, and so destroyed first, because its handler writes to received.
  std::unique_ptr<Http2Session> server;
};

TEST_F(Http2SessionTest, HandsTheApplicationWhatHttp1WouldGiveIt) {
  Client client;
  auto fields = get("/js/%61pp.js?pretty&name=a%20b");
  fields.insert(fields.end(), {{"cookie", "theme=dark"},
                               {"accept-encoding", "gzip"},
                               {"cookie", "connect.sid=abc"},
                               {"x-extra", "1"}});
  client.request(fields);
  client.request(post("/api/session"), std::string(3000, 'x'), 700);  // several DATA frames
  client.pump(*server);

  ASSERT_EQ(received.size(), 2u);
  const Request& first = received[0].request;
  EXPECT_EQ(first.method, http::verb::get);
  // The path arrives decoded, with %61 turned into a, while the query keeps its escapes.
  EXPECT_EQ(first.path, "/js/app.js");
  EXPECT_EQ(first.query, "pretty&name=a%20b");
  // HTTP/2 clients may split the cookie into several fields. They are joined with "; " into one,
  // even with another field sent between them, and the next check makes sure that no second one is
  // left.
  EXPECT_EQ(headerValue(first.headers, http::field::cookie), "theme=dark; connect.sid=abc");
  EXPECT_EQ(std::distance(first.headers.equal_range(http::field::cookie).first,
                          first.headers.equal_range(http::field::cookie).second),
            1);
  // Host is filled from :authority, so handlers need not know which protocol the request came by.
  EXPECT_EQ(headerValue(first.headers, http::field::host), "vpn.test");
  EXPECT_EQ(headerValue(first.headers, http::field::accept_encoding), "gzip");
  EXPECT_EQ(first.headers["x-extra"], "1");
  EXPECT_TRUE(first.body.empty());

  const Request& second = received[1].request;
  EXPECT_EQ(second.method, http::verb::post);
  EXPECT_EQ(second.path, "/api/session");
  EXPECT_EQ(second.body, std::string(3000, 'x'));
  EXPECT_EQ(headerValue(second.headers, http::field::content_type), "application/json");
}

TEST_F(Http2SessionTest, AnswersCarryStatusFieldsAndAnExactLength) {
  Client client;
  auto plain = client.request(get("/"));
  auto head = client.request(
      {{":method", "HEAD"}, {":scheme", "http"}, {":authority", "vpn.test"}, {":path", "/"}});
  auto empty = client.request({{":method", "DELETE"},
                               {":scheme", "http"},
                               {":authority", "vpn.test"},
                               {":path", "/api/session"}});
  client.pump(*server);
  ASSERT_EQ(received.size(), 3u);

  // The connection-specific fields are forbidden in HTTP/2 and have to be dropped. The false
  // length of 999 must give way to the real one, 5 for "hello".
  Fields hopByHop = {{"Connection", "close"},
                     {"Keep-Alive", "timeout=5"},
                     {"Transfer-Encoding", "chunked"},
                     {"Content-Length", "999"},
                     {"Content-Type", "text/html; charset=utf-8"},
                     {"Content-Encoding", "gzip"},
                     {"Vary", "Accept-Encoding"},
                     {"Set-Cookie", "a=1"},
                     {"Set-Cookie", "b=2"}};
  answer(plain, http::status::ok, "hello", hopByHop);
  answer(head, http::status::method_not_allowed, "{\"message\":\"x\"}\n",
         {{"Allow", "OPTIONS, GET"}});
  answer(empty, http::status::no_content, "", {{"Vary", "Accept-Encoding"}});
  client.pump(*server);

  const Answer& a = client.answers[plain];
  EXPECT_EQ(a.get(":status"), "200");
  EXPECT_EQ(a.get("content-length"), "5");
  EXPECT_EQ(a.count("content-length"), 1u);
  EXPECT_EQ(a.get("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.get("content-encoding"), "gzip");
  EXPECT_EQ(a.get("vary"), "Accept-Encoding");
  EXPECT_EQ(a.count("set-cookie"), 2u);
  for (auto name : {"connection", "keep-alive", "transfer-encoding"})
    EXPECT_EQ(a.count(name), 0u) << name;
  EXPECT_EQ(a.body, "hello");
  EXPECT_TRUE(a.closed);
  EXPECT_EQ(a.closeCode, NGHTTP2_NO_ERROR);

  const Answer& h = client.answers[head];
  EXPECT_EQ(h.get(":status"), "405");
  EXPECT_EQ(h.get("allow"), "OPTIONS, GET");
  // A HEAD answer states the length its body would have, here 15 characters of JSON and a newline,
  // but sends no DATA.
  EXPECT_EQ(h.get("content-length"), "16");
  EXPECT_EQ(h.body, "");
  EXPECT_TRUE(h.closed);

  const Answer& e = client.answers[empty];
  EXPECT_EQ(e.get(":status"), "204");
  // A 204 answer must not carry a content-length, not even zero.
  EXPECT_EQ(e.count("content-length"), 0u);
  EXPECT_EQ(e.get("vary"), "Accept-Encoding");
  EXPECT_TRUE(e.closed);
}

TEST_F(Http2SessionTest, AnswersInAnyOrderAndLargeBodiesPassFlowControl) {
  Client client;
  std::vector<int32_t> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(client.request(get("/file" + std::to_string(i))));
  client.pump(*server);
  ASSERT_EQ(received.size(), 8u);
  // Far more than the initial window of 65535 bytes, so the body gets through only if sending
  // resumes after each window update. The extra 17 bytes leave an uneven end.
  std::string large(3 * 1024 * 1024 + 17, '\0');
  // The i / 251 term keeps the pattern from simply repeating every 256 bytes, so that a lost,
  // doubled or shifted block shows up in the comparison.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 251);
  Response big;
  big.setStaticBody(large);
  // Answers go out in reverse order of arrival. No new request comes in during the loop, so
  // received does not grow and the iterators stay valid.
  for (auto it = received.rbegin(); it != received.rend(); ++it) {
    if (it->request.path == "/file3") {
      server->answer(it->stream, big);
    } else {
      answer(it->stream, http::status::ok, it->request.path);
    }
    client.pump(*server);
  }
  for (int i = 0; i < 8; ++i) {
    const Answer& a = client.answers[ids[i]];
    EXPECT_TRUE(a.closed) << i;
    if (i == 3) {
      EXPECT_EQ(a.get("content-length"), std::to_string(large.size()));
      EXPECT_TRUE(a.body == large) << "large body differs, " << a.body.size() << " bytes";
    } else {
      EXPECT_EQ(a.body, "/file" + std::to_string(i));
    }
  }
  EXPECT_FALSE(server->answersStalledSince());
  EXPECT_TRUE(server->idleSince());
}

TEST_F(Http2SessionTest, RefusesOversizedAndMalformedRequestsItself) {
  struct Case {
    const char* label;
    Fields fields;
    std::optional<std::string> body;
    const char* status;
  };
  auto bigHeaders = get("/");
  bigHeaders.emplace_back("x-big", std::string(1100, 'a'));
  // Names and values come to only about 600 bytes, below the limit of 1024, so the expected 431
  // shows that a field counts for more than its text.
  auto manySmall = get("/");
  for (int i = 0; i < 40; ++i) manySmall.emplace_back("x-" + std::to_string(i), "0123456789");
  const Case cases[] = {
      {"header block", bigHeaders, std::nullopt, "431"},
      {"header block of many fields", manySmall, std::nullopt, "431"},
      {"header block with a body", bigHeaders, std::string(100, 'b'), "431"},
      {"body", post("/api/session"), std::string(4097, 'b'), "413"},
      {"body just under", post("/api/session"), std::string(4096, 'b'), ""},
      {"malformed escape", get("/js/%zz"), std::nullopt, "400"},
      {"asterisk form",
       {{":method", "OPTIONS"}, {":scheme", "http"}, {":authority", "vpn.test"}, {":path", "*"}},
       std::nullopt,
       "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new session per case, so that neither received nor the stream state carries over.
    restart();
    Client client;
    auto id = client.request(c.fields, c.body, 1000);
    client.pump(*server);
    const Answer& a = client.answers[id];
    // An empty status marks the request that must be accepted: exactly 4096 bytes still fit, and
    // 4097 do not.
    if (*c.status == '\0') {
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0].request.body.size(), c.body->size());
      continue;
    }
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(a.get(":status"), c.status);
    EXPECT_EQ(a.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(a.closed);
    // The session goes on serving after a refusal.
    auto next = client.request(get("/after"));
    client.pump(*server);
    ASSERT_EQ(received.size(), 1u);
    answer(received[0].stream, http::status::ok, "ok");
    client.pump(*server);
    EXPECT_EQ(client.answers[next].body, "ok");
  }
}

TEST_F(Http2SessionTest, AnAnswerForAStreamThePeerResetIsDropped) {
  Client client;
  auto gone = client.request(get("/slow"));
  client.pump(*server);
  ASSERT_EQ(received.size(), 1u);
  client.reset(gone);
  client.pump(*server);
  // The stream is already gone when this answer comes, as happens when a handler finishes after
  // the peer has left. The session has to ignore it and still serve the next request.
  answer(received[0].stream, http::status::ok, "late");
  auto next = client.request(get("/next"));
  client.pump(*server);
  ASSERT_EQ(received.size(), 2u);
  answer(received[1].stream, http::status::ok, "next");
  client.pump(*server);
  EXPECT_EQ(client.answers[gone].body, "");
  EXPECT_EQ(client.answers[gone].closeCode, NGHTTP2_CANCEL);
  EXPECT_EQ(client.answers[next].body, "next");
}

TEST_F(Http2SessionTest, EveryStreamIsResetOncePastTheDeadlineOfItsPhase) {
  auto before = Http2Session::Clock::now();
  EXPECT_GE(*server->idleSince(), before - std::chrono::seconds(1));
  EXPECT_FALSE(server->nextStreamDeadline());
  Client client(/*autoWindowUpdate=*/false);
  // The three streams stop in different phases: this request never ends, the next gets an answer
  // the client will not let through, and the last gets no answer. Only the latter two reach the
  // application, in that order.
  auto unfinished = client.openRequest(post("/api/session"));
  auto stalled = client.request(get("/big"));
  auto unanswered = client.request(get("/slow"));
  client.pump(*server);
  EXPECT_FALSE(server->idleSince());
  ASSERT_EQ(received.size(), 2u);

  // The request still arriving is due first, after the read time limit.
  auto first = server->nextStreamDeadline();
  ASSERT_TRUE(first);
  EXPECT_GE(*first, before + limits.readTimeout);
  EXPECT_LT(*first, before + limits.answerTimeout);
  // A stream is left alone one second before its deadline and reset exactly at it, so the limit
  // itself counts as overdue.
  server->cancelOverdueStreams(*first - std::chrono::seconds(1));
  client.pump(*server);
  EXPECT_FALSE(client.answers[unfinished].closed);
  server->cancelOverdueStreams(*first);
  client.pump(*server);
  EXPECT_TRUE(client.answers[unfinished].closed);
  EXPECT_EQ(client.answers[unfinished].closeCode, NGHTTP2_CANCEL);

  // A client that never opens its window holds the answer at the initial 65535 bytes; the
  // answer nobody gives is due after the answer time limit.
  answer(received[0].stream, http::status::ok, std::string(200000, 'z'));
  client.pump(*server);
  EXPECT_EQ(client.answers[stalled].body.size(), 65535u);
  auto since = server->answersStalledSince();
  ASSERT_TRUE(since);
  client.pump(*server);
  // Another pump that sends nothing must not move the start of the stall forward, or a stuck
  // client would never become overdue.
  EXPECT_EQ(server->answersStalledSince(), since);

  // The longer of the two limits, counted from now, puts both remaining streams past their
  // deadline in one call: the stalled one by the write limit, the unanswered one by the answer
  // limit.
  auto later = Http2Session::Clock::now() + std::max(limits.answerTimeout, limits.writeTimeout);
  server->cancelOverdueStreams(later);
  client.pump(*server);
  for (int32_t id : {stalled, unanswered}) {
    EXPECT_TRUE(client.answers[id].closed) << id;
    EXPECT_EQ(client.answers[id].closeCode, NGHTTP2_CANCEL) << id;
  }
  // The application learns that nobody waits for the answer any more.
  EXPECT_TRUE(received[1].gone->load());
  EXPECT_FALSE(server->nextStreamDeadline());
}

TEST_F(Http2SessionTest, ARequestResetBeforeItIsHandedOutIsNeverHandedOut) {
  Client client;
  auto gone = client.request(get("/many-ranges"));
  client.reset(gone);  // in the same bytes as the request
  auto kept = client.request(get("/kept"));
  client.pump(*server);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].stream, kept);
  // The address and the TLS flag are those that restart() gave the session; the client's frames
  // carry neither.
  EXPECT_EQ(received[0].request.remote, boost::asio::ip::make_address("192.0.2.1"));
  EXPECT_TRUE(received[0].request.tls);
}

TEST_F(Http2SessionTest, RequestsWaitWhileUnsentAnswersFillTheConnectionsCap) {
  limits.http2QueuedAnswerBytes = 100000;
  restart();
  Client client(/*autoWindowUpdate=*/false);
  std::vector<int32_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(client.request(get("/" + std::to_string(i))));
  client.pump(*server);
  ASSERT_EQ(received.size(), 4u);
  // Two answers that the closed window holds back: over the cap.
  answer(ids[0], http::status::ok, std::string(120000, 'a'));
  answer(ids[1], http::status::ok, std::string(120000, 'b'));
  client.pump(*server);
  auto waiting = client.request(get("/waiting"));
  client.pump(*server);
  EXPECT_EQ(received.size(), 4u);
  // Once the peer takes the bytes, the waiting request goes on.
  client.reset(ids[0]);
  client.reset(ids[1]);
  client.pump(*server);
  ASSERT_EQ(received.size(), 5u);
  EXPECT_EQ(received[4].stream, waiting);
}

TEST_F(Http2SessionTest, AnHttp1ClientIsTurnedAway) {
  std::string_view request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // An HTTP/2 connection has to begin with the client preface. These bytes do not, so receive()
  // returns false and no request is handed out.
  EXPECT_FALSE(server->receive(request));
  EXPECT_TRUE(received.empty());
}

}  // namespace
}  // namespace quorvel::http
