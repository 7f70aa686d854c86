#include "acme/client.hpp"

#include <thread>

#include "util/base64url.hpp"
#include "acme/jws.hpp"
#include "util/log.hpp"

namespace quorvel::acme {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";

// An error answer's problem document (RFC 7807) in one line.
std::string problemText(const util::HttpResponse& response) {
  auto problem = nlohmann::json::parse(response.body, nullptr, false);
  if (problem.is_object()) {
    return fmt::format("{} {}: {}", response.status, problem.value("type", "unknown problem"),
                       problem.value("detail", ""));
  }
  return fmt::format("{} {}", response.status, response.body.substr(0, 200));
}

std::string problemType(const util::HttpResponse& response) {
  auto problem = nlohmann::json::parse(response.body, nullptr, false);
  return problem.is_object() ? problem.value("type", "") : "";
}

std::string text(const nlohmann::json& object, const char* member) {
  auto found = object.find(member);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Retry-After in seconds when the authority gives it, within reason; the default otherwise.
std::chrono::milliseconds retryAfter(const util::HttpResponse& response,
                                     std::chrono::milliseconds fallback) {
  std::string value = response.header("Retry-After");
  if (value.empty() || value.size() > 4 || value.find_first_not_of("0123456789") != std::string::npos)
    return fallback;
  return std::clamp(std::chrono::milliseconds(std::stoi(value) * 1000), fallback,
                    std::chrono::milliseconds(10'000));
}

}  // namespace

AcmeClient::AcmeClient(std::string directoryUrl, std::shared_ptr<EVP_PKEY> accountKey,
                       ClientLimits limits)
    : directoryUrl_(std::move(directoryUrl)), accountKey_(std::move(accountKey)), limits_(limits) {}

Result<util::HttpResponse> AcmeClient::fetch(util::HttpRequest request) {
  auto response = util::HttpFetch(request, limits_.requestTimeout);
  if (!response) return fail("acme: {}", response.error());
  if (std::string nonce = response->header("Replay-Nonce"); !nonce.empty()) nonce_ = nonce;
  return response;
}

Result<std::string> AcmeClient::directoryUrlFor(const char* resource) {
  if (!directory_.is_object()) {
    util::HttpRequest request;
    request.url = directoryUrl_;
    auto response = fetch(request);
    if (!response) return fail(response.error());
    if (response->status != 200)
      return fail("acme: directory {}: {}", directoryUrl_, problemText(*response));
    auto directory = nlohmann::json::parse(response->body, nullptr, false);
    if (!directory.is_object()) return fail("acme: directory {} is not a JSON object", directoryUrl_);
    directory_ = std::move(directory);
  }
  std::string url = text(directory_, resource);
  if (url.empty()) return fail("acme: the directory names no {}", resource);
  return url;
}

Result<std::string> AcmeClient::freshNonce() {
  if (!nonce_.empty()) return std::exchange(nonce_, {});
  auto url = directoryUrlFor("newNonce");
  if (!url) return fail(url.error());
  util::HttpRequest request;
  request.method = http::verb::head;
  request.url = *url;
  auto response = fetch(request);
  if (!response) return fail(response.error());
  if (nonce_.empty()) return fail("acme: {} gave no Replay-Nonce", *url);
  return std::exchange(nonce_, {});
}

Result<util::HttpResponse> AcmeClient::post(const std::string& url, std::string_view payload) {
  for (int attempt = 0;; ++attempt) {
    auto nonce = freshNonce();
    if (!nonce) return fail(nonce.error());
    nlohmann::json header{{"alg", "ES256"}, {"nonce", *nonce}, {"url", url}};
    // Only the account's creation names the key itself; every later request names the account.
    if (accountUrl_.empty()) {
      header["jwk"] = jwk_;
    } else {
      header["kid"] = accountUrl_;
    }
    auto body = signJws(accountKey_.get(), header, payload);
    if (!body) return fail(body.error());

    util::HttpRequest request;
    request.method = http::verb::post;
    request.url = url;
    request.headers = {{"Content-Type", "application/jose+json"}};
    request.body = std::move(*body);
    auto response = fetch(std::move(request));
    if (!response) return fail(response.error());
    if (response->status < 400) return response;
    if (problemType(*response) == kBadNonce && attempt < limits_.nonceRetries) {
      log::debug("acme: nonce refused by {}; retrying", url);
      continue;
    }
    return fail("acme: {}: {}", url, problemText(*response));
  }
}

Result<nlohmann::json> AcmeClient::postForJson(const std::string& url, std::string_view payload) {
  auto response = post(url, payload);
  if (!response) return fail(response.error());
  auto json = nlohmann::json::parse(response->body, nullptr, false);
  if (!json.is_object()) return fail("acme: {} did not answer with a JSON object", url);
  return json;
}

Status AcmeClient::ensureAccount() {
  if (!accountUrl_.empty()) return {};
  if (jwk_.is_null()) {
    auto members = ecPublicJwk(accountKey_.get());
    if (!members) return fail(members.error());
    thumbprint_ = jwkThumbprint(*members);
    jwk_ = *members;
  }
  auto url = directoryUrlFor("newAccount");
  if (!url) return fail(url.error());
  auto response = post(*url, R"({"termsOfServiceAgreed":true})");
  if (!response) return fail(response.error());
  std::string location = response->header("Location");
  if (location.empty()) return fail("acme: the new account has no Location");
  accountUrl_ = location;
  return {};
}

Result<nlohmann::json> AcmeClient::pollUntilSettled(const std::string& url, std::string_view what) {
  auto deadline = Clock::now() + limits_.pollLimit;
  for (;;) {
    auto response = post(url, "");
    if (!response) return fail(response.error());
    auto object = nlohmann::json::parse(response->body, nullptr, false);
    if (!object.is_object()) return fail("acme: {} {} is not a JSON object", what, url);
    std::string status = text(object, "status");
    if (status != "pending" && status != "processing") return object;
    if (Clock::now() >= deadline) return fail("acme: {} {} still {}; gave up", what, url, status);
    std::this_thread::sleep_for(retryAfter(*response, limits_.pollInterval));
  }
}

Status AcmeClient::authorize(const std::string& authorizationUrl, ChallengeResponder& responder) {
  auto authorization = postForJson(authorizationUrl, "");
  if (!authorization) return fail(authorization.error());
  if (text(*authorization, "status") == "valid") return {};
  std::string name = text(authorization->value("identifier", nlohmann::json::object()), "value");

  nlohmann::json challenge;
  for (const auto& offered : authorization->value("challenges", nlohmann::json::array()))
    if (offered.is_object() && text(offered, "type") == "tls-alpn-01") challenge = offered;
  std::string token = challenge.is_object() ? text(challenge, "token") : "";
  std::string challengeUrl = challenge.is_object() ? text(challenge, "url") : "";
  if (name.empty() || token.empty() || challengeUrl.empty())
    return fail("acme: authorization {} offers no tls-alpn-01 challenge", authorizationUrl);

  if (auto status = responder.Present(name, token + "." + thumbprint_); !status)
    return fail(status.error());
  struct Withdraw {
    ChallengeResponder& responder;
    std::string name;
    ~Withdraw() { responder.CleanUp(name); }
  } withdraw{responder, name};

  if (auto accepted = post(challengeUrl, "{}"); !accepted) return fail(accepted.error());
  auto settled = pollUntilSettled(authorizationUrl, "authorization");
  if (!settled) return fail(settled.error());
  if (text(*settled, "status") == "valid") return {};
  std::string cause;
  for (const auto& tried : settled->value("challenges", nlohmann::json::array()))
    if (tried.is_object() && tried.contains("error")) cause = tried["error"].dump();
  return fail("acme: authorization for {} is {}: {}", name, text(*settled, "status"), cause);
}

Result<std::string> AcmeClient::ObtainCertificate(std::string_view name, std::string_view csr,
                                                  ChallengeResponder& responder) {
  if (auto status = ensureAccount(); !status) return fail(status.error());
  auto newOrder = directoryUrlFor("newOrder");
  if (!newOrder) return fail(newOrder.error());
  nlohmann::json request{{"identifiers", {{{"type", "dns"}, {"value", name}}}}};
  auto response = post(*newOrder, request.dump());
  if (!response) return fail(response.error());
  std::string orderUrl = response->header("Location");
  auto order = nlohmann::json::parse(response->body, nullptr, false);
  if (orderUrl.empty() || !order.is_object()) return fail("acme: the new order is malformed");

  for (const auto& authorization : order.value("authorizations", nlohmann::json::array())) {
    if (!authorization.is_string()) return fail("acme: the order names a malformed authorization");
    if (auto status = authorize(authorization.get<std::string>(), responder); !status)
      return fail(status.error());
  }

  auto ready = pollUntilSettled(orderUrl, "order");
  if (!ready) return fail(ready.error());
  if (text(*ready, "status") == "ready") {
    nlohmann::json finalize{{"csr", util::base64UrlEncode(csr)}};
    if (auto finalized = post(text(*ready, "finalize"), finalize.dump()); !finalized)
      return fail(finalized.error());
    ready = pollUntilSettled(orderUrl, "order");
    if (!ready) return fail(ready.error());
  }
  std::string certificateUrl = text(*ready, "certificate");
  if (text(*ready, "status") != "valid" || certificateUrl.empty())
    return fail("acme: order {} ended {}: {}", orderUrl, text(*ready, "status"),
                ready->value("error", nlohmann::json()).dump());

  auto chain = post(certificateUrl, "");
  if (!chain) return fail(chain.error());
  return std::move(chain->body);
}

}  // namespace quorvel::acme
