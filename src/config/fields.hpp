/*
 * Ties each JSON key to the Config member it fills, so that code such as FillMissing can loop over
 * the record and copy values through std::visit without naming members.
 */
#pragma once
// The keys of the configuration file and the fields they fill, in file order.

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

#include "config/config.hpp"

namespace quorvel::config {

struct FieldSpec {
  std::string_view key;
  // A member of another type, say double, needs its own alternative here before it can be listed.
  std::variant<float Config::*, std::string Config::*, int64_t Config::*, bool Config::*> member;
};

// The count is explicit: a 21st entry does not compile until it is raised, while a dropped one
// would leave an empty key with a null member pointer.
inline constexpr std::array<FieldSpec, 20> kFields{{
    {"version", &Config::Version},
    {"host", &Config::Host},
    {"port", &Config::Port},
    {"auto_ssl", &Config::AutoSSL},
    {"password", &Config::Password},
    {"lang", &Config::Lang},
    {"ui_traffic_stats", &Config::UiTrafficStats},
    {"ui_chart_type", &Config::UiChartType},
    {"log_level", &Config::LogLevel},
    {"wg_private_key", &Config::WgPrivateKey},
    {"wg_device", &Config::WgDevice},
    {"wg_port", &Config::WgPort},
    {"wg_mtu", &Config::WgMTU},
    {"wg_persistent_keepalive", &Config::WgPersistentKeepalive},
    {"wg_address", &Config::WgAddress},
    {"wg_address6", &Config::WgAddress6},
    {"wg_dns", &Config::WgDNS},
    {"wg_allowed_ips", &Config::WgAllowedIPs},
    {"wg_proxy_address", &Config::WgProxyAddress},
    {"metrics_allow", &Config::MetricsAllow},
}};

}  // namespace quorvel::config
