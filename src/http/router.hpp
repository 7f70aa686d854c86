#pragma once
// The route table. A literal path segment beats a parameter (":name"), which beats the catch-all
// ("*", last segment only, takes the rest of the path). A path that some route matches, but not
// for the request's method, is answered 405 (204 to OPTIONS) with "Allow" naming OPTIONS and the
// methods the path accepts.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"

namespace quorvel::http {

class WorkQueue;

class Router {
 public:
  // A route runs on `queue` when one is given, else on the queue set by the last runOn (none at
  // first: on the thread that routes).
  void add(http::verb method, std::string_view pattern, Handler handler);
  void add(http::verb method, std::string_view pattern, Handler handler, WorkQueue* queue);
  // The queue for the routes added from now on.
  void runOn(WorkQueue* queue) { defaultQueue_ = queue; }
  // Wraps the handler of every route added from now on (auditing, for one).
  using Decorator = std::function<Handler(http::verb method, std::string_view pattern, Handler)>;
  void decorateWith(Decorator decorator) { decorator_ = std::move(decorator); }

  struct Entry {
    http::verb method;
    std::string pattern;
  };
  // Every route as registered, in order.
  std::vector<Entry> table() const;

  // The work queue of the route that takes the request; nothing for routes that run where they
  // are routed, and for requests that no route takes.
  WorkQueue* workQueueFor(const Request& request) const;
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
    std::string pattern;
    Handler handler;
    WorkQueue* queue = nullptr;
  };
  using Rank = std::vector<SegmentKind>;

  // Whether the route takes the path; on success fills params and the rank of the match.
  static bool matches(const Route& route, const std::vector<std::string_view>& pathSegments,
                      std::vector<std::pair<std::string_view, std::string_view>>& params,
                      Rank& rank);

  // The route that takes the request, or nothing; `accepted` (when given) receives the methods of
  // every route whose pattern takes the path.
  const Route* find(const Request& request,
                    std::vector<std::pair<std::string_view, std::string_view>>& params,
                    std::vector<http::verb>* accepted) const;

  std::vector<Route> routes_;
  WorkQueue* defaultQueue_ = nullptr;
  Decorator decorator_;
};

}  // namespace quorvel::http
