/*
 * Handles the second login factor: time-based codes from a shared secret, with one-use recovery
 * codes as a fallback. enroll stores a pending secret, confirm switches it on once a code proves
 * the user has it, verify checks a code at login and disable switches it off. Each change is built
 * in a separate State, written to the file and only then put in state_, so a failed write leaves
 * the old state in force. Callers of matchingStep, saveLocked and verifyLocked must already hold
 * mu_.
 */
#include "admin/auth/totp.hpp"

#include <array>
#include <cctype>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "admin/secret.hpp"
#include "admin/stored_file.hpp"
#include "util/json.hpp"
#include "util/key.hpp"
#include "util/log.hpp"

namespace quorvel::admin {
namespace {

namespace json = util::json;

constexpr std::string_view base32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr int64_t stepSeconds = 30;
constexpr size_t secretBytes = 20;  // 160 bits, the size of an HMAC-SHA-1 key block's digest

Result<std::string> randomBytes(size_t count) {
  std::string bytes(count, '\0');
  if (auto filled = util::FillRandom(reinterpret_cast<uint8_t*>(bytes.data()), count); !filled)
    return fail(filled.error());
  return bytes;
}

// "abcd-efgh-ijkl-mnop": 80 random bits in lower-case Base32.
Result<std::string> newRecoveryCode() {
  // 10 bytes are 80 bits, which Base32 spells in exactly 16 characters, so the four groups of four
  // take them all.
  auto bytes = randomBytes(10);
  if (!bytes) return fail(bytes.error());
  std::string text = base32Encode(*bytes);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return fmt::format("{}-{}-{}-{}", text.substr(0, 4), text.substr(4, 4), text.substr(8, 4),
                     text.substr(12, 4));
}

// A recovery code as typed: case and dashes and spaces do not matter.
std::string normalRecoveryCode(std::string_view code) {
  // confirm and verifyLocked both digest this form. A change here would stop the digests already
  // stored from matching.
  std::string out;
  for (unsigned char c : code)
    if (std::isalnum(c)) out.push_back(static_cast<char>(std::tolower(c)));
  return out;
}

}  // namespace

// Unpadded Base32: takes 5 bits from the top whenever that many are waiting, and fills a last
// short group with zero bits. The byte 0x66 gives 01100 (12, 'M') and then 110 filled to 11000
// (24, 'Y'), so "MY". Bits shifted off the top of buffer were already written.
std::string base32Encode(std::string_view bytes) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(base32Alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(base32Alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// Takes either letter case and refuses other characters, '=' padding and spaces included. Bits at
// the end that do not fill a byte are dropped: "MY" carries 10 bits, yields 0x66 and loses 2.
std::optional<std::string> base32Decode(std::string_view text) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    auto index = base32Alphabet.find(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (index == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<uint32_t>(index);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

std::string totpCode(std::string_view secret, int64_t step) {
  std::array<unsigned char, 8> counter{};
  // The HMAC takes the counter as 8 bytes, most significant first, so the loop fills from the last
  // byte back. Step 258 ends in the bytes 1 and 2.
  for (int i = 7; i >= 0; --i, step >>= 8) counter[static_cast<size_t>(i)] = static_cast<unsigned char>(step & 0xff);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), counter.data(), counter.size(),
       digest, &length);
  // The low four bits of the last byte choose where to read: at most 15, so the four bytes end by
  // index 18 of the 20-byte SHA-1 digest. The top bit is masked off, leaving 31 bits. A binary of
  // 5012345 leaves 12345, printed as "012345".
  unsigned offset = digest[length - 1] & 0x0f;
  uint32_t binary = (static_cast<uint32_t>(digest[offset] & 0x7f) << 24) |
                    (static_cast<uint32_t>(digest[offset + 1]) << 16) |
                    (static_cast<uint32_t>(digest[offset + 2]) << 8) | digest[offset + 3];
  return fmt::format("{:06}", binary % 1000000);
}

int64_t totpStep(util::TimePoint time) {
  // Counts whole steps since the epoch: 59 s is step 1 and 60 s is step 2.
  return time.seconds.time_since_epoch().count() / stepSeconds;
}

SecondFactor::SecondFactor(std::string path) : path_(std::move(path)) {
  auto document = readStoredJson(path_);
  if (!document) {
    // After a failed load state_ may be partly filled, so enroll, confirm, verifyLocked and
    // disable test loadError_ first. A document that reads without error but holds nothing leaves
    // the default state in use.
    loadError_ = document.error();
  } else if (*document) {
    State& s = state_;
    auto read = json::ObjectReader()
                    .Field("enabled", &s.enabled)
                    .Field("secret", &s.secret)
                    .Field("pendingSecret", &s.pendingSecret)
                    .Field("lastStep", &s.lastStep)
                    .Field("recoveryCodes", [&s](const json::Value& list) {
                      return json::ReadArray(list, "recovery codes", [&s](const json::Value& code) {
                        if (!code.is_string()) return Status(fail("a recovery code is not a string"));
                        s.recoveryDigests.push_back(code.get<std::string>());
                        return Status();
                      });
                    })
                    .Read(**document, "second factor");
    // A secret that cannot be decoded would match no code, so it counts as a load failure.
    if (read && state_.enabled && !base32Decode(state_.secret)) read = fail("the secret is not Base32");
    if (!read) loadError_ = Error(fmt::format("{}: {}", path_, read.error()));
  }
  if (loadError_) log::error("logins are refused: the second factor cannot be read: {}", *loadError_);
}

Status SecondFactor::saveLocked(const State& state) const {
  json::Writer out(1);
  out.BeginObject()
      .Key("enabled").Bool(state.enabled)
      .Key("secret").String(state.secret)
      .Key("pendingSecret").String(state.pendingSecret)
      .Key("lastStep").Int(state.lastStep)
      .Key("recoveryCodes").BeginArray();
  for (const std::string& digest : state.recoveryDigests) out.String(digest);
  auto text = out.EndArray().EndObject().Finish();
  if (!text) return fail(text.error());
  return writeStoredFile(path_, *text);
}

bool SecondFactor::enabled() const {
  std::lock_guard lock(mu_);
  return state_.enabled;
}

size_t SecondFactor::recoveryCodesLeft() const {
  std::lock_guard lock(mu_);
  return state_.recoveryDigests.size();
}

std::optional<Error> SecondFactor::unusable() const {
  std::lock_guard lock(mu_);
  return loadError_;
}

ApiResult<SecondFactor::Enrolment> SecondFactor::enroll() {
  std::lock_guard lock(mu_);
  if (loadError_) return refuse(http::status::internal_server_error, loadError_->what());
  if (state_.enabled) return refuse(http::status::conflict, "Two-factor login is already on");
  auto bytes = randomBytes(secretBytes);
  if (!bytes) return refuse(http::status::internal_server_error, bytes.error().what());
  State next = state_;
  // Enrolling again replaces the pending secret, so codes from the earlier one can no longer
  // confirm.
  next.pendingSecret = base32Encode(*bytes);
  if (auto saved = saveLocked(next); !saved)
    return refuse(http::status::internal_server_error, saved.error().what());
  state_ = next;
  return Enrolment{state_.pendingSecret};
}

std::optional<int64_t> SecondFactor::matchingStep(const std::string& secret, std::string_view code,
                                                  util::TimePoint now) const {
  auto key = base32Decode(secret);
  if (!key || code.size() != 6) return std::nullopt;
  int64_t current = totpStep(now);
  // One step either side allows for a clock that is slightly off. Steps up to lastStep are
  // skipped, so a code works once: with current and lastStep both 100, only step 101 can still
  // match.
  for (int64_t step = current - 1; step <= current + 1; ++step) {
    if (step > state_.lastStep && sameSecret(totpCode(*key, step), code)) return step;
  }
  return std::nullopt;
}

ApiResult<std::vector<std::string>> SecondFactor::confirm(std::string_view code, util::TimePoint now) {
  std::lock_guard lock(mu_);
  if (loadError_) return refuse(http::status::internal_server_error, loadError_->what());
  if (state_.enabled) return refuse(http::status::conflict, "Two-factor login is already on");
  if (state_.pendingSecret.empty()) return refuse(http::status::conflict, "Enroll first");
  auto step = matchingStep(state_.pendingSecret, code, now);
  if (!step) return refuse(http::status::bad_request, "Wrong code");

  // Starting from a fresh State drops the pending secret. lastStep takes the step of the
  // confirming code, so that code cannot serve for the first login as well.
  State next;
  next.enabled = true;
  next.secret = state_.pendingSecret;
  next.lastStep = *step;
  std::vector<std::string> codes;
  for (int i = 0; i < recoveryCodeCount; ++i) {
    auto recovery = newRecoveryCode();
    if (!recovery) return refuse(http::status::internal_server_error, recovery.error().what());
    // Only the digest is stored; the readable code leaves in the return value and is not kept.
    next.recoveryDigests.push_back(secretDigest(normalRecoveryCode(*recovery)));
    codes.push_back(std::move(*recovery));
  }
  if (auto saved = saveLocked(next); !saved)
    return refuse(http::status::internal_server_error, saved.error().what());
  state_ = std::move(next);
  return codes;
}

bool SecondFactor::verifyLocked(std::string_view code, util::TimePoint now) {
  if (loadError_ || !state_.enabled) return false;
  State next = state_;
  if (auto step = matchingStep(state_.secret, code, now)) {
    next.lastStep = *step;
  } else {
    // Whatever is not a current code is tried as a recovery code, whose digest is erased so that
    // it works once.
    std::string digest = secretDigest(normalRecoveryCode(code));
    auto found = std::ranges::find_if(next.recoveryDigests, [&](const std::string& stored) {
      return sameSecret(stored, digest);
    });
    if (found == next.recoveryDigests.end()) return false;
    next.recoveryDigests.erase(found);
    log::warn("a recovery code was used; {} left", next.recoveryDigests.size());
  }
  // Unless the use is on disk, a restart would let the same code in again.
  if (auto saved = saveLocked(next); !saved) {
    log::error("failed to store the second factor: {}", saved.error());
    return false;
  }
  state_ = std::move(next);
  return true;
}

bool SecondFactor::verify(std::string_view code, util::TimePoint now) {
  std::lock_guard lock(mu_);
  return verifyLocked(code, now);
}

ApiResult<void> SecondFactor::disable(std::string_view code, util::TimePoint now) {
  std::lock_guard lock(mu_);
  if (loadError_) return refuse(http::status::internal_server_error, loadError_->what());
  if (!state_.enabled) return refuse(http::status::conflict, "Two-factor login is off");
  // mu_ is already held, so this calls verifyLocked and not verify. Success spends the code and
  // updates state_, so lastStep below is the new one.
  if (!verifyLocked(code, now)) return refuse(http::status::bad_request, "Wrong code");
  State off;
  // Keeping lastStep means a step already used is still refused when a new secret is confirmed
  // later.
  off.lastStep = state_.lastStep;
  if (auto saved = saveLocked(off); !saved)
    return refuse(http::status::internal_server_error, saved.error().what());
  state_ = off;
  return {};
}

}  // namespace quorvel::admin
