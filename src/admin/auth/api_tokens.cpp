/*
 * Keeps API tokens in a JSON file, by digest instead of secret, and finds the token a presented
 * secret belongs to. tokens_ holds the records and byDigest_ maps each digest to an index in it,
 * so the two must change together. create() and revoke() save the file before they touch the map,
 * and take back the change in memory if saving fails. authenticate() only notes the time of use,
 * which saveUseTimes() writes later. mu_ guards the list, the map and the changed flag.
 */
#include "admin/auth/api_tokens.hpp"

#include <algorithm>

#include "admin/secret.hpp"
#include "admin/stored_file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace quorvel::admin {
namespace {

namespace json = util::json;

// How long a use may go unrecorded: the page shows when a token was last used, to the minute.
constexpr auto useTimeResolution = std::chrono::minutes(1);

// The bytes are read as unsigned char because std::isalnum is undefined for negative values.
// "backup-1.home" passes; "a/b" and an empty name do not.
bool isTokenName(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [](unsigned char c) {
           return std::isalnum(c) || c == ' ' || c == '.' || c == '_' || c == '-';
         });
}

Result<std::vector<ApiToken>> decodeTokens(const json::Value& document) {
  std::vector<ApiToken> tokens;
  ApiToken token;
  json::ObjectReader reader;
  reader.Field("id", &token.id)
      .Field("name", &token.name)
      .Field("sha256", &token.digest)
      .Field("createdAt", &token.createdAt)
      .Field("lastUsedAt", &token.lastUsedAt);
  auto read = json::ReadArray(document, "token list", [&](const json::Value& value) {
    // The reader fills this one object again and again. Without the reset, a token never used
    // would take over the lastUsedAt of the entry before it.
    token = ApiToken{};
    auto status = reader.Read(value, "token");
    // 64 is the length of a SHA-256 digest in hexadecimal; an entry with another length could not
    // match any secret.
    if (status && (token.id.empty() || token.digest.size() != 64))
      return Status(fail("token without id or digest"));
    if (status) tokens.push_back(token);
    return status;
  });
  if (!read) return fail(read.error());
  return tokens;
}

}  // namespace

ApiTokens::ApiTokens(std::string path) : path_(std::move(path)) {
  auto document = readStoredJson(path_);
  if (!document) {
    loadError_ = document.error();
  } else if (*document) {
    auto tokens = decodeTokens(**document);
    if (tokens) {
      tokens_ = std::move(*tokens);
    } else {
      loadError_ = Error(fmt::format("{}: {}", path_, tokens.error()));
    }
  }
  // The error is kept, not just logged: create() and revoke() refuse while it is set, as their
  // save would overwrite the unreadable file with an almost empty list.
  if (loadError_) log::error("API tokens are off: {}", *loadError_);
  for (size_t i = 0; i < tokens_.size(); ++i) byDigest_.emplace(tokens_[i].digest, i);
}

std::optional<ApiFailure> ApiTokens::unusable() const {
  if (!loadError_) return std::nullopt;
  return ApiFailure{http::status::internal_server_error, loadError_->what()};
}

// The caller holds mu_. The whole list is written each time, so one save also carries use times
// noted since the last.
Status ApiTokens::saveLocked() const {
  json::Writer out(1);
  out.BeginArray();
  for (const ApiToken& token : tokens_) {
    out.BeginObject()
        .Key("id").String(token.id)
        .Key("name").String(token.name)
        .Key("sha256").String(token.digest)
        .Key("createdAt").Time(token.createdAt);
    if (token.lastUsedAt) out.Key("lastUsedAt").Time(*token.lastUsedAt);
    out.EndObject();
  }
  auto text = out.EndArray().Finish();
  if (!text) return fail(text.error());
  return writeStoredFile(path_, *text);
}

