// /api/tokens: API tokens for a logged-in browser; /api/audit: the audit log.

#include <algorithm>
#include <charconv>

#include "admin/api/api.hpp"
#include "admin/auth/access.hpp"
#include "http/json_answer.hpp"
#include "http/request_body.hpp"

namespace quorvel::admin {
namespace {

// Writes members only, into an object the caller has opened, so that createToken can add the
// secret beside them. The digest is left out.
void writeToken(JsonWriter& json, const ApiToken& token) {
  json.Key("id").String(token.id).Key("name").String(token.name).Key("createdAt").Time(token.createdAt);
  json.Key("lastUsedAt");
  if (token.lastUsedAt) {
    json.Time(*token.lastUsedAt);
  } else {
    json.Null();
  }
}

void listTokens(Exchange& exchange, const ApiTokens& tokens) {
  // list() returns a copy made under the store's lock, so the answer is written without holding up
  // token checks.
  auto list = tokens.list();
  answerJson(exchange, http::status::ok, [&](JsonWriter& json) {
    json.BeginArray();
    for (const ApiToken& token : list) {
      json.BeginObject();
      writeToken(json, token);
      json.EndObject();
    }
    json.EndArray();
  });
}

void createToken(Exchange& exchange, ApiTokens& tokens) {
  auto name = decodeStringMember(exchange.request, "name");
  if (!name) return answerError(exchange, http::status::bad_request, "Missing name");
  // create() checks the name's form and uniqueness itself; its 400, 409 or 500 is passed on as it
  // stands.
  auto created = tokens.create(*name, std::chrono::system_clock::now());
  if (!created) return answerApiFailure(exchange, created.error());
  // The audit decorator prefers this text, so it need not read the body, which here also holds the
  // secret.
  locals(exchange).auditTarget = fmt::format("{} ({})", created->token.name, created->token.id);
  answerJson(exchange, http::status::ok, [&](JsonWriter& json) {
    json.BeginObject();
    writeToken(json, created->token);
    // The secret is handed out here and not again: the store keeps just its digest.
    json.Key("token").String(created->secret).EndObject();
  });
}

void revokeToken(Exchange& exchange, ApiTokens& tokens) {
  // Two layers of result: the outer error means the store could not be used or saved, an empty
  // inner value means that no token has this id.
  auto revoked = tokens.revoke(exchange.param("tokenId"));
  if (!revoked) return answerApiFailure(exchange, revoked.error());
  if (!*revoked) return answerError(exchange, http::status::not_found, "Token not found");
  // A 204 has no body to take a name from; without this the audit line would show just the id from
  // the path.
  locals(exchange).auditTarget = fmt::format("{} ({})", (*revoked)->name, (*revoked)->id);
  exchange.response.status = http::status::no_content;
}

void listAudit(Exchange& exchange, const AuditLog& audit) {
  size_t limit = 200;
  if (auto text = exchange.request.queryParameter("limit")) {
    // Parsing must consume the whole text, so "50x", "-1", an empty value and a number too large
    // for size_t are refused like 0.
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), limit);
    if (error != std::errc() || end != text->data() + text->size() || limit == 0)
      return answerError(exchange, http::status::bad_request, "limit must be a positive number");
  }
  // Asking for more than is kept is no error: 5000 is cut to 1000.
  auto entries = audit.newest(std::min(limit, AuditLog::keptInMemory));
  answerJson(exchange, http::status::ok, [&](JsonWriter& json) {
    json.BeginArray();
    for (const AuditEntry& entry : entries) writeAuditEntry(json, entry);
    json.EndArray();
  });
}

}  // namespace

void addTokenRoutes(Router& router, ApiTokens& tokens, WorkQueue& writes) {
  router.add(http::verb::get, "/api/tokens",
             forSessionOnly([&tokens](Exchange& exchange) { listTokens(exchange, tokens); }));
  // Creating and revoking rewrite the token file, so they go to the work queue; listing only
  // copies memory.
  router.add(http::verb::post, "/api/tokens",
             forSessionOnly([&tokens](Exchange& exchange) { createToken(exchange, tokens); }),
             &writes);
  router.add(http::verb::delete_, "/api/tokens/:tokenId",
             forSessionOnly([&tokens](Exchange& exchange) { revokeToken(exchange, tokens); }),
             &writes);
}

void addAuditRoutes(Router& router, const AuditLog& audit) {
  router.add(http::verb::get, "/api/audit",
             forAdministrator([&audit](Exchange& exchange) { listAudit(exchange, audit); }));
}

}  // namespace quorvel::admin
