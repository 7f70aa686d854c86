// /api/totp: the second login factor, for a logged-in browser only.

#include "admin/api/api.hpp"
#include "admin/auth/access.hpp"
#include "admin/qr_png.hpp"
#include "http/json_answer.hpp"
#include "http/request_body.hpp"
#include "http/url.hpp"
#include "util/base64url.hpp"

namespace quorvel::admin {
namespace {

// What authenticator apps read from the QR code.
std::string otpauthUrl(std::string_view secret, std::string_view host) {
  std::string account = host.empty() ? "admin" : "admin@" + std::string(host);
  return fmt::format("otpauth://totp/Quorvel:{}?secret={}&issuer=Quorvel&algorithm=SHA1&digits=6&period=30",
                     encodeQueryComponent(account), secret);
}

// Answers how many recovery codes are left, not the codes; those are listed in the answer to
// confirm.
void status(Exchange& exchange, const SecondFactor& factor) {
  answerJson(exchange, http::status::ok, [&](JsonWriter& json) {
    json.BeginObject()
        .Key("enabled").Bool(factor.enabled())
        .Key("recoveryCodesLeft").Int(static_cast<int64_t>(factor.recoveryCodesLeft()))
        .EndObject();
  });
}

// Hands out one new secret in three forms: as text to type in, as a URL, and as a picture of that
// same URL. The picture travels inside the JSON as a data URL, so no second request has to carry
// the secret.
void enroll(Exchange& exchange, SecondFactor& factor, const std::string& host) {
  auto enrolment = factor.enroll();
  if (!enrolment) return answerApiFailure(exchange, enrolment.error());
  std::string url = otpauthUrl(enrolment->secret, host);
  auto png = qrCodePng(url);
  if (!png) return answerError(exchange, http::status::internal_server_error, png.error().what());
  // The body holds the login secret, which must not stay in a browser or proxy cache.
  exchange.response.headers.set(http::field::cache_control, "no-store");
  answerJson(exchange, http::status::ok, [&](JsonWriter& json) {
    json.BeginObject()
        .Key("secret").String(enrolment->secret)
        .Key("otpauthUrl").String(url)
        .Key("qrcode").String("data:image/png;base64," + util::base64Encode(*png))
        .EndObject();
  });
}

constexpr std::string_view throttledText = "Too many wrong codes, try again later";

// Takes a code from the authenticator and, if it is accepted, answers with the recovery codes. The
// throttle is asked before the body is read, so a throttled address learns nothing about its code.
// answerIfThrottled has then written the answer already, hence the bare return.
void confirm(Exchange& exchange, SecondFactor& factor, LoginThrottle& throttle) {
  if (answerIfThrottled(exchange, throttle, throttledText)) return;
  auto code = decodeStringMember(exchange.request, "code");
  if (!code) return answerError(exchange, http::status::bad_request, "Missing code");
  // The codes depend on the time, so the clock is read here and passed in.
  auto codes = factor.confirm(*code, std::chrono::system_clock::now());
  if (!codes) return answerApiFailure(exchange, codes.error());
  // Reached only with an accepted code, and counted for the remote address, the same key for
  // confirm and disable.
  throttle.succeeded(exchange.request.remote);
  // Sessions opened with the password alone would otherwise outlive the factor's coming.
  endOtherSessions(exchange);
  // As in enroll, the body is secret: each recovery code stands in for the second factor.
  exchange.response.headers.set(http::field::cache_control, "no-store");
  answerJson(exchange, http::status::ok, [&](JsonWriter& json) {
    json.BeginObject().Key("recoveryCodes").BeginArray();
    for (const std::string& recovery : *codes) json.String(recovery);
    json.EndArray().EndObject();
  });
}

// Asks for a code although the caller is logged in, so that an open session alone is not enough to
// remove the factor. It shares its throttle with confirm, so switching between the two routes
// gives no separate allowance of tries.
void disable(Exchange& exchange, SecondFactor& factor, LoginThrottle& throttle) {
  if (answerIfThrottled(exchange, throttle, throttledText)) return;
  auto code = decodeStringMember(exchange.request, "code");
  if (!code) return answerError(exchange, http::status::bad_request, "Missing code");
  auto off = factor.disable(*code, std::chrono::system_clock::now());
  if (!off) return answerApiFailure(exchange, off.error());
  throttle.succeeded(exchange.request.remote);
  endOtherSessions(exchange);
  exchange.response.status = http::status::no_content;
}

}  // namespace

// The handlers keep references to all of factor, throttle and host, so these must live as long as
// the router does. The three changing routes run on the queue passed in, while the status route
// names none.
void addSecondFactorRoutes(Router& router, SecondFactor& factor, LoginThrottle& throttle,
                           const std::string& host, WorkQueue& writes) {
  router.add(http::verb::get, "/api/totp",
             forSessionOnly([&factor](Exchange& exchange) { status(exchange, factor); }));
  router.add(http::verb::post, "/api/totp/enroll", forSessionOnly([&factor, &host](Exchange& exchange) {
               enroll(exchange, factor, host);
             }),
             &writes);
  router.add(http::verb::post, "/api/totp/confirm", forSessionOnly([&factor, &throttle](Exchange& exchange) {
               confirm(exchange, factor, throttle);
             }),
             &writes);
  router.add(http::verb::delete_, "/api/totp", forSessionOnly([&factor, &throttle](Exchange& exchange) {
               disable(exchange, factor, throttle);
             }),
             &writes);
}

}  // namespace quorvel::admin
