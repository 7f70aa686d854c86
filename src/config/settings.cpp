#include "config/settings.hpp"

#include "util/key.hpp"

namespace quorvel::config {

std::expected<Settings, std::vector<Refusal>> Settings::parse(Config raw) {
  std::vector<Refusal> refused = CheckSettings(raw);
  // The server key is no setting one types, so it has no rule of the page; a record without a
  // usable one still must not be stored.
  if (!util::Key::Parse(raw.WgPrivateKey))
    refused.insert(refused.begin(), Refusal{"wg_private_key", "Server key must be a WireGuard key in base64"});
  if (!refused.empty()) return std::unexpected(std::move(refused));
  return Settings(std::move(raw));
}

}  // namespace quorvel::config
