#pragma once
// Stages any application may put around its handlers: security headers, fault trap, compression.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "http/exchange.hpp"

namespace quorvel::http {

// Sets the headers of setSecurityHeaders on every answer, after everything inside has run.
Handler securityHeaders(Handler next);

// A handler that throws is answered 500 with the default error answer; the line
// "[PANIC RECOVER] <error> <stack>" goes to standard output and the server goes on.
Handler faultTrap(Handler next);

// Compressed forms of reusable bodies (whole built-in files), made once on first request.
class GzipCache {
 public:
  // The compressed bytes of `body`, whose address identifies it; nothing when compression fails.
  std::optional<std::string_view> compressed(std::string_view body);

 private:
  std::shared_mutex mutex_;
  std::unordered_map<const char*, std::unique_ptr<const std::string>> entries_;
};

// "Vary: Accept-Encoding" on every answer; when the request accepts gzip, every answer that has
// a body is sent gzip-compressed.
Handler compression(Handler next, GzipCache& cache);

}  // namespace quorvel::http
