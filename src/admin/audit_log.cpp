/*
 * Records successful API changes in a rotating file and in a bounded list in memory. auditChanges
 * wraps a route's handler; after a 2xx answer the wrapper works out actor, action and target and
 * passes the entry to AuditLog::record, which writes a JSON line and then adds the entry to the
 * list. At start the constructor refills the list from the file, and newest() reads the list
 * alone. line() and parseLine() are the two directions of the file format, so a field changed in
 * one must change in the other.
 */
#include "admin/audit_log.hpp"

#include <algorithm>
#include <array>

#include "admin/request_locals.hpp"
#include "util/file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace quorvel::admin {
namespace {

namespace json = util::json;

// Ten backups of 10 MiB beside the current file hold the log to about 110 MiB; 366 days let a
// whole leap year fit.
util::RotationSettings auditRotation() {
  util::RotationSettings settings;
  settings.maxSize = 10ull * 1024 * 1024;
  settings.maxBackups = 10;
  settings.maxAge = std::chrono::hours(24 * 366);
  return settings;
}

// The pattern is compared as text with the one the route is registered under. If the two drift
// apart, a change falls back to "METHOD PATTERN", but the backup download, being a GET, is no
// longer recorded at all.
struct NamedAction {
  http::verb method;
  std::string_view pattern;
  std::string_view action;
};

// The changes by their routes; a route not named here is recorded as "METHOD PATTERN".
constexpr std::array namedActions = {
    NamedAction{http::verb::post, "/api/session", "session.login"},
    NamedAction{http::verb::post, "/api/wireguard/client", "client.create"},
    NamedAction{http::verb::delete_, "/api/wireguard/client/:clientId", "client.delete"},
    NamedAction{http::verb::put, "/api/wireguard/client/:clientId/name", "client.rename"},
    NamedAction{http::verb::put, "/api/wireguard/client/:clientId/address", "client.readdress"},
    NamedAction{http::verb::put, "/api/wireguard/client/:clientId/expiry", "client.expiry"},
    NamedAction{http::verb::post, "/api/wireguard/client/:clientId/links", "link.create"},
    NamedAction{http::verb::post, "/api/tokens", "token.create"},
    NamedAction{http::verb::delete_, "/api/tokens/:tokenId", "token.revoke"},
    NamedAction{http::verb::post, "/api/totp/enroll", "totp.enroll"},
    NamedAction{http::verb::post, "/api/totp/confirm", "totp.enable"},
    NamedAction{http::verb::delete_, "/api/totp", "totp.disable"},
    NamedAction{http::verb::get, "/api/backup", "backup.download"},
    NamedAction{http::verb::post, "/api/restore", "backup.restore"},
    NamedAction{http::verb::post, "/api/import", "client.import"},
};

// Names the methods that only read, so any other method is audited without being listed.
bool changesState(http::verb method) {
  return method != http::verb::get && method != http::verb::head && method != http::verb::options;
}

// "name (id)" from an answer that is the record of what was made, else the path's parameters.
std::string targetOf(const Exchange& exchange) {
  // The handler's own text comes first; token revocation needs it, as its 204 has no body.
  if (!locals(exchange).auditTarget.empty()) return locals(exchange).auditTarget;
  // A body that is no JSON object with both strings falls through to the path's parameters.
  auto answer = json::Parse(exchange.response.singleBodyPiece());
  if (answer && answer->is_object() && answer->contains("id") && answer->contains("name") &&
      (*answer)["id"].is_string() && (*answer)["name"].is_string()) {
    return fmt::format("{} ({})", (*answer)["name"].get<std::string>(),
                       (*answer)["id"].get<std::string>());
  }
  std::string target;
  for (const auto& [name, value] : exchange.params) {
    // This parameter already forms the action: for a client 0c9f being disabled the action is
    // "client.disable" and the target "0c9f".
    if (name == "enabled") continue;
    if (!target.empty()) target += ' ';
    target += value;
  }
  return target;
}

}  // namespace

