#pragma once
// The WireGuard cross-platform user-space configuration protocol, as pure functions over text so
// that tests and the fuzzer can drive them without a socket. A request or answer is a list of
// "key=value" lines ended by an empty line; keys travel as 64 hexadecimal digits.

#include <string>
#include <string_view>

#include "util/error.hpp"
#include "wgctl/device.hpp"

namespace quorvel::wgctl::uapi {

// "get=1\n\n".
std::string formatGetRequest();

// The "set=1" request for `config`, ending with its empty line. Items are sent in the order wg
// sends them, so that an engine that applies them one by one ends in the same state.
std::string formatSetRequest(const DeviceConfig& config);

// The position just past the empty line that ends the first answer in `received`, or npos while
// the answer is still incomplete. `scanned` is how much of `received` an earlier call already
// looked at without finding the end, so that an answer read in pieces is searched once.
size_t answerEnd(std::string_view received, size_t scanned = 0);

// Reads the answer to a get request, up to and including its empty line. An answer with a
// nonzero errno fails with that errno's text; a malformed one names the key at fault (never a
// value, which may be a key). Keys this client does not know are skipped, as the protocol may
// grow. The answer holds no public key: it is derived from the private key.
Result<Device> parseGetAnswer(std::string_view answer);

// Reads the answer to a set request: "errno=0" succeeds, another errno fails with its text.
Status parseSetAnswer(std::string_view answer);

}  // namespace quorvel::wgctl::uapi
