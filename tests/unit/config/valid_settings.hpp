#pragma once
// A valid configuration record, as a default installation has it, with a fixed server key: the
// starting point of every test that needs settings.

#include <string>

#include "config/config.hpp"

namespace quorvel::config::testing {

inline const std::string kServerKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

inline Config validSettings() {
  Config c;
  c.Version = kVersion;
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

}  // namespace quorvel::config::testing
