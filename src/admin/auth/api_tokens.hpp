#pragma once
// API tokens: named, random secrets that programs present as "Authorization: Bearer ..." in place
// of a login. Only a SHA-256 digest of each is kept (conf/tokens.json), so the secret is shown
// once, when it is made. The time of last use is kept in memory and written out now and then,
// never on the request that used the token.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "admin/api_failure.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace quorvel::admin {

struct ApiToken {
  std::string id;
  std::string name;
  std::string digest;  // SHA-256 of the secret, hexadecimal
  util::TimePoint createdAt;
  std::optional<util::TimePoint> lastUsedAt;
};

class ApiTokens {
 public:
  static constexpr size_t maxTokens = 100;
  static constexpr std::string_view secretPrefix = "qvt_";

  // Reads the file at `path`. A file that cannot be read or understood is kept as it is: no token
  // is accepted and none can be made or revoked until it is fixed (the error says why).
  explicit ApiTokens(std::string path);

  struct Created {
    ApiToken token;
    std::string secret;  // shown once
  };
  // Refuses a name other than 1 to 64 letters, digits, spaces, '.', '_' or '-' (400), a name
  // that another token has, or more than maxTokens tokens (409).
  ApiResult<Created> create(std::string_view name, util::TimePoint now);
  // The revoked token; nothing when no token has the id.
  ApiResult<std::optional<ApiToken>> revoke(std::string_view id);
  std::vector<ApiToken> list() const;

  // The name of the token whose secret this is, which is marked used at `now`; nothing when
  // none is.
  std::optional<std::string> authenticate(std::string_view secret, util::TimePoint now);
  // Whether the secret is a token's, without marking it used.
  bool isValid(std::string_view secret) const;
  // Writes the file when a token was used since the last write.
  Status saveUseTimes();

 private:
  Status saveLocked() const;
  std::optional<ApiFailure> unusable() const;

  const std::string path_;
  mutable std::mutex mu_;
  std::vector<ApiToken> tokens_;
  std::unordered_map<std::string, size_t> byDigest_;  // index into tokens_
  std::optional<Error> loadError_;
  bool useTimesChanged_ = false;
};

}  // namespace quorvel::admin
