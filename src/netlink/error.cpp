#include "netlink/error.hpp"

#include <cctype>
#include <cstring>

namespace quorvel::netlink {

std::string errnoText(int code) { return quorvel::errnoText(code); }

Error errnoError(int code) { return Error(errnoText(code), code); }

bool hasErrno(const Error& error, int code) { return error.code == code; }

}  // namespace quorvel::netlink
