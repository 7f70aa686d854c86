/*
 * Turns a Session into a signed cookie value and back, with no table of sessions on the server.
 * encode joins the time, the generation and the values and appends their HMAC; decode checks that
 * signature before it reads any field. loginCookie wraps encode, and read wraps decode. Both
 * directions share the key and the generation counter, and raising the counter makes decode refuse
 * earlier values.
 */
#include "admin/auth/session.hpp"

#include <array>
#include <charconv>
#include <ctime>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "util/base64url.hpp"
#include "util/json.hpp"

namespace quorvel::admin {
namespace {

// The first "connect.sid" among the request's Cookie headers.
std::optional<std::string_view> findCookie(const Request& request, std::string_view name) {
  for (const auto& field : request.headers) {
    if (field.name() != http::field::cookie) continue;
    std::string_view rest(field.value().data(), field.value().size());
    while (!rest.empty()) {
      auto semicolon = rest.find(';');
      std::string_view part = rest.substr(0, semicolon);
      // rest moves on before part is examined, so the continue below goes to the next pair. With
      // no semicolon left, rest becomes empty and the loop ends.
      rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      auto equals = part.find('=');
      if (equals == std::string_view::npos || part.substr(0, equals) != name) continue;
      std::string_view value = part.substr(equals + 1);
      // A quoted value loses its quotes. The size test keeps a lone quote mark from counting as
      // both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return std::nullopt;
}

// The leading "<number>|" fields of a value and what follows them.
template <size_t count>
struct Numbers {
  std::array<long long, count> numbers{};
  std::string_view rest;
};

// Reads count numbers, each ended by a bar: "1700000000|3|abc" with a count of 2 gives 1700000000
// and 3, and rest is "abc". An empty field or one like "12x|" fails the whole split, because
// from_chars must stop exactly at the bar.
template <size_t count>
std::optional<Numbers<count>> splitNumbers(std::string_view text) {
  Numbers<count> out;
  for (long long& number : out.numbers) {
    auto bar = text.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + bar, number);
    if (error != std::errc() || end != text.data() + bar) return std::nullopt;
    text.remove_prefix(bar + 1);
  }
  out.rest = text;
  return out;
}

std::string httpDate(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[64];
  size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, length);
}

}  // namespace

std::string SessionStore::mac(std::string_view payload) const {
  // The cookie's name is signed too, so a value cannot be replayed under another cookie.
  std::string message = std::string(cookieName) + "|" + std::string(payload);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  // These are raw bytes, 32 for SHA-256, and may include NUL, so the length is passed along.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Value layout: "<unix seconds>|<generation>|<base64url JSON of the values>|<base64url HMAC of the
// rest>".
Result<std::string> SessionStore::encode(const Session& session, Clock::time_point now) const {
  if (key_.empty()) return fail("no key to sign the session with");
  util::json::Writer values(0);
  values.BeginObject();
  // An unauthenticated session becomes an empty object, which decode reads back as false.
  if (session.authenticated) values.Key("authenticated").Bool(true);
  auto text = values.EndObject().Finish();
  if (!text) return fail(text.error());
  std::string payload = fmt::format("{}|{}|{}", Clock::to_time_t(now), generation_.load(),
                                    util::base64UrlEncode(*text));
  std::string value = payload + "|" + util::base64UrlEncode(mac(payload));
  if (value.size() > maxValueLength) return fail("the session cookie value is too long");
  return value;
}

std::optional<Session> SessionStore::decode(std::string_view value, Clock::time_point now) const {
  if (key_.empty() || value.size() > maxValueLength) return std::nullopt;
  // The payload holds bars of its own, but base64url text holds none, so the last bar is the one
  // before the HMAC.
  auto lastBar = value.rfind('|');
  if (lastBar == std::string_view::npos) return std::nullopt;
  std::string_view payload = value.substr(0, lastBar);
  auto givenMac = util::base64UrlDecode(value.substr(lastBar + 1));
  std::string expectedMac = mac(payload);
  if (!givenMac || givenMac->size() != expectedMac.size() ||
      CRYPTO_memcmp(givenMac->data(), expectedMac.data(), expectedMac.size()) != 0) {
    return std::nullopt;
  }

  auto fields = splitNumbers<2>(payload);
  if (!fields) return std::nullopt;
  auto [written, generation] = fields->numbers;
  // With maxAge at 86400 s, a value written exactly a day ago still passes and one a second older
  // is refused.
  if (written < Clock::to_time_t(now) - maxAge.count()) return std::nullopt;
  // from_chars lets a minus sign through, and the cast would turn a negative number into a huge
  // one, so the sign is tested first. After revokeAll moves the counter from 3 to 4, values
  // stamped 3 fail and those stamped 4 pass.
  if (generation < 0 || static_cast<uint64_t>(generation) < generation_.load()) return std::nullopt;

  auto json = util::base64UrlDecode(fields->rest);
  if (!json) return std::nullopt;
  auto values = util::json::Parse(*json);
  if (!values || !values->is_object()) return std::nullopt;
  auto authenticated = values->find("authenticated");
  return Session{authenticated != values->end() && authenticated->is_boolean() &&
                 authenticated->get<bool>()};
}

std::optional<Session> SessionStore::read(const Request& request, Clock::time_point now) const {
  auto value = findCookie(request, cookieName);
  if (!value) return Session{};
  return decode(*value, now);
}

Result<std::string> SessionStore::loginCookie(const Session& session, bool secure,
                                              Clock::time_point now) const {
  auto value = encode(session, now);
  if (!value) return fail(value.error());
  return fmt::format("{}={}; Path=/; Expires={}; Max-Age={}; HttpOnly; SameSite=Lax{}", cookieName,
                     *value, httpDate(Clock::to_time_t(now + loginCookieLifetime)),
                     loginCookieLifetime.count(), secure ? "; Secure" : "");
}

std::string SessionStore::deletionCookie(bool secure) {
  // Both the expiry, one second after the epoch, and Max-Age=0 tell the browser to drop the
  // cookie. The name and Path must match those in loginCookie, or the browser would treat it as a
  // different cookie.
  return fmt::format("{}=; Path=/; Expires={}; Max-Age=0{}", cookieName, httpDate(1),
                     secure ? "; Secure" : "");
}

}  // namespace quorvel::admin
