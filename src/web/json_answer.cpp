/*
 * Builds the HTTP API's JSON answers. Both error helpers go through answerJson, which sets the
 * status and content type and takes the body from serialize, so escaping, indentation and the
 * closing newline are decided in one place. The peer builders only make values for a handler to
 * pass on, with their timestamps written by formatTime. Nothing is kept between calls.
 */
#include "web/json_answer.hpp"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace quorvel::web {
namespace {

std::string serialize(const Json& value, bool pretty) {
  // An indent of -1 gives one compact line. The replace handler puts U+FFFD in place of invalid
  // UTF-8, where the default handler would throw and the request would get no answer from here.
  std::string text = value.dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace);
  // <, > and & only occur inside strings in JSON text, so a plain substitution is exact.
  if (text.find_first_of("<>&") != std::string::npos) {
    std::string escaped;
    // Each escape adds five bytes, so the spare 64 cover twelve of them before the string has to
    // grow.
    escaped.reserve(text.size() + 64);
    for (char c : text) {
      switch (c) {
        case '<': escaped += "\\u003c"; break;
        case '>': escaped += "\\u003e"; break;
        case '&': escaped += "\\u0026"; break;
        default: escaped.push_back(c);
      }
    }
    text = std::move(escaped);
  }
  text.push_back('\n');
  return text;
}

}  // namespace

void answerJson(Exchange& exchange, http::status status, const Json& value) {
  exchange.response.status = status;
  exchange.response.headers.set(http::field::content_type, "application/json; charset=UTF-8");
  exchange.response.setBody(serialize(value, exchange.request.hasQueryParameter("pretty")));
}

void answerError(Exchange& exchange, http::status status, std::string_view text) {
  answerJson(exchange, status, Json{{"error", text}});
}

void answerDefaultError(Exchange& exchange, http::status status) {
  answerJson(exchange, status, Json{{"message", http::obsolete_reason(status)}});
  if (exchange.request.method == http::verb::head) exchange.response.clearBody();
}

std::string formatTime(wg::TimePoint time) {
  using namespace std::chrono;
  auto since = time.time_since_epoch();
  // floor rounds down even before 1970, so the fraction is never negative: -0.25 s becomes second
  // -1 plus 750000000 ns.
  auto seconds = floor<std::chrono::seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - seconds).count();
  std::time_t whole = seconds.count();
  std::tm local{};
  localtime_r(&whole, &local);

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    // 250000000 ns becomes "25". Since nanos is not zero here, some digit always remains.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    // The sign is split off first so that the divisions work on a positive number: -12600 gives
    // "-03:30".
    if (offset < 0) offset = -offset;
    out += fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
  }
  return out;
}

Json float32Json(float value) {
  // JSON has no NaN or infinity, so these become null.
  if (!std::isfinite(value)) return nullptr;
  // Going through text matters: a direct conversion would widen the float to double, and dump
  // would print the widened digits.
  return Json::parse(fmt::format("{}", value));
}

Json peerJson(const wg::Peer& peer) {
  return Json{{"id", peer.Id},
              {"name", peer.Name},
              {"address", peer.Address},
              {"privateKey", peer.PrivateKey},
              {"preSharedKey", peer.PreSharedKey},
              {"allowedIPs", peer.AllowedIPs},
              {"createdAt", formatTime(peer.CreatedAt)},
              {"updatedAt", formatTime(peer.UpdatedAt)},
              {"enabled", peer.Enabled}};
}

Json peerStatusJson(const wg::PeerStatus& status) {
  return Json{{"id", status.Id},
              {"name", status.Name},
              {"address", status.Address},
              {"publicKey", status.PublicKey},
              {"createdAt", formatTime(status.CreatedAt)},
              {"updatedAt", formatTime(status.UpdatedAt)},
              {"enabled", status.Enabled},
              {"allowedIPs", status.AllowedIPs},
              {"downloadableConfig", status.DownloadableConfig},
              {"persistentKeepalive", status.PersistentKeepalive},
              {"latestHandshakeAt", status.LatestHandshakeAt ? Json(formatTime(*status.LatestHandshakeAt))
                                                             : Json(nullptr)},
              {"transferRx", status.TransferRx},
              {"transferTx", status.TransferTx}};
}

}  // namespace quorvel::web
