#include "admin/stages.hpp"

#include "admin/auth/bearer_auth.hpp"
#include "admin/request_locals.hpp"
#include "http/cross_site.hpp"
#include "http/json_answer.hpp"

namespace quorvel::admin {

Handler crossSiteRefusal(Handler next) {
  return [next = std::move(next)](Exchange& exchange) {
    // A page of another site cannot make a browser send a token, only cookies.
    if (!bearerToken(exchange.request) && isCrossSiteRequest(exchange.request))
      return answerError(exchange, http::status::forbidden, "Cross-site request refused");
    next(exchange);
  };
}

Handler sessionStage(Handler next, SessionStore& store) {
  return [next = std::move(next), &store](Exchange& exchange) {
    locals(exchange).sessions = &store;
    next(exchange);
  };
}

}  // namespace quorvel::admin
