#pragma once
// Kernel refusals as errors. A netlink request the kernel rejects carries an errno; its text is the
// C library's message with a lower-case first letter ("file exists", "no such device"), which is
// also how the rest of the system prints system errors. Callers that must tell one refusal from
// another ask `hasErrno` instead of comparing texts themselves.

#include "util/error.hpp"

namespace quorvel::netlink {

// "file exists" for EEXIST, and so on.
std::string errnoText(int code);

// An Error whose message is errnoText(code), carrying `code`.
Error errnoError(int code);

// True when `error` carries the errno `code`.
bool hasErrno(const Error& error, int code);

}  // namespace quorvel::netlink
