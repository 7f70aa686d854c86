#pragma once
// The route table. A literal path segment beats a parameter (":name"), which beats the catch-all
// ("*", last segment only, takes the rest of the path). A path that some route matches, but not
// for the request's method, is answered 405 (204 to OPTIONS) with "Allow" naming OPTIONS and the
// methods the path accepts.

#include <string>
#include <string_view>
#include <vector>

#include "web/exchange.hpp"

namespace quorvel::web {

class Router {
 public:
  void add(http::verb method, std::string_view pattern, Handler handler);
  // Finds the route, fills the exchange's path parameters and runs the handler, or answers
  // 405/204 itself.
  void route(Exchange& exchange) const;

 private:
  enum class SegmentKind { literal, parameter, catchAll };
  struct Segment {
    SegmentKind kind;
    std::string text;  // literal text, or the parameter's name
  };
  struct Route {
    http::verb method;
    std::vector<Segment> segments;
    Handler handler;
  };
  using Rank = std::vector<SegmentKind>;

  // Whether the route takes the path; on success fills params and the rank of the match.
  static bool matches(const Route& route, const std::vector<std::string_view>& pathSegments,
                      std::vector<std::pair<std::string_view, std::string_view>>& params,
                      Rank& rank);

  std::vector<Route> routes_;
};

}  // namespace quorvel::web
