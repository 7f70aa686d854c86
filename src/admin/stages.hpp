#pragma once
// The application's own stages around its routes: refusal of cross-site requests and the session
// store.

#include "admin/auth/session.hpp"
#include "admin/http_names.hpp"

namespace quorvel::admin {

// A state-changing request that a page of another site sent (isCrossSiteRequest) is answered 403
// with {"error": "Cross-site request refused"} and goes no further; a request with an API token
// is exempt.
Handler crossSiteRefusal(Handler next);

// Makes the session store available to the handlers.
Handler sessionStage(Handler next, SessionStore& store);

}  // namespace quorvel::admin
