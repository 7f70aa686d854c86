/*
 * Decides when the next certificate order may start, from the recent order starts and a pause that
 * grows with failures in a row. Starts and ends are recorded separately: a start uses up a place
 * in the hourly window whatever its result, while the end only sets or clears the pause. Serialize
 * and Parse carry this state across restarts, and Parse restores the order and limits that the
 * other methods count on.
 */
#include "acme/order_budget.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace quorvel::acme {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;
constexpr std::chrono::hours kWindow{1};

int64_t toSeconds(OrderBudget::Clock::time_point time) {
  return duration_cast<seconds>(time.time_since_epoch()).count();
}

// Seconds since the epoch as written by Serialize; nothing else (other types, absurd values).
bool readTime(const nlohmann::json& value, OrderBudget::Clock::time_point& time) {
  if (!value.is_number_integer()) return false;
  int64_t count = value.get<int64_t>();
  if (count < 0 || count > (int64_t{1} << 40)) return false;
  time = OrderBudget::Clock::time_point(seconds(count));
  return true;
}

}  // namespace

// With starts at 10:00, 10:10 and 10:20, asking at 10:30 gives 11:00; a failure pause until 11:30
// would win over that.
OrderBudget::Clock::time_point OrderBudget::NextAllowed(Clock::time_point now) const {
  Clock::time_point next = pausedUntil_;
  // A full hour's worth: the oldest of them must leave the window first.
  if (recentOrders_.size() >= kOrdersPerHour && recentOrders_.front() > now - kWindow)
    next = std::max(next, recentOrders_.front() + kWindow);
  return next;
}

void OrderBudget::OrderStarted(Clock::time_point now) {
  recentOrders_.push_back(now);
  keepLastHoursWorth();
}

void OrderBudget::OrderEnded(bool succeeded, Clock::time_point now) {
  if (succeeded) {
    failures_ = 0;
    // The epoch lies in the past, so only the hourly window still limits orders.
    pausedUntil_ = {};
    return;
  }
  ++failures_;
  // Failures 1, 2 and 7 pause for 10, 20 and 640 minutes; the eighth would give 1280 and is cut to
  // 720. Limiting the shift to 16 keeps the product from overflowing on long runs of failures.
  auto pause = std::min<Clock::duration>(kFirstBackoff * (int64_t{1} << std::min(failures_ - 1, 16)),
                                         kMaxBackoff);
  pausedUntil_ = now + pause;
}

void OrderBudget::keepLastHoursWorth() {
  while (recentOrders_.size() > kOrdersPerHour) recentOrders_.pop_front();
}

std::string OrderBudget::Serialize() const {
  nlohmann::json orders = nlohmann::json::array();
  for (auto start : recentOrders_) orders.push_back(toSeconds(start));
  return nlohmann::json{{"failures", failures_}, {"paused_until", toSeconds(pausedUntil_)},
                        {"orders", orders}}
             .dump() +
         "\n";
}

OrderBudget OrderBudget::Parse(std::string_view text, Clock::time_point now) {
  OrderBudget budget;
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so gives an empty budget.
  auto object = nlohmann::json::parse(text, nullptr, false);
  if (!object.is_object()) return budget;
  if (auto failures = object.find("failures");
      failures != object.end() && failures->is_number_integer())
    budget.failures_ = static_cast<int>(std::clamp<int64_t>(failures->get<int64_t>(), 0, 64));
  if (auto paused = object.find("paused_until"); paused != object.end())
    readTime(*paused, budget.pausedUntil_);
  budget.pausedUntil_ = std::min(budget.pausedUntil_, now + kMaxBackoff);
  if (auto orders = object.find("orders"); orders != object.end() && orders->is_array()) {
    for (const auto& start : *orders) {
      Clock::time_point time;
      // A start in the future would hold orders back for longer than the window, so it is dropped
      // like an expired one.
      if (readTime(start, time) && time > now - kWindow && time <= now)
        budget.recentOrders_.push_back(time);
    }
    // NextAllowed and the trimming both take the front as the oldest start, whatever order the
    // text had.
    std::sort(budget.recentOrders_.begin(), budget.recentOrders_.end());
    budget.keepLastHoursWorth();
  }
  return budget;
}

}  // namespace quorvel::acme
