/*
 * Keeps a RequestLocals in the exchange's std::any; the const overload cannot create one, so it
 * returns a shared empty object instead.
 */
#include "admin/request_locals.hpp"

namespace quorvel::admin {

RequestLocals& locals(Exchange& exchange) {
  if (auto* found = std::any_cast<RequestLocals>(&exchange.locals)) return *found;
  return exchange.locals.emplace<RequestLocals>();
}

const RequestLocals& locals(const Exchange& exchange) {
  static const RequestLocals none;
  const auto* found = std::any_cast<RequestLocals>(&exchange.locals);
  return found ? *found : none;
}

}  // namespace quorvel::admin
