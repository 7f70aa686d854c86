#include "web/api_failure.hpp"

#include "web/json_answer.hpp"

namespace quorvel::web {

void answerApiFailure(Exchange& exchange, const ApiFailure& failure) {
  answerError(exchange, failure.status, failure.text);
}

}  // namespace quorvel::web
