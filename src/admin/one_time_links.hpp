#pragma once
// One-time links: a random secret in a URL that gives whoever opens it one client's document,
// without a login, until the document has been given out once (in any form) or the link has
// expired or its client been deleted. Only a
// SHA-256 digest of the secret is kept (conf/links.json); spent links are remembered for a while
// so that they can be told apart from links that never were.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/api_failure.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace quorvel::admin {

class OneTimeLinks {
 public:
  static constexpr size_t maxLinks = 1000;
  // How long a spent or expired link is still answered "gone" rather than "not found".
  static constexpr std::chrono::hours rememberedFor{24 * 30};

  // Reads the file at `path`. One that cannot be read or understood is kept as it is, and no link
  // works or can be made until it is fixed.
  explicit OneTimeLinks(std::string path);

  struct Created {
    std::string secret;
    util::TimePoint expiresAt;
  };
  ApiResult<Created> create(const std::string& clientId, std::chrono::hours validFor,
                            util::TimePoint now);

  enum class State { valid, gone, unknown };
  struct Lookup {
    State state = State::unknown;
    std::string clientId;
    util::TimePoint expiresAt;
  };
  Lookup find(std::string_view secret, util::TimePoint now) const;
  // As find, and a valid link is spent at once (stored before this returns): of two requests
  // racing for one link, one gets it.
  ApiResult<Lookup> spend(std::string_view secret, util::TimePoint now);
  // Spends every link of a client that was deleted, so that none works again should a restore
  // bring a client with that id back.
  Status endClient(const std::string& clientId, util::TimePoint now);
  // Forgets links spent or expired longer than rememberedFor ago.
  Status prune(util::TimePoint now);

 private:
  struct Link {
    std::string digest;
    std::string clientId;
    util::TimePoint createdAt;
    util::TimePoint expiresAt;
    std::optional<util::TimePoint> usedAt;
  };
  Status saveLocked() const;
  Lookup lookupLocked(const std::string& digest, util::TimePoint now) const;

  const std::string path_;
  mutable std::mutex mu_;
  std::vector<Link> links_;
  std::optional<Error> loadError_;
};

}  // namespace quorvel::admin
