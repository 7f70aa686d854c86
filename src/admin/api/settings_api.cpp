/*
 * Lets an administrator read and change the settings, change the password and ask for a restart,
 * and serves a few single values the page needs. Reading, writing and type checking are all driven
 * by the config::kFields table, with the hidden keys filtered out in both directions. A change is
 * applied to the record inside LiveSettings::edit, then the record is validated as a whole, and
 * the answer is the settings as they then stand. A refusal travels back as a field and a message,
 * so that the page can tell which input was wrong.
 */
#include <algorithm>
#include <array>

#include "admin/api/api.hpp"
#include "admin/auth/access.hpp"
#include "admin/auth/password.hpp"
#include "config/fields.hpp"
#include "config/settings.hpp"
#include "http/request_body.hpp"
#include "util/log.hpp"

namespace quorvel::admin {
namespace {

using util::json::Value;

// Never sent to the browser and never set through PUT /api/settings: the password has a route of
// its own that asks for the old one, and the server key and the version are no settings.
constexpr std::array<std::string_view, 3> kHidden{"version", "password", "wg_private_key"};
// Compared with the string's size, which counts bytes and not characters: in UTF-8, four two-byte
// letters make 8 and are long enough.
constexpr size_t kMinPasswordLength = 8;

// Both the writer of the GET answer and the lookup for PUT ask this, so a key added to kHidden
// disappears from both at once.
bool isHidden(std::string_view key) { return std::ranges::find(kHidden, key) != kHidden.end(); }

// Null for a hidden key as well as an unknown one, so a request that names "password" is told it
// is an unknown setting. The pointer refers into the config::kFields table and is not the caller's
// to free.
const config::FieldSpec* editableField(std::string_view key) {
  if (isHidden(key)) return nullptr;
  auto found = std::ranges::find(config::kFields, key, &config::FieldSpec::key);
  return found == config::kFields.end() ? nullptr : &*found;
}

// A setting that was turned down: the key it has in the request and the text to show for it.
struct Refused {
  std::string field;
  std::string message;
};

// Sets the record's field from a JSON value of the field's own type.
std::optional<Refused> assign(config::Config& record, const config::FieldSpec& field, const Value& value) {
  auto wrongType = [&](std::string_view expected) {
    return Refused{std::string(field.key), fmt::format("{} must be {}", field.key, expected)};
  };
  // The field's member is a variant of pointers to members. The visit picks the branch for the
  // type of the member pointed to, so a new field of a type handled here needs no code of its own.
  return std::visit(
      [&](auto member) -> std::optional<Refused> {
        using T = std::decay_t<decltype(record.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!value.is_string()) return wrongType("a string");
          record.*member = value.get<std::string>();
        } else if constexpr (std::is_same_v<T, int64_t>) {
          if (!value.is_number_integer()) return wrongType("a whole number");
          // A JSON integer can exceed what int64_t holds. 9223372036854775808 is one more than
          // INT64_MAX and would turn negative in the conversion below, so it is refused while
          // still unsigned.
          if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX))
            return wrongType("a smaller number");
          record.*member = value.get<int64_t>();
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!value.is_boolean()) return wrongType("true or false");
          record.*member = value.get<bool>();
        } else {
          // A member of any other type is refused rather than converted; giving a new type its own
          // branch above is what makes it editable.
          return wrongType("left alone");
        }
        return std::nullopt;
      },
      field.member);
}

// The record's refused value that the body names, else any other one it holds: the file keeps only
// records every value of which passes.
std::optional<Refused> firstRefusal(const config::Config& record, const Value& body) {
  auto settings = config::Settings::parse(record);
  if (settings) return std::nullopt;
  const std::vector<config::Refusal>& refused = settings.error();
  // If the record has refusals for A and B and the body names only B, B is reported, as that is
  // the one the user just sent. The fallback to front() relies on a failed parse giving at least
  // one refusal.
  auto named = std::ranges::find_if(refused, [&](const config::Refusal& r) { return body.contains(r.key); });
  const config::Refusal& first = named != refused.end() ? *named : refused.front();
  return Refused{first.key, first.message};
}

