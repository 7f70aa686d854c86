#pragma once
// What the application's stages learn about a request (its session store, the API token it
// carries) and what a handler leaves for the audit line, kept in the exchange's locals.

#include <optional>
#include <string>

#include "admin/http_names.hpp"

namespace quorvel::admin {

class SessionStore;

struct RequestLocals {
  SessionStore* sessions = nullptr;  // set by the session stage
  // The name of the API token the request carries, set by the token stage when it is valid.
  std::optional<std::string> tokenName;
  // What the audit line names as the object of the change, when the handler knows it better than
  // the path does.
  std::string auditTarget;
};

// The exchange's values, made empty on first use.
RequestLocals& locals(Exchange& exchange);
// The exchange's values; empty ones when no stage has set any.
const RequestLocals& locals(const Exchange& exchange);

}  // namespace quorvel::admin
