#pragma once
// WireGuard keys: 32 bytes, exchanged as 44 characters of standard padded Base64. The value type
// does not format itself through {fmt}, so a private key cannot slip into a log line by accident.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quorvel::util {

class Key {
 public:
  static constexpr std::size_t Size = 32;
  using Bytes = std::array<std::uint8_t, Size>;

  Key() = default;  // all zero: "no key"
  explicit Key(const Bytes& bytes) : bytes_(bytes) {}

  // Exactly 44 characters of standard Base64 with padding that decode to 32 bytes.
  static Result<Key> Parse(std::string_view base64);
  // Exactly 64 hexadecimal digits (the form of the WireGuard user-space control protocol).
  static Result<Key> ParseHex(std::string_view hex);

  // 32 bytes from the system's secure random source, unaltered.
  static Result<Key> Generate();
  // A random key clamped as Curve25519 requires.
  static Result<Key> GeneratePrivate();

  // The X25519 public key of this private key.
  Result<Key> PublicKey() const;

  std::string ToBase64() const;
  std::string ToHex() const;  // lower case
  const Bytes& bytes() const { return bytes_; }
  bool IsZero() const;

  friend bool operator==(const Key&, const Key&) = default;

 private:
  Bytes bytes_{};
};

// Texts for callers that only want Base64: the empty text when the random source fails.
std::string GenerateKey();
std::string GeneratePrivateKey();

// Fills `out` from the system's cryptographically secure random source.
Status FillRandom(std::uint8_t* out, std::size_t size);

}  // namespace quorvel::util
