#pragma once
// What the ACME client reads from the certificate authority's answers, as pure functions over the
// bytes received. Every member is the authority's to get wrong: one that is missing, or of
// another JSON type than RFC 8555 gives it, reads as empty or as an error, never as an exception.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quorvel::acme {

// An error answer (an RFC 7807 problem document, or anything else) in one line for the log.
std::string DescribeProblem(int status, std::string_view body);
// The problem's "type", empty when the body is no problem document.
std::string ProblemType(std::string_view body);

// The URL the directory gives for `resource` (newNonce, newAccount, newOrder).
Result<std::string> ReadDirectoryUrl(std::string_view directory, std::string_view resource);

// "status" of an order or authorization object; an error when the body is no JSON object.
Result<std::string> ReadStatus(std::string_view body);

struct AuthorizationAnswer {
  std::string status;
  std::string name;  // the identifier's value
  // The tls-alpn-01 challenge, empty when none is offered.
  std::string challengeToken;
  std::string challengeUrl;
  // The error of a challenge that was tried and failed, as JSON text.
  std::string challengeError;
};
Result<AuthorizationAnswer> ReadAuthorization(std::string_view body);

struct OrderAnswer {
  std::string status;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
  std::string error;  // the order's error object as JSON text, empty when it has none
};
Result<OrderAnswer> ReadOrder(std::string_view body);

// A header value that may go into a signed request (a nonce, a URL): visible ASCII only, empty
// otherwise, since anything else could not be written as JSON text.
std::string HeaderToken(std::string_view value);

// The pause a Retry-After of whole seconds asks for, held between `fallback` and 10 s; the
// fallback when the value is missing or not a small number.
std::chrono::milliseconds RetryAfter(std::string_view value, std::chrono::milliseconds fallback);

}  // namespace quorvel::acme
