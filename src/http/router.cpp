/*
 * Registers routes as lists of typed segments and picks one for each request. Patterns and request
 * paths go through the same splitter, then find tries each route in turn and keeps the best-ranked
 * match for the method. workQueueFor and route both rely on find, so the queue chosen for a
 * request belongs to the route whose handler runs. Lookups leave the table unchanged, while add,
 * runOn and decorateWith modify it without a lock.
 */
#include "http/router.hpp"

#include <algorithm>
#include <array>

#include "http/json_answer.hpp"

namespace quorvel::http {
namespace {

// One leading slash is dropped and empty segments are kept: "/a/b" gives "a" and "b", "/a/" gives
// "a" and "", and "/" gives a single "". A trailing slash therefore makes a different path. The
// views point into the given path, which must outlive them.
std::vector<std::string_view> splitSegments(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string_view> segments;
  for (;;) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// The order in which "Allow" lists the methods after OPTIONS.
constexpr std::array allowOrder = {http::verb::delete_, http::verb::get,  http::verb::head,
                                   http::verb::patch,   http::verb::post, http::verb::put};

}  // namespace

void Router::add(http::verb method, std::string_view pattern, Handler handler) {
  add(method, pattern, std::move(handler), defaultQueue_);
}

void Router::add(http::verb method, std::string_view pattern, Handler handler, WorkQueue* queue) {
  // The wrapping happens once, at registration, so a decorator set later does not reach routes
  // added before it.
  if (decorator_) handler = decorator_(method, pattern, std::move(handler));
  Route route{method, {}, std::string(pattern), std::move(handler), queue};
  for (std::string_view segment : splitSegments(pattern)) {
    if (segment == "*") {
      route.segments.push_back({SegmentKind::catchAll, {}});
    } else if (segment.starts_with(':')) {
      route.segments.push_back({SegmentKind::parameter, std::string(segment.substr(1))});
    } else {
      route.segments.push_back({SegmentKind::literal, std::string(segment)});
    }
  }
  routes_.push_back(std::move(route));
}

std::vector<Router::Entry> Router::table() const {
  std::vector<Entry> entries;
  entries.reserve(routes_.size());
  for (const Route& route : routes_) entries.push_back({route.method, route.pattern});
  return entries;
}

// After a failed match, params and rank hold leftovers from the segments tried so far, so callers
// read them only on true. The views in params point into the route's segment text and the
// request's path.
bool Router::matches(const Route& route, const std::vector<std::string_view>& pathSegments,
                     std::vector<std::pair<std::string_view, std::string_view>>& params,
                     Rank& rank) {
  params.clear();
  rank.clear();
  size_t i = 0;
  for (const Segment& segment : route.segments) {
    rank.push_back(segment.kind);
    if (segment.kind == SegmentKind::catchAll) return true;
    if (i >= pathSegments.size()) return false;
    if (segment.kind == SegmentKind::literal && segment.text != pathSegments[i]) return false;
    if (segment.kind == SegmentKind::parameter) params.emplace_back(segment.text, pathSegments[i]);
    ++i;
  }
  // Path segments left over mean the path is longer than the pattern.
  return i == pathSegments.size();
}

const Router::Route* Router::find(
    const Request& request, std::vector<std::pair<std::string_view, std::string_view>>& bestParams,
    std::vector<http::verb>* accepted) const {
  const auto pathSegments = splitSegments(request.path);
  const Route* best = nullptr;
  Rank bestRank;
  std::vector<std::pair<std::string_view, std::string_view>> params;
  Rank rank;
  for (const Route& route : routes_) {
    if (!matches(route, pathSegments, params, rank)) continue;
    // Recorded before the method is compared, so that route can list what the path accepts when no
    // method fits.
    if (accepted) accepted->push_back(route.method);
    if (route.method != request.method) continue;
    // Ranks compare segment by segment in enum order, literal lowest. For "/a/b", "/a/:x" ranks
    // (literal, parameter) and beats "/:y/b" with (parameter, literal), since the first difference
    // decides. On equal ranks the route added first stays.
    if (best == nullptr || rank < bestRank) {
      best = &route;
      bestRank = rank;
      bestParams = params;
    }
  }
  return best;
}

WorkQueue* Router::workQueueFor(const Request& request) const {
  std::vector<std::pair<std::string_view, std::string_view>> params;
  const Route* route = find(request, params, nullptr);
  return route ? route->queue : nullptr;
}

void Router::route(Exchange& exchange) const {
  const Request& request = exchange.request;
  std::vector<std::pair<std::string_view, std::string_view>> params;
  std::vector<http::verb> accepted;
  if (const Route* best = find(request, params, &accepted)) {
    exchange.params = std::move(params);
    best->handler(exchange);
    return;
  }

  if (accepted.empty()) {
    answerDefaultError(exchange, http::status::not_found);
    return;
  }
  // With GET and POST routes on the path, this becomes "OPTIONS, GET, POST". Walking allowOrder
  // fixes the order and names a method once even if several matching routes share it.
  std::string allow = "OPTIONS";
  for (http::verb method : allowOrder) {
    if (std::find(accepted.begin(), accepted.end(), method) != accepted.end()) {
      allow += ", ";
      auto name = http::to_string(method);
      allow.append(name.data(), name.size());
    }
  }
  exchange.response.headers.set(http::field::allow, allow);
  if (request.method == http::verb::options) {
    exchange.response.status = http::status::no_content;
    return;
  }
  answerDefaultError(exchange, http::status::method_not_allowed);
}

}  // namespace quorvel::http
