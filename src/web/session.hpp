#pragma once
// Login sessions kept entirely in the "connect.sid" cookie: the session's values and the time
// they were written, signed (not encrypted) with HMAC-SHA-256 under a key that lives only in
// this process, so a restart ends every session.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "web/exchange.hpp"

namespace quorvel::web {

struct Session {
  bool authenticated = false;
};

class SessionStore {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::string_view cookieName = "connect.sid";
  static constexpr std::chrono::seconds maxAge{2592000};  // 30 days
  static constexpr size_t maxValueLength = 4096;
  static constexpr std::chrono::seconds loginCookieLifetime{86400};

  // An empty key signs nothing and accepts nothing.
  explicit SessionStore(std::string key) : key_(std::move(key)) {}

  // The request's session: a new, empty one when no cookie came, nothing when the cookie is
  // refused (bad signature, too old, too long, undecodable).
  std::optional<Session> read(const Request& request, Clock::time_point now = Clock::now()) const;

  Result<std::string> encode(const Session& session, Clock::time_point now) const;
  std::optional<Session> decode(std::string_view value, Clock::time_point now) const;

  // The Set-Cookie value that stores the session for a day.
  Result<std::string> loginCookie(const Session& session,
                                  Clock::time_point now = Clock::now()) const;
  // The Set-Cookie value that makes the browser drop the cookie.
  static std::string deletionCookie();

 private:
  std::string mac(std::string_view payload) const;

  std::string key_;
};

}  // namespace quorvel::web
