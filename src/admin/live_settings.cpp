#include "admin/live_settings.hpp"

#include <algorithm>
#include <array>
#include <string_view>


namespace quorvel::admin {
namespace {

// Read once at start by the interface, the relay, the listener, the log or the metrics route. The
// MTU also reaches documents at once, but the interface keeps the one it was made with.
constexpr std::array<std::string_view, 10> kReadAtStart{
    "port",       "auto_ssl",    "log_level",        "wg_device",    "wg_port",
    "wg_mtu",     "wg_address",  "wg_address6",      "wg_proxy_address", "metrics_allow"};

}  // namespace

LiveSettings::LiveSettings(const config::Config& running) : running_(running), current_(running) {}

Result<config::Config> LiveSettings::stored() const { return config::LoadOrCreate(); }

Result<config::Config> LiveSettings::edit(const std::function<Status(config::Config&)>& change) {
  std::lock_guard lock(mu_);
  auto record = config::LoadOrCreate();
  if (!record) return record;
  if (auto changed = change(*record); !changed) return fail(changed.error());
  if (auto saved = config::Save(*record); !saved) return fail(saved.error());
  current_ = *record;
  return record;
}

std::vector<std::string> LiveSettings::restartRequired(const config::Config& stored) const {
  std::vector<std::string> keys;
  for (std::string& key : config::ChangedKeys(stored, running_)) {
    // With TLS the certificate is for the host the listener started with.
    bool atStart = std::ranges::find(kReadAtStart, key) != kReadAtStart.end() ||
                   (key == "host" && running_.AutoSSL);
    if (atStart) keys.push_back(std::move(key));
  }
  return keys;
}

Status LiveSettings::rewrite(const std::function<Status()>& write) {
  std::lock_guard lock(mu_);
  if (auto written = write(); !written) return written;
  auto record = config::LoadOrCreate();
  if (!record) return fail(record.error());
  current_ = std::move(*record);
  return {};
}

std::string LiveSettings::password() const {
  std::lock_guard lock(mu_);
  return current_.Password;
}

std::string LiveSettings::lang() const {
  std::lock_guard lock(mu_);
  return current_.Lang;
}

bool LiveSettings::uiTrafficStats() const {
  std::lock_guard lock(mu_);
  return current_.UiTrafficStats;
}

int64_t LiveSettings::uiChartType() const {
  std::lock_guard lock(mu_);
  return current_.UiChartType;
}

}  // namespace quorvel::admin
