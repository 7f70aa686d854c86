// libFuzzer harness: an HTTP/2 session fed the bytes a client sends, in the pieces it sends them
// in, with every complete request answered (some with bodies larger than a frame) and the
// session's output drained as the connection would, including the deadline bookkeeping.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "http/http2_session.hpp"

using namespace quorvel::http;
namespace http = quorvel::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  ConnectionLimits limits;
  limits.headerBytes = 4096;
  limits.bodyBytes = 8192;
  std::vector<std::pair<int32_t, Request>> requests;
  Http2Session session(limits, [&](int32_t stream, Request request, Http2Session::Gone) {
    requests.emplace_back(stream, std::move(request));
  });
  std::string output;
  while (input.remaining_bytes() > 0) {
    size_t piece = input.ConsumeIntegralInRange<size_t>(1, 1024);
    std::string bytes = input.ConsumeBytesAsString(piece);
    if (!session.receive(bytes)) break;
    for (auto& [stream, request] : requests) {
      Response response;
      response.status = request.path == "/" ? http::status::ok : http::status::not_found;
      response.headers.set(http::field::content_type, "text/plain");
      response.setBody(std::string(std::min<size_t>(request.path.size(), 64) * 512, 'x'));
      session.answer(stream, std::move(response));
    }
    requests.clear();
    // Sometimes every open stream is overdue, as if the client had stalled for an hour.
    if (input.ConsumeBool()) session.cancelOverdueStreams(Http2Session::Clock::now() + std::chrono::hours(1));
    output.clear();
    if (!session.takeOutput(output, 1 << 16)) break;
    (void)session.nextStreamDeadline();
    (void)session.answersStalledSince();
    (void)session.idleSince();
  }
  session.shutdown();
  output.clear();
  (void)session.takeOutput(output, 1 << 16);
  return 0;
}
