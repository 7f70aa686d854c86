#pragma once
// Time-based one-time passwords (RFC 6238 over RFC 4226): HMAC-SHA-1, 6 digits, 30-second steps,
// one step of drift either way; and the second login factor built on them, kept in
// conf/totp.json (readable by root alone). The secret must be read back to check codes, so it is
// stored as it is; the ten recovery codes are stored as SHA-256 digests and each works once. A
// code is never accepted twice: the last step used is stored, and only later steps count.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/api_failure.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace quorvel::admin {

std::string base32Encode(std::string_view bytes);
// Upper or lower case, without padding or spaces; nothing for any other character.
std::optional<std::string> base32Decode(std::string_view text);

// The 6-digit code of `secret` for the 30-second step `step` (Unix time / 30).
std::string totpCode(std::string_view secret, int64_t step);
int64_t totpStep(util::TimePoint time);

class SecondFactor {
 public:
  static constexpr int recoveryCodeCount = 10;

  // Reads the file at `path`. One that cannot be read or understood is kept as it is; logins
  // are then refused (the second factor may be on) until it is fixed.
  explicit SecondFactor(std::string path);

  bool enabled() const;
  size_t recoveryCodesLeft() const;
  // Whether the file could be read; without it the second factor's state is unknown.
  std::optional<Error> unusable() const;

  struct Enrolment {
    std::string secret;  // Base32
  };
  // A new secret waiting for confirmation (replacing any earlier one not confirmed).
  ApiResult<Enrolment> enroll();
  // Turns the second factor on when `code` is right for the waiting secret; the recovery codes.
  ApiResult<std::vector<std::string>> confirm(std::string_view code, util::TimePoint now);
  // A current code (not used before) or an unused recovery code, which is then spent.
  bool verify(std::string_view code, util::TimePoint now);
  // Turns the second factor off when `code` passes verify.
  ApiResult<void> disable(std::string_view code, util::TimePoint now);

 private:
  struct State {
    bool enabled = false;
    std::string secret;         // Base32, when enabled
    std::string pendingSecret;  // Base32, enrolled but not confirmed
    std::vector<std::string> recoveryDigests;
    int64_t lastStep = 0;
  };
  Status saveLocked(const State& state) const;
  // The step of a matching code after lastStep, within one step of now.
  std::optional<int64_t> matchingStep(const std::string& secret, std::string_view code,
                                      util::TimePoint now) const;
  bool verifyLocked(std::string_view code, util::TimePoint now);

  const std::string path_;
  mutable std::mutex mu_;
  State state_;
  std::optional<Error> loadError_;
};

}  // namespace quorvel::admin
