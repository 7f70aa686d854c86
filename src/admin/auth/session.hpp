#pragma once
// Login sessions kept in the "connect.sid" cookie: the session's values, the time they were
// written and the store's generation then, signed (not encrypted) with HMAC-SHA-256 under a key
// that lives only in this process, so a restart ends every session. The server refuses a value
// older than the cookie's own lifetime, and logging out moves the generation on, which ends every
// session written before it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "admin/http_names.hpp"
#include "util/error.hpp"

namespace quorvel::admin {

struct Session {
  bool authenticated = false;
};

class SessionStore {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::string_view cookieName = "connect.sid";
  static constexpr std::chrono::seconds loginCookieLifetime{86400};
  static constexpr std::chrono::seconds maxAge = loginCookieLifetime;
  static constexpr size_t maxValueLength = 4096;

  // An empty key signs nothing and accepts nothing.
  explicit SessionStore(std::string key) : key_(std::move(key)) {}

  // The request's session: a new, empty one when no cookie came, nothing when the cookie is
  // refused (bad signature, too old, too long, undecodable).
  std::optional<Session> read(const Request& request, Clock::time_point now = Clock::now()) const;

  Result<std::string> encode(const Session& session, Clock::time_point now) const;
  std::optional<Session> decode(std::string_view value, Clock::time_point now) const;

  // The Set-Cookie value that stores the session for a day; `secure` (for a TLS port) keeps the
  // browser from ever sending it in the clear.
  Result<std::string> loginCookie(const Session& session, bool secure,
                                  Clock::time_point now = Clock::now()) const;
  // The Set-Cookie value that makes the browser drop the cookie.
  static std::string deletionCookie(bool secure);

  // Ends every session written so far. Thread-safe.
  void revokeAll() { generation_.fetch_add(1); }

 private:
  std::string mac(std::string_view payload) const;

  std::string key_;
  std::atomic<uint64_t> generation_{0};
};

}  // namespace quorvel::admin
