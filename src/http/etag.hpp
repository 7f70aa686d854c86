#pragma once
// Conditional answers for the polled API routes: a tag of the answer's body, and 304 without a
// body when the browser already has that body.

#include "http/exchange.hpp"

namespace quorvel::http {

// Tags the answer's body (a weak ETag) and asks the browser to check back every time
// (Cache-Control: no-cache), so that a browser repeats the tag in If-None-Match by itself. When the
// request names the tag already, the answer becomes 304 without a body. Only for 200 answers.
void answerConditionally(Exchange& exchange);

}  // namespace quorvel::http