// Applies the body's members to the record: all are checked before anything is kept. Read-only
// members of the GET answer may come back unchanged and are skipped.
std::optional<Refused> applyChanges(config::Config& record, const Value& body) {
  // A copy from before the loop, because assign overwrites the record in place and the host check
  // at the end needs the old value. A record that never had a host may still be saved without one.
  const config::Config before = record;
  for (const auto& [key, value] : body.items()) {
    if (key == "restart_required" || key == "can_restart") continue;
    const config::FieldSpec* field = editableField(key);
    if (field == nullptr) return Refused{key, fmt::format("Unknown setting \"{}\"", key)};
    // Returning here leaves earlier members already assigned in the record. The caller must then
    // report failure to edit instead of keeping the record.
    if (auto refused = assign(record, *field, value)) return refused;
  }
  // Runs after the loop and not per member, so values that are valid only together can be changed
  // in one request, in whatever order the body lists them.
  if (auto refused = firstRefusal(record, body)) return refused;
  // Documents need an endpoint: once there is a host, it may change but not go.
  if (record.Host.empty() && !before.Host.empty()) return Refused{"host", "Host must not be empty"};
  return std::nullopt;
}

// Writes each visible field under its table key with the JSON type of its member, then the two
// read-only members. Those two names must match the ones applyChanges skips, or the page could not
// send back what it was given.
void writeSettings(JsonWriter& json, const config::Config& record, const LiveSettings& settings,
                   const Restarter* restarter) {
  json.BeginObject();
  for (const config::FieldSpec& field : config::kFields) {
    if (isHidden(field.key)) continue;
    json.Key(field.key);
    std::visit(
        [&](auto member) {
          const auto& value = record.*member;
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>) json.String(value);
          else if constexpr (std::is_same_v<T, int64_t>) json.Int(value);
          else if constexpr (std::is_same_v<T, bool>) json.Bool(value);
          else json.Float32(value);
        },
        field.member);
  }
  json.Key("restart_required").BeginArray();
  for (const std::string& key : settings.restartRequired(record)) json.String(key);
  json.EndArray();
  // The restarter may be null, which the page sees as "cannot restart".
  json.Key("can_restart").Bool(restarter != nullptr && restarter->available());
  json.EndObject();
}

// Takes the result unopened, so a failed read and a failed edit both end here as a 500.
void answerSettings(Exchange& exchange, const Result<config::Config>& record,
                    const LiveSettings& settings, const Restarter* restarter) {
  if (!record) return answerError(exchange, http::status::internal_server_error, record.error().what());
  answerJson(exchange, http::status::ok,
             [&](JsonWriter& json) { writeSettings(json, *record, settings, restarter); });
}

void changeSettings(Exchange& exchange, LiveSettings& settings, const Restarter* restarter) {
  auto body = decodeObject(exchange.request);
  if (!body) return answerError(exchange, http::status::bad_request, "Settings must be a JSON object");
  // Kept outside the callback because the Status that edit takes carries only the message, while
  // the answer also needs the field.
  std::optional<Refused> refused;
  auto record = settings.edit([&](config::Config& record) -> Status {
    refused = applyChanges(record, *body);
    if (refused) return fail("{}", refused->message);
    return {};
  });
  // Must be tested before the record: a refusal also makes edit fail, and answerSettings would
  // report the user's mistake as a server error. Once past this line, a failed record is a failure
  // of the edit itself.
  if (refused) return answerRefused(exchange, refused->message, refused->field);
  if (record) log::info("settings changed from the page: {}", body->dump());
  answerSettings(exchange, record, settings, restarter);
}

