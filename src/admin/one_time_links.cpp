/*
 * Keeps the links in a list in memory that mirrors a JSON file, and knows each secret only by its
 * digest. Every change is made under mu_, saved, and undone in memory if the save fails, so that
 * the list does not run ahead of the file. A file that could not be loaded sets loadError_:
 * creating is then refused, lookups find nothing, and ending or pruning links does nothing, which
 * leaves the file untouched.
 */
#include "admin/one_time_links.hpp"

#include <algorithm>

#include "admin/secret.hpp"
#include "admin/stored_file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace quorvel::admin {

namespace json = util::json;

OneTimeLinks::OneTimeLinks(std::string path) : path_(std::move(path)) {
  auto document = readStoredJson(path_);
  if (!document) {
    loadError_ = document.error();
  } else if (*document) {
    Link link;
    json::ObjectReader reader;
    reader.Field("sha256", &link.digest)
        .Field("clientId", &link.clientId)
        .Field("createdAt", &link.createdAt)
        .Field("expiresAt", &link.expiresAt)
        .Field("usedAt", &link.usedAt);
    auto read = json::ReadArray(**document, "link list", [&](const json::Value& value) {
      // The reader's fields point into this one link. Without the reset, an entry lacking usedAt
      // would take over the value of the entry before it and count as spent.
      link = Link{};
      auto status = reader.Read(value, "link");
      if (status) links_.push_back(link);
      return status;
    });
    if (!read) loadError_ = Error(fmt::format("{}: {}", path_, read.error()));
  }
  if (loadError_) log::error("one-time links are off: {}", *loadError_);
}

// The caller must hold mu_. The whole list is written each time.
Status OneTimeLinks::saveLocked() const {
  json::Writer out(1);
  out.BeginArray();
  for (const Link& link : links_) {
    out.BeginObject()
        .Key("sha256").String(link.digest)
        .Key("clientId").String(link.clientId)
        .Key("createdAt").Time(link.createdAt)
        .Key("expiresAt").Time(link.expiresAt);
    if (link.usedAt) out.Key("usedAt").Time(*link.usedAt);
    out.EndObject();
  }
  auto text = out.EndArray().Finish();
  if (!text) return fail(text.error());
  return writeStoredFile(path_, *text);
}

ApiResult<OneTimeLinks::Created> OneTimeLinks::create(const std::string& clientId,
                                                      std::chrono::hours validFor,
                                                      util::TimePoint now) {
  std::lock_guard lock(mu_);
  if (loadError_) return refuse(http::status::internal_server_error, loadError_->what());
  // Only links that are unused and unexpired count towards maxLinks; spent ones still remembered
  // do not.
  auto live = std::ranges::count_if(links_, [&](const Link& link) {
    return !link.usedAt && link.expiresAt > now;
  });
  if (static_cast<size_t>(live) >= maxLinks)
    return refuse(http::status::conflict, "Too many open links");
  auto secret = newSecret("");
  if (!secret) return refuse(http::status::internal_server_error, secret.error().what());
  links_.push_back({secretDigest(*secret), clientId, now, now + validFor, std::nullopt});
  if (auto saved = saveLocked(); !saved) {
    // The lock has been held since the push, so the last element is still the new link.
    links_.pop_back();
    return refuse(http::status::internal_server_error, saved.error().what());
  }
  // The plain secret is handed out only here; the list holds its digest, so it cannot be shown
  // again later.
  return Created{std::move(*secret), now + validFor};
}

OneTimeLinks::Lookup OneTimeLinks::lookupLocked(const std::string& digest, util::TimePoint now) const {
  if (loadError_) return {};
  auto found = std::ranges::find(links_, digest, &Link::digest);
  if (found == links_.end()) return {};
  // A link expiring exactly now is already gone, which agrees with the count in create.
  bool gone = found->usedAt || found->expiresAt <= now;
  return {gone ? State::gone : State::valid, found->clientId, found->expiresAt};
}

OneTimeLinks::Lookup OneTimeLinks::find(std::string_view secret, util::TimePoint now) const {
  // Hashing needs no shared state, so it is done before taking the lock.
  std::string digest = secretDigest(secret);
  std::lock_guard lock(mu_);
  return lookupLocked(digest, now);
}

// Lookup, mark and save happen under one lock, so of two requests with the same secret only the
// first gets a valid answer. The returned lookup was taken before the mark and so still says
// valid.
ApiResult<OneTimeLinks::Lookup> OneTimeLinks::spend(std::string_view secret, util::TimePoint now) {
  std::string digest = secretDigest(secret);
  std::lock_guard lock(mu_);
  Lookup lookup = lookupLocked(digest, now);
  if (lookup.state != State::valid) return lookup;
  auto link = std::ranges::find(links_, digest, &Link::digest);
  link->usedAt = now;
  if (auto saved = saveLocked(); !saved) {
    // The use could not be recorded, so the link is opened again and the caller is refused.
    link->usedAt.reset();
    return refuse(http::status::internal_server_error, saved.error().what());
  }
  return lookup;
}

Status OneTimeLinks::endClient(const std::string& clientId, util::TimePoint now) {
  std::lock_guard lock(mu_);
  if (loadError_) return {};
  // Several links may change at once, so the whole list is copied for the way back. Ended links
  // are marked used rather than erased, so a lookup reports them as gone, not unknown.
  std::vector<Link> kept = links_;
  bool ended = false;
  for (Link& link : links_) {
    if (link.clientId != clientId || link.usedAt) continue;
    link.usedAt = now;
    ended = true;
  }
  if (!ended) return {};
  if (auto saved = saveLocked(); !saved) {
    links_ = std::move(kept);
    return saved;
  }
  return {};
}

Status OneTimeLinks::prune(util::TimePoint now) {
  std::lock_guard lock(mu_);
  if (loadError_) return {};
  auto stale = [&](const Link& link) {
    // The earlier time counts because endClient also marks links that had already expired: one
    // that expired at 10:00 and was ended at 12:00 is remembered from 10:00.
    util::TimePoint over = link.usedAt ? std::min(*link.usedAt, link.expiresAt) : link.expiresAt;
    return over + rememberedFor <= now;
  };
  // Returns before copying or writing when nothing is stale, so a regular call costs no file
  // write.
  if (std::ranges::none_of(links_, stale)) return {};
  std::vector<Link> kept = links_;
  std::erase_if(links_, stale);
  if (auto saved = saveLocked(); !saved) {
    links_ = std::move(kept);
    return saved;
  }
  return {};
}

}  // namespace quorvel::admin
