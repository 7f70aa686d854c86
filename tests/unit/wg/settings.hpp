/*
 * Supplies a filled config::Config by value, so a test can change its copy without affecting
 * another test.
 */
#pragma once
// The configuration record of a default installation, with a fixed server key.

#include <string>

#include "config/config.hpp"

namespace quorvel::wg::testing {

inline const std::string kServerKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

inline config::Config defaultSettings() {
  config::Config c;
  c.Version = 4.4f;
  c.Host = "203.0.113.7";
  c.Port = 50121;
  c.Password = "secret";
  c.Lang = "en";
  c.UiTrafficStats = true;
  c.UiChartType = 2;
  c.LogLevel = "error";
  c.WgPrivateKey = kServerKey;
  c.WgDevice = "eth0";
  c.WgPort = 50120;
  c.WgMTU = 1420;
  c.WgPersistentKeepalive = 25;
  c.WgAddress = "198.18.0.1/15";
  c.WgDNS = "8.8.8.8";
  c.WgAllowedIPs = "0.0.0.0/0, ::/0";
  c.WgProxyAddress = ":50122";
  return c;
}

}  // namespace quorvel::wg::testing
