#pragma once
// gzip (RFC 1952) at zlib's default level 6.

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quorvel::http {

Result<std::string> gzipCompress(std::string_view bytes);

}  // namespace quorvel::http
