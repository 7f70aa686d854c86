/*
 * Turns an ACME server's reply bytes into strings, small structs and a pause length. The body
 * readers parse first and then pick members out with text() and member(), which tolerate a value
 * that is no object. A body that is no object fails the readers that return a Result, while most
 * absent members just stay empty for the caller to judge. No state is kept between calls.
 */
#include "acme/answers.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorvel::acme {
namespace {

using Json = nlohmann::json;

// Never throws: a body that is not JSON gives a discarded value, which is no object.
Json parse(std::string_view body) { return Json::parse(body, nullptr, false); }

// A missing member, one that is no string and an empty string all come back empty, so callers
// cannot tell them apart.
std::string text(const Json& object, const char* member) {
  if (!object.is_object()) return {};
  auto found = object.find(member);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The pointer refers into `object` and must not outlive it. A member set to JSON null counts as
// present.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// Strings the parser accepted are valid UTF-8, so dumping them cannot throw.
std::string jsonText(const Json* value) { return value ? value->dump() : std::string(); }

}  // namespace

std::string DescribeProblem(int status, std::string_view body) {
  Json problem = parse(body);
  if (!problem.is_object()) return fmt::format("{} {}", status, body.substr(0, 200));
  std::string type = text(problem, "type");
  return fmt::format("{} {}: {}", status, type.empty() ? "unknown problem" : type,
                     text(problem, "detail"));
}

std::string ProblemType(std::string_view body) { return text(parse(body), "type"); }

Result<std::string> ReadDirectoryUrl(std::string_view directory, std::string_view resource) {
  Json object = parse(directory);
  if (!object.is_object()) return fail("it is not a JSON object");
  std::string url = text(object, std::string(resource).c_str());
  if (url.empty()) return fail("it names no {}", resource);
  return url;
}

Result<std::string> ReadStatus(std::string_view body) {
  Json object = parse(body);
  if (!object.is_object()) return fail("acme: the answer is not a JSON object");
  return text(object, "status");
}

Result<AuthorizationAnswer> ReadAuthorization(std::string_view body) {
  Json object = parse(body);
  if (!object.is_object()) return fail("acme: the authorization is not a JSON object");
  AuthorizationAnswer answer;
  answer.status = text(object, "status");
  if (const Json* identifier = member(object, "identifier")) answer.name = text(*identifier, "value");
  const Json* challenges = member(object, "challenges");
  if (!challenges || !challenges->is_array()) return answer;
  for (const Json& challenge : *challenges) {
    if (!challenge.is_object()) continue;
    // Read before the type filter, so an error of another challenge type is kept too; the last one
    // found wins.
    if (const Json* error = member(challenge, "error")) answer.challengeError = jsonText(error);
    if (text(challenge, "type") != "tls-alpn-01") continue;
    answer.challengeToken = text(challenge, "token");
    answer.challengeUrl = text(challenge, "url");
  }
  return answer;
}

Result<OrderAnswer> ReadOrder(std::string_view body) {
  Json object = parse(body);
  if (!object.is_object()) return fail("acme: the order is not a JSON object");
  OrderAnswer answer;
  answer.status = text(object, "status");
  answer.finalize = text(object, "finalize");
  answer.certificate = text(object, "certificate");
  answer.error = jsonText(member(object, "error"));
  if (const Json* authorizations = member(object, "authorizations")) {
    // Stricter than the challenges above: one entry that is no string fails the whole order, while
    // an absent member leaves the list empty.
    if (!authorizations->is_array()) return fail("acme: the order's authorizations are not a list");
    for (const Json& url : *authorizations) {
      if (!url.is_string()) return fail("acme: the order names a malformed authorization");
      answer.authorizations.push_back(url.get<std::string>());
    }
  }
  return answer;
}

std::string HeaderToken(std::string_view value) {
  bool visible = std::all_of(value.begin(), value.end(),
                             [](unsigned char c) { return c > 0x20 && c < 0x7f; });
  return visible ? std::string(value) : std::string();
}

std::chrono::milliseconds RetryAfter(std::string_view value, std::chrono::milliseconds fallback) {
  // At most four digits pass, so the largest value, 9999 s, becomes 9,999,000 ms and fits an int.
  if (value.empty() || value.size() > 4 || value.find_first_not_of("0123456789") != std::string_view::npos)
    return fallback;
  int seconds = 0;
  for (char digit : value) seconds = seconds * 10 + (digit - '0');
  // With a fallback of 5 s, "3" gives 5 s, "7" gives 7 s and "120" gives 10 s. The inner max keeps
  // the upper bound from falling below the lower one, as std::clamp requires: a fallback of 15 s
  // yields 15 s for any value.
  return std::clamp(std::chrono::milliseconds(seconds * 1000), fallback,
                    std::max(fallback, std::chrono::milliseconds(10'000)));
}

}  // namespace quorvel::acme
