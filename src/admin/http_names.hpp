#pragma once
// The application is written in the HTTP library's terms throughout (Exchange, Handler, the JSON
// answers), so they are names of the application's namespace too.

#include "http/exchange.hpp"

namespace quorvel::admin {

using namespace quorvel::http;

}  // namespace quorvel::admin
