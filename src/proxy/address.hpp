#pragma once
// Listen addresses in host:port form, split the way net tools write them: "[::1]:80",
// "0.0.0.0:8443", ":50122" (an empty host means every local address).

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quorvel::proxy {

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> splitHostPort(std::string_view address);

}  // namespace quorvel::proxy
