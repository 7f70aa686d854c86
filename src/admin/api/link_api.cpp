// One-time links: POST /api/wireguard/client/:clientId/links makes one; /link/:secret and the
// routes under it serve its public page, the client's name and, once, its document in one of its
// forms: the file, its QR code, or both for the page (.../bundle). These are GETs that spend, as
// a download is; the secret URL is the right, so nobody but its holder asks for them.

#include <algorithm>
#include <charconv>

#include "admin/api/api.hpp"
#include "admin/auth/access.hpp"
#include "admin/qr_png.hpp"
#include "admin/www_tree.hpp"
#include "http/json_answer.hpp"
#include "util/base64url.hpp"
#include "util/json.hpp"

namespace quorvel::admin {
namespace {

constexpr std::string_view goneText = "This link has been used or has expired";
constexpr std::string_view unknownText = "Link not found";

std::string_view builtInFile(std::string_view path) {
  auto files = embeddedWww();
  auto found = std::ranges::find(files, path, &EmbeddedFile::path);
  return found == files.end() ? std::string_view() : found->bytes;
}

void answerHtml(Exchange& exchange, http::status status, std::string_view page) {
  exchange.response.status = status;
  exchange.response.headers.set(http::field::content_type, "text/html; charset=utf-8");
  exchange.response.headers.set(http::field::cache_control, "no-store");
  exchange.response.setStaticBody(page);
}

// The hours of {"hours": N} (1 to 720, 24 when absent).
ApiResult<int> decodeHours(const Request& request) {
  if (request.body.empty()) return 24;
  auto body = util::json::Parse(request.body, 2);
  if (!body || !body->is_object()) return refuse(http::status::bad_request, "Expected a JSON object");
  if (!body->contains("hours") || (*body)["hours"].is_null()) return 24;
  const auto& hours = (*body)["hours"];
  if (!hours.is_number_integer() || hours.get<int64_t>() < 1 || hours.get<int64_t>() > 720)
    return refuse(http::status::bad_request, "hours must be a whole number from 1 to 720");
  return static_cast<int>(hours.get<int64_t>());
}

void createLink(Exchange& exchange, wg::PeerOperations& peers, OneTimeLinks& links) {
  auto hours = decodeHours(exchange.request);
  if (!hours) return answerApiFailure(exchange, hours.error());
  std::string clientId(exchange.param("clientId"));
  auto document = peers.GetPeerConfig(clientId);
  if (!document) {
    auto status = document.error().fault == wg::Fault::NotFound ? http::status::not_found
                                                                : http::status::internal_server_error;
    return answerError(exchange, status, document.error().what());
  }
  auto created = links.create(clientId, std::chrono::hours(*hours), std::chrono::system_clock::now());
  if (!created) return answerApiFailure(exchange, created.error());
  locals(exchange).auditTarget = fmt::format("{} ({}) for {} h", document->name, clientId, *hours);
  answerJson(exchange, http::status::ok, [&](JsonWriter& json) {
    json.BeginObject()
        .Key("url").String("/link/" + created->secret)
        .Key("expiresAt").Time(created->expiresAt)
        .EndObject();
  });
}

// The link's client document when the link is valid; otherwise answers 410 or 404 itself.
std::optional<wg::PeerDocument> linkedDocument(Exchange& exchange, const OneTimeLinks::Lookup& link,
                                               wg::PeerOperations& peers) {
  if (link.state == OneTimeLinks::State::unknown) {
    answerError(exchange, http::status::not_found, unknownText);
    return std::nullopt;
  }
  if (link.state == OneTimeLinks::State::gone) {
    answerError(exchange, http::status::gone, goneText);
    return std::nullopt;
  }
  auto document = peers.GetPeerConfig(link.clientId);
  if (!document && document.error().fault == wg::Fault::NotFound) {  // the client was deleted since
    answerError(exchange, http::status::gone, goneText);
    return std::nullopt;
  }
  if (!document) {
    answerError(exchange, http::status::internal_server_error, document.error().what());
    return std::nullopt;
  }
  return std::move(*document);
}

bool clientGone(wg::PeerOperations& peers, const std::string& clientId) {
  auto document = peers.GetPeerConfig(clientId);
  return !document && document.error().fault == wg::Fault::NotFound;
}

// "alice.conf" from the client's name, with anything but letters, digits, '-' and '_' left out.
std::string downloadName(std::string_view name) {
  std::string safe;
  std::ranges::copy_if(name, std::back_inserter(safe), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_';
  });
  return (safe.empty() ? "client" : safe) + ".conf";
}

// The document of a valid link, which is spent before the answer leaves: whatever form carries
// the private key (the file, its QR code, both for the page), it goes out once, and of two
// requests racing for one link one gets it. Otherwise answers 410 or 404 itself.
std::optional<wg::PeerDocument> spendLink(Exchange& exchange, wg::PeerOperations& peers, OneTimeLinks& links,
                                          AuditLog& audit) {
  auto now = std::chrono::system_clock::now();
  auto link = links.find(exchange.param("secret"), now);
  auto document = linkedDocument(exchange, link, peers);
  if (!document) return std::nullopt;
  auto spent = links.spend(exchange.param("secret"), now);
  if (!spent) {
    answerApiFailure(exchange, spent.error());
    return std::nullopt;
  }
  if (spent->state != OneTimeLinks::State::valid) {
    answerError(exchange, http::status::gone, goneText);
    return std::nullopt;
  }
  audit.record({now, "link", "link.download", fmt::format("{} ({})", document->name, link.clientId),
                exchange.request.remote.to_string()});
  exchange.response.headers.set(http::field::cache_control, "no-store");
  return document;
}

void answerPng(Exchange& exchange, const std::string& document) {
  auto png = qrCodePng(document);
  if (!png) return answerError(exchange, http::status::internal_server_error, png.error().what());
  exchange.response.headers.set(http::field::content_type, "image/png");
  exchange.response.setBody(std::move(*png));
}

void answerFile(Exchange& exchange, const wg::PeerDocument& document) {
  exchange.response.headers.set(http::field::content_disposition,
                                fmt::format("attachment; filename=\"{}\"", downloadName(document.name)));
  exchange.response.headers.set(http::field::content_type, "text/plain");
  exchange.response.setBody(document.document);
}

// What the page shows from its one spend: the QR code as a data URL and the file's name and text,
// which the browser saves without asking the server again.
void answerBundle(Exchange& exchange, const wg::PeerDocument& document) {
  auto png = qrCodePng(document.document);
  if (!png) return answerError(exchange, http::status::internal_server_error, png.error().what());
  answerJson(exchange, http::status::ok, [&](JsonWriter& json) {
    json.BeginObject()
        .Key("name").String(document.name)
        .Key("fileName").String(downloadName(document.name))
        .Key("configuration").String(document.document)
        .Key("qrcode").String("data:image/png;base64," + util::base64Encode(*png))
        .EndObject();
  });
}

}  // namespace