ApiResult<ApiTokens::Created> ApiTokens::create(std::string_view name, util::TimePoint now) {
  if (!isTokenName(name)) {
    return refuse(http::status::bad_request,
                  "A token name has 1 to 64 letters, digits, spaces, dots, dashes or underscores");
  }
  // Held from the checks to the insertion, so that two requests at once cannot both take a name or
  // the last free place.
  std::lock_guard lock(mu_);
  if (auto failure = unusable()) return std::unexpected(*failure);
  if (std::ranges::any_of(tokens_, [&](const ApiToken& token) { return token.name == name; }))
    return refuse(http::status::conflict, "A token with this name exists");
  if (tokens_.size() >= maxTokens) return refuse(http::status::conflict, "Too many tokens");
  auto secret = newSecret(secretPrefix);
  auto id = newSecret("");
  if (!secret || !id) return refuse(http::status::internal_server_error, "no random bytes");

  // The id is cut from a second random value, so showing it in lists and audit lines gives away
  // nothing of the secret.
  ApiToken token{id->substr(0, 16), std::string(name), secretDigest(*secret), now, std::nullopt};
  tokens_.push_back(token);
  if (auto saved = saveLocked(); !saved) {
    // The map has no entry for the token yet, so removing it from the list restores the former
    // state.
    tokens_.pop_back();
    return refuse(http::status::internal_server_error, saved.error().what());
  }
  byDigest_.emplace(token.digest, tokens_.size() - 1);
  return Created{std::move(token), std::move(*secret)};
}

ApiResult<std::optional<ApiToken>> ApiTokens::revoke(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto failure = unusable()) return std::unexpected(*failure);
  auto found = std::ranges::find(tokens_, id, &ApiToken::id);
  if (found == tokens_.end()) return std::optional<ApiToken>();
  ApiToken revoked = *found;
  // After the swap, kept holds the old list; if saving fails, swapping back restores it, and the
  // untouched map still fits.
  std::vector<ApiToken> kept = tokens_;
  kept.erase(kept.begin() + (found - tokens_.begin()));
  std::swap(kept, tokens_);
  if (auto saved = saveLocked(); !saved) {
    std::swap(kept, tokens_);
    return refuse(http::status::internal_server_error, saved.error().what());
  }
  // Erasing moves later tokens down: with the second of three gone, the third changes from index 2
  // to 1, so the indexes are rebuilt.
  byDigest_.clear();
  for (size_t i = 0; i < tokens_.size(); ++i) byDigest_.emplace(tokens_[i].digest, i);
  return std::optional<ApiToken>(std::move(revoked));
}

std::vector<ApiToken> ApiTokens::list() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

std::optional<std::string> ApiTokens::authenticate(std::string_view secret, util::TimePoint now) {
  // Other bearer strings are turned away before any hashing or locking.
  if (!secret.starts_with(secretPrefix)) return std::nullopt;
  // The digest of a 256-bit secret is the key it is found by; what the lookup's timing could tell
  // is about digests, which say nothing of another secret.
  std::string digest = secretDigest(secret);
  std::lock_guard lock(mu_);
  auto found = byDigest_.find(digest);
  if (found == byDigest_.end()) return std::nullopt;
  ApiToken& token = tokens_[found->second];
  // After a use noted at 12:00:00, one at 12:00:40 changes nothing and one at 12:01:00 is noted,
  // so a busy token does not cause a file write at every housekeeping round.
  if (!token.lastUsedAt || now.seconds - token.lastUsedAt->seconds >= useTimeResolution) {
    token.lastUsedAt = now;
    useTimesChanged_ = true;
  }
  return token.name;
}

// Unlike authenticate(), notes no use: it serves the check on a request's head.
bool ApiTokens::isValid(std::string_view secret) const {
  std::string digest = secretDigest(secret);
  std::lock_guard lock(mu_);
  return byDigest_.contains(digest);
}

Status ApiTokens::saveUseTimes() {
  std::lock_guard lock(mu_);
  // With no use noted since the last call the file is left alone.
  if (!useTimesChanged_) return {};
  useTimesChanged_ = false;
  return saveLocked();
}

}  // namespace quorvel::admin
