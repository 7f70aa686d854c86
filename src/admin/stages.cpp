#include "web/stages.hpp"

#include "web/bearer_auth.hpp"
#include "web/cross_site.hpp"
#include "web/json_answer.hpp"
#include "web/request_locals.hpp"

namespace quorvel::web {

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

}  // namespace quorvel::web