// Proves the old password first, under the same kind of throttle as a login, then stores only a
// hash of the new one. Sessions are ended last, after the store has succeeded, so a failed change
// logs nobody out.
void changePassword(Exchange& exchange, LiveSettings& settings, LoginThrottle& throttle) {
  const Request& request = exchange.request;
  if (answerIfThrottled(exchange, throttle, "Too many wrong passwords, try again later")) return;
  auto oldPassword = decodeStringMember(request, "oldPassword");
  auto newPassword = decodeStringMember(request, "newPassword");
  if (!oldPassword || !newPassword)
    return answerError(exchange, http::status::bad_request, "Missing password");
  if (!passwordMatches(*oldPassword, settings.password())) {
    log::warn("password change from {} refused: wrong password", request.remote.to_string());
    return answerError(exchange, http::status::forbidden, "Wrong password");
  }
  // The old password was right, so this counts as a success even if the new one is then refused as
  // too short.
  throttle.succeeded(request.remote);
  if (newPassword->size() < kMinPasswordLength)
    return answerRefused(exchange, "Password too short", "newPassword");
  auto hash = hashPassword(*newPassword);
  if (!hash) return answerError(exchange, http::status::internal_server_error, hash.error().what());
  // Only the password is set, on the record edit hands over, so the other settings in it stay as
  // they are.
  auto stored = settings.edit([&](config::Config& record) -> Status {
    record.Password = *hash;
    return {};
  });
  if (!stored) return answerError(exchange, http::status::internal_server_error, stored.error().what());
  log::warn("administrator password changed from {}; every other session ended", request.remote.to_string());
  // Whoever knew the old password is logged out; this browser stays in.
  endOtherSessions(exchange);
  exchange.response.status = http::status::no_content;
}

void restart(Exchange& exchange, Restarter* restarter) {
  // Answers 409 both without a restarter and with one that is not available, matching the
  // can_restart member of the settings.
  if (restarter == nullptr || !restarter->available())
    return answerError(exchange, http::status::conflict, "Not running under a service manager");
  if (auto asked = restarter->restart(); !asked)
    return answerError(exchange, http::status::internal_server_error, asked.error().what());
  log::warn("restart asked for from {}", exchange.request.remote.to_string());
  // 202 and not 200, since the restart has been asked for but need not have happened when this
  // answer is written.
  answerJson(exchange, http::status::accepted, [](JsonWriter& json) { json.BeginObject().EndObject(); });
}

}  // namespace

void addSettingsRoutes(Router& router, const LiveSettings& settings) {
  // The version is copied once at registration and stays that of the running program. The routes
  // below hold a reference and read their value at each request, so the settings object must
  // outlive the router.
  router.add(http::verb::get, "/api/version", [version = settings.running().Version](Exchange& exchange) {
    answerJson(exchange, http::status::ok, [&](JsonWriter& json) { json.Float32(version); });
  });
  router.add(http::verb::get, "/api/lang", [&settings](Exchange& exchange) {
    answerJson(exchange, http::status::ok, [&](JsonWriter& json) { json.String(settings.lang()); });
  });
  router.add(http::verb::get, "/api/ui-traffic-stats", [&settings](Exchange& exchange) {
    answerJson(exchange, http::status::ok, [&](JsonWriter& json) { json.Bool(settings.uiTrafficStats()); });
  });
  router.add(http::verb::get, "/api/ui-chart-type", [&settings](Exchange& exchange) {
    answerJson(exchange, http::status::ok, [&](JsonWriter& json) { json.Int(settings.uiChartType()); });
  });
}

void addSettingsEditRoutes(Router& router, LiveSettings& settings, LoginThrottle& throttle,
                           WorkQueue& slow, Restarter* restarter) {
  // The file may have to be made anew (and the public address asked for) when it went missing.
  router.add(http::verb::get, "/api/settings", forAdministrator([&settings, restarter](Exchange& exchange) {
               answerSettings(exchange, settings.stored(), settings, restarter);
             }),
             &slow);
  router.add(http::verb::put, "/api/settings", forAdministrator([&settings, restarter](Exchange& exchange) {
               changeSettings(exchange, settings, restarter);
             }),
             &slow);
  // Registered with forSessionOnly, unlike its neighbours: the handler ends by opening a session
  // again for the browser that asked.
  router.add(http::verb::put, "/api/settings/password",
             forSessionOnly([&settings, &throttle](Exchange& exchange) {
               changePassword(exchange, settings, throttle);
             }),
             &slow);
  // The pointer is captured by value and may be null; the handler checks it at each request.
  router.add(http::verb::post, "/api/restart",
             forAdministrator([restarter](Exchange& exchange) { restart(exchange, restarter); }), &slow);
}

}  // namespace quorvel::admin
