/*
 * Turns a failed operation into a JSON error answer with its status.
 */
#include "admin/api_failure.hpp"

#include "http/json_answer.hpp"

namespace quorvel::admin {

void answerApiFailure(Exchange& exchange, const ApiFailure& failure) {
  answerError(exchange, failure.status, failure.text);
}

}  // namespace quorvel::admin
