/*
 * Runs the ACME exchange as a chain of blocking requests: account, new order, authorizations,
 * finalization, download. Signed requests go through post, which takes a nonce from freshNonce,
 * signs with the account key and sends through fetch, which in turn stores the nonce the answer
 * carries. The directory, account URL, thumbprint and nonce are kept between calls without a lock,
 * so one client serves one call at a time. ensureAccount has to succeed before authorize, which
 * needs the thumbprint it computes.
 */
#include "acme/client.hpp"

#include <thread>

#include "acme/answers.hpp"
#include "acme/jws.hpp"
#include "util/base64url.hpp"
#include "util/log.hpp"

namespace quorvel::acme {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";

}  // namespace

AcmeClient::AcmeClient(std::string directoryUrl, std::shared_ptr<EVP_PKEY> accountKey,
                       ClientLimits limits)
    : directoryUrl_(std::move(directoryUrl)), accountKey_(std::move(accountKey)), limits_(limits) {}

// The status is not judged here: a 4xx or 5xx answer is returned as a response, and callers must
// check it. The nonce is taken from refusals too, which is what lets post retry after badNonce.
Result<util::HttpResponse> AcmeClient::fetch(util::HttpRequest request) {
  auto response = util::HttpFetch(request, limits_.requestTimeout);
  if (!response) return fail("acme: {}", response.error());
  if (std::string nonce = HeaderToken(response->header("Replay-Nonce")); !nonce.empty()) nonce_ = nonce;
  return response;
}

Result<std::string> AcmeClient::directoryUrlFor(const char* resource) {
  if (directory_.empty()) {
    util::HttpRequest request;
    request.url = directoryUrl_;
    auto response = fetch(request);
    if (!response) return fail(response.error());
    if (response->status != 200)
      return fail("acme: directory {}: {}", directoryUrl_, DescribeProblem(response->status, response->body));
    directory_ = std::move(response->body);
  }
  auto url = ReadDirectoryUrl(directory_, resource);
  if (!url) {
    directory_.clear();  // fetched again next time
    return fail("acme: directory {}: {}", directoryUrl_, url.error());
  }
  return url;
}

// Moves the stored nonce out, leaving nonce_ empty, because a server accepts a nonce once. Without
// one in store, a HEAD to newNonce makes fetch fill nonce_.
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
  // Each round signs anew, since the nonce is part of the signed header. With nonceRetries at 10,
  // attempts 0 to 9 may be repeated and attempt 10 is the last, so at most 11 requests go out to
  // url.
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
    if (ProblemType(response->body) == kBadNonce && attempt < limits_.nonceRetries) {
      log::debug("acme: nonce refused by {}; retrying", url);
      continue;
    }
    return fail("acme: {}: {}", url, DescribeProblem(response->status, response->body));
  }
}

// An empty accountUrl_ means not registered yet, and it also makes post send jwk_, so jwk_ must be
// filled before the request. An ACME server answers a key it already knows with the existing
// account, so registering again after a restart yields the same one.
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
  std::string location = HeaderToken(response->header("Location"));
  if (location.empty()) return fail("acme: the new account has no usable Location");
  accountUrl_ = location;
  return {};
}

// Returns once the status is neither pending nor processing, which includes invalid, so the caller
// must still judge it. The deadline is tested after a response: there is at least one request, and
// a sleep that overruns the limit is followed by one last look.
Result<std::string> AcmeClient::pollUntilSettled(const std::string& url, std::string_view what) {
  auto deadline = Clock::now() + limits_.pollLimit;
  for (;;) {
    auto response = post(url, "");
    if (!response) return fail(response.error());
    auto status = ReadStatus(response->body);
    if (!status) return fail("acme: {} {} is not a JSON object", what, url);
    if (*status != "pending" && *status != "processing") return std::move(response->body);
    if (Clock::now() >= deadline) return fail("acme: {} {} still {}; gave up", what, url, *status);
    std::this_thread::sleep_for(RetryAfter(response->header("Retry-After"), limits_.pollInterval));
  }
}

Status AcmeClient::authorize(const std::string& authorizationUrl, ChallengeResponder& responder) {
  auto response = post(authorizationUrl, "");
  if (!response) return fail(response.error());
  auto authorization = ReadAuthorization(response->body);
  if (!authorization) return fail(authorization.error());
  if (authorization->status == "valid") return {};
  const std::string& name = authorization->name;
  if (name.empty() || authorization->challengeToken.empty() || authorization->challengeUrl.empty())
    return fail("acme: authorization {} offers no tls-alpn-01 challenge", authorizationUrl);

  if (auto status = responder.Present(name, authorization->challengeToken + "." + thumbprint_); !status)
    return fail(status.error());
  // Withdraws the answer on each return below, failed ones included. It is set up after Present
  // has succeeded, so a refused Present gets no CleanUp.
  struct Withdraw {
    ChallengeResponder& responder;
    std::string name;
    ~Withdraw() { responder.CleanUp(name); }
  } withdraw{responder, name};

  // The empty object tells the server to start validating, so the answer must be in place by now;
  // an empty payload would merely read the challenge.
  if (auto accepted = post(authorization->challengeUrl, "{}"); !accepted) return fail(accepted.error());
  auto settledBody = pollUntilSettled(authorizationUrl, "authorization");
  if (!settledBody) return fail(settledBody.error());
  auto settled = ReadAuthorization(*settledBody);
  if (!settled) return fail(settled.error());
  if (settled->status == "valid") return {};
  return fail("acme: authorization for {} is {}: {}", name, settled->status, settled->challengeError);
}

Result<std::string> AcmeClient::ObtainCertificate(std::string_view name, std::string_view csr,
                                                  ChallengeResponder& responder) {
  if (auto status = ensureAccount(); !status) return fail(status.error());
  auto newOrder = directoryUrlFor("newOrder");
  if (!newOrder) return fail(newOrder.error());
  // The extra braces make identifiers an array of one object, as in
  // {"identifiers":[{"type":"dns","value":"a.example"}]}.
  nlohmann::json request{{"identifiers", {{{"type", "dns"}, {"value", name}}}}};
  auto response = post(*newOrder, request.dump());
  if (!response) return fail(response.error());
  std::string orderUrl = HeaderToken(response->header("Location"));
  auto order = ReadOrder(response->body);
  if (orderUrl.empty() || !order) return fail("acme: the new order is malformed");

  for (const auto& authorization : order->authorizations)
    if (auto status = authorize(authorization, responder); !status) return fail(status.error());

  auto settled = pollUntilSettled(orderUrl, "order");
  if (!settled) return fail(settled.error());
  auto ready = ReadOrder(*settled);
  if (!ready) return fail(ready.error());
  // An order that is already valid skips finalization and goes straight to the download; an
  // invalid one falls through to the error below.
  if (ready->status == "ready") {
    nlohmann::json finalize{{"csr", util::base64UrlEncode(csr)}};
    if (auto finalized = post(ready->finalize, finalize.dump()); !finalized)
      return fail(finalized.error());
    settled = pollUntilSettled(orderUrl, "order");
    if (!settled) return fail(settled.error());
    ready = ReadOrder(*settled);
    if (!ready) return fail(ready.error());
  }
  if (ready->status != "valid" || ready->certificate.empty())
    return fail("acme: order {} ended {}: {}", orderUrl, ready->status,
                ready->error.empty() ? "null" : ready->error);

  auto chain = post(ready->certificate, "");
  if (!chain) return fail(chain.error());
  return std::move(chain->body);
}

}  // namespace quorvel::acme
