#pragma once
// Decoding of the small JSON request objects of the API ({"password": ...}, {"name": ...}).

#include <string>
#include <string_view>

#include "http/exchange.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace quorvel::http {

// The string member `name` of the request's JSON object body. An empty body, an absent member
// and null read as "". Fails for a body that is not JSON of an object, a member of another type,
// or a body sent with a content type other than application/json. Member names match without
// regard to letter case.
Result<std::string> decodeStringMember(const Request& request, std::string_view name);

// The request's JSON object body with its members as sent; an empty body is an empty object.
// Fails like decodeStringMember for a body that is not a flat JSON object.
Result<util::json::Value> decodeObject(const Request& request);

}  // namespace quorvel::http