void addLinkRoutes(Router& router, wg::PeerOperations& peers, OneTimeLinks& links, AuditLog& audit,
                   WorkQueue& queue) {
  router.add(http::verb::post, "/api/wireguard/client/:clientId/links",
             forAdministrator([&peers, &links](Exchange& exchange) { createLink(exchange, peers, links); }),
             &queue);

  router.add(
      http::verb::get, "/link/:secret",
      [&peers, &links](Exchange& exchange) {
        auto link = links.find(exchange.param("secret"), std::chrono::system_clock::now());
        // A deleted client's link is gone at once, before its page offers anything.
        if (link.state == OneTimeLinks::State::valid && clientGone(peers, link.clientId))
          link.state = OneTimeLinks::State::gone;
        if (link.state == OneTimeLinks::State::valid)
          return answerHtml(exchange, http::status::ok, builtInFile("link.html"));
        answerHtml(exchange,
                   link.state == OneTimeLinks::State::gone ? http::status::gone : http::status::not_found,
                   builtInFile("link-gone.html"));
      },
      &queue);
  router.add(
      http::verb::get, "/link/:secret/info",
      [&peers, &links](Exchange& exchange) {
        auto link = links.find(exchange.param("secret"), std::chrono::system_clock::now());
        auto document = linkedDocument(exchange, link, peers);
        if (!document) return;
        answerJson(exchange, http::status::ok, [&](JsonWriter& json) {
          json.BeginObject().Key("name").String(document->name).Key("expiresAt").Time(link.expiresAt).EndObject();
        });
      },
      &queue);
  router.add(
      http::verb::get, "/link/:secret/bundle",
      [&peers, &links, &audit](Exchange& exchange) {
        if (auto document = spendLink(exchange, peers, links, audit)) answerBundle(exchange, *document);
      },
      &queue);
  router.add(
      http::verb::get, "/link/:secret/qrcode.png",
      [&peers, &links, &audit](Exchange& exchange) {
        if (auto document = spendLink(exchange, peers, links, audit)) answerPng(exchange, document->document);
      },
      &queue);
  router.add(
      http::verb::get, "/link/:secret/configuration",
      [&peers, &links, &audit](Exchange& exchange) {
        if (auto document = spendLink(exchange, peers, links, audit)) answerFile(exchange, *document);
      },
      &queue);
}

}  // namespace quorvel::admin