AuditLog::AuditLog(std::string path) : file_(path, auditRotation()) {
  auto text = util::ReadFileIfExists(path);
  // A missing, unreadable or empty file just means starting with an empty list.
  if (!text || !*text) return;
  std::string_view rest = **text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    // A line that does not parse, such as one cut short, is skipped and the reading goes on.
    // Without a final line break, end is npos and substr takes the rest.
    if (auto entry = parseLine(rest.substr(0, end))) {
      recent_.push_back(std::move(*entry));
      // The file runs from oldest to newest, so dropping from the front keeps the newest: of 1200
      // lines the first 200 go.
      if (recent_.size() > keptInMemory) recent_.pop_front();
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

void writeAuditEntry(json::Writer& json, const AuditEntry& entry) {
  json.BeginObject()
      .Key("time").Time(entry.time)
      .Key("actor").String(entry.actor)
      .Key("action").String(entry.action)
      .Key("target").String(entry.target)
      .Key("address").String(entry.address)
      .EndObject();
}

// Must stay a single line, since the constructor splits the file at line breaks. If the writer
// fails, an empty object takes the line's place.
std::string AuditLog::line(const AuditEntry& entry) {
  json::Writer out(0);
  writeAuditEntry(out, entry);
  return out.Finish().value_or("{}");
}

std::optional<AuditEntry> AuditLog::parseLine(std::string_view line) {
  auto value = json::Parse(line, 2);
  if (!value) return std::nullopt;
  AuditEntry entry;
  auto read = json::ObjectReader()
                  .Field("time", &entry.time)
                  .Field("actor", &entry.actor)
                  .Field("action", &entry.action)
                  .Field("target", &entry.target)
                  .Field("address", &entry.address)
                  .Read(*value, "audit line");
  if (!read || !value->is_object()) return std::nullopt;
  return entry;
}

void AuditLog::record(AuditEntry entry) {
  // JSON escapes every line break, so a name can never forge a line of its own.
  if (auto written = file_.Write(line(entry) + "\n"); !written)
    log::error("failed to write the audit log: {}", written.error());
  // Guards the list only, and is taken after the file is written, so that newest() does not wait
  // for the disk.
  std::lock_guard lock(mu_);
  recent_.push_back(std::move(entry));
  if (recent_.size() > keptInMemory) recent_.pop_front();
}

std::vector<AuditEntry> AuditLog::newest(size_t limit) const {
  std::lock_guard lock(mu_);
  // Cut to what is there, or the iterator below would run past the list. With entries 1 to 5 and a
  // limit of 2 the result is 5, 4.
  limit = std::min(limit, recent_.size());
  return {recent_.rbegin(), recent_.rbegin() + static_cast<std::ptrdiff_t>(limit)};
}

std::string actorOf(const Exchange& exchange) {
  return locals(exchange).tokenName ? "token:" + *locals(exchange).tokenName : "session";
}

// The outer function runs when a route is registered, the inner one for each request. The log is
// held by reference and must outlive the handlers.
Router::Decorator auditChanges(AuditLog& log) {
  return [&log](http::verb method, std::string_view pattern, Handler handler) -> Handler {
    auto named = std::ranges::find_if(namedActions, [&](const NamedAction& entry) {
      return entry.method == method && entry.pattern == pattern;
    });
    // Plain reads get their handler back unwrapped and cost nothing extra.
    if (named == namedActions.end() && !changesState(method)) return handler;
    // Worked out once per route: a PUT on an unlisted "/api/x" is recorded as "PUT /api/x".
    std::string action = named != namedActions.end()
                             ? std::string(named->action)
                             : fmt::format("{} {}", std::string_view(http::to_string(method)), pattern);
    bool byWord = pattern.ends_with("/:enabled");  // client.enable, client.disable
    return [&log, action, byWord, handler = std::move(handler)](Exchange& exchange) {
      // The handler goes first, because the status, the answer's body and auditTarget exist only
      // afterwards. A refused or failed request, or a handler that throws, leaves no line.
      handler(exchange);
      auto status = static_cast<unsigned>(exchange.response.status);
      if (status < 200 || status > 299) return;
      log.record({std::chrono::system_clock::now(), actorOf(exchange),
                  byWord ? fmt::format("client.{}", exchange.param("enabled")) : action,
                  targetOf(exchange), exchange.request.remote.to_string()});
    };
  };
}

}  // namespace quorvel::admin
