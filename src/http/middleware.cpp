/*
 * Wraps a handler in stages, each a closure that owns the next handler and works on the same
 * exchange. Security headers are added on the way out, faults are turned into a logged 500, and
 * compression replaces a finished body with its gzip form. Reusable bodies go through a cache
 * shared between threads, other bodies are packed for each request. The nesting matters, because a
 * stage's work after its inner handler is skipped when an exception passes through it.
 */
#include "http/middleware.hpp"

#include <execinfo.h>

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "http/gzip.hpp"
#include "http/json_answer.hpp"
#include "http/security_headers.hpp"

namespace quorvel::http {
namespace {

constexpr size_t stackTextLimit = 4096;

std::string stackText() {
  void* frames[64];
  int count = backtrace(frames, 64);
  std::string text;
  char** symbols = backtrace_symbols(frames, count);
  if (symbols == nullptr) return text;
  // The limit is tested before a symbol is appended, so the last one can overshoot it; the resize
  // below cuts the text back.
  for (int i = 0; i < count && text.size() < stackTextLimit; ++i) {
    text += symbols[i];
    text += '\n';
  }
  // backtrace_symbols allocates the array and its strings as one block, so this single free
  // releases both.
  std::free(symbols);
  if (text.size() > stackTextLimit) text.resize(stackTextLimit);
  return text;
}

void reportFault(Exchange& exchange, std::string_view error) {
  std::string line = fmt::format("[PANIC RECOVER] {} {}\n", error, stackText());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  // What the handler left is dropped; the headers of the stages outside it stay.
  std::string vary(headerValue(exchange.response.headers, http::field::vary));
  // vary had to be copied first, since this assignment replaces the headers it was read from.
  exchange.response = Response{};
  if (!vary.empty()) exchange.response.headers.set(http::field::vary, vary);
  answerDefaultError(exchange, http::status::internal_server_error);
}

}  // namespace

Handler securityHeaders(Handler next) {
  return [next = std::move(next)](Exchange& exchange) {
    // Runs before the headers are set, so values from inside are overwritten. An exception from
    // here would skip them, which is why a fault trap belongs inside this stage.
    next(exchange);
    setSecurityHeaders(exchange.response.headers, exchange.request.tls);
  };
}

Handler faultTrap(Handler next) {
  return [next = std::move(next)](Exchange& exchange) {
    try {
      next(exchange);
    } catch (const std::exception& fault) {
      reportFault(exchange, fault.what());
    } catch (...) {
      reportFault(exchange, "unknown fault");
    }
  };
}

// The key is the start address alone, so a body must keep its address and content as long as the
// cache lives. The returned view stays valid when the map grows, because each string sits behind
// its own pointer and no entry is removed.
std::optional<std::string_view> GzipCache::compressed(std::string_view body) {
  {
    std::shared_lock lock(mutex_);
    if (auto found = entries_.find(body.data()); found != entries_.end()) return *found->second;
  }
  auto packed = gzipCompress(body);
  if (!packed) return std::nullopt;
  // Packing ran without a lock, so two threads may have packed the same body. try_emplace keeps
  // the first result, and both callers return that one.
  std::unique_lock lock(mutex_);
  auto [entry, inserted] =
      entries_.try_emplace(body.data(), std::make_unique<const std::string>(std::move(*packed)));
  return *entry->second;
}

Handler compression(Handler next, GzipCache& cache) {
  return [next = std::move(next), &cache](Exchange& exchange) {
    // Set before the inner handler runs, so that reportFault finds it and carries it over when the
    // fault trap sits inside this stage.
    exchange.response.headers.set(http::field::vary, "Accept-Encoding");
    next(exchange);
    Response& response = exchange.response;
    // A partial answer's Content-Range counts bytes of the uncompressed file; compressing the
    // parts would make those offsets wrong. Its parts are slices of the built-in file, too, which
    // compression would copy.
    if (response.status == http::status::partial_content) return;
    std::string_view body = response.singleBodyPiece();
    if (body.empty()) return;
    if (headerValue(exchange.request.headers, http::field::accept_encoding).find("gzip") ==
        std::string_view::npos) {
      return;
    }
    if (response.reusableBody) {
      auto packed = cache.compressed(body);
      if (!packed) return;
      response.setStaticBody(*packed);
    } else {
      auto packed = gzipCompress(body);
      if (!packed) return;
      response.setBody(std::move(*packed));
    }
    response.headers.set(http::field::content_encoding, "gzip");
    // A length set earlier would count the uncompressed bytes.
    response.headers.erase(http::field::content_length);
  };
}

}  // namespace quorvel::http
