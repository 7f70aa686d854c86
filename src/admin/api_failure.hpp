#pragma once
// A refusal or failure of an API operation with the status it is answered with.

#include <expected>
#include <string>

#include "admin/http_names.hpp"

namespace quorvel::admin {

struct ApiFailure {
  http::status status = http::status::internal_server_error;
  std::string text;
};

template <class T>
using ApiResult = std::expected<T, ApiFailure>;

inline std::unexpected<ApiFailure> refuse(http::status status, std::string text) {
  return std::unexpected(ApiFailure{status, std::move(text)});
}

// {"error": text} with the failure's status.
void answerApiFailure(Exchange& exchange, const ApiFailure& failure);

}  // namespace quorvel::admin
