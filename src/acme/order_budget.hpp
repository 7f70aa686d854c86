#pragma once
// How often the certificate manager may order. Any client can start an order by naming the host
// in a TLS handshake, and an authority that fails (or that we fail with) must not be asked again
// every minute: a public authority counts failed orders per hour and locks out those who
// exceed it. So orders are limited to a few an hour, and every failure in a row doubles the pause
// before the next one, up to a cap of hours. Pure bookkeeping over times handed in; the manager
// keeps it in the certificate cache so that a restart (or a crash loop) does not reset it.

#include <chrono>
#include <deque>
#include <string>
#include <string_view>

namespace quorvel::acme {

class OrderBudget {
 public:
  using Clock = std::chrono::system_clock;

  static constexpr size_t kOrdersPerHour = 3;
  static constexpr std::chrono::minutes kFirstBackoff{10};
  static constexpr std::chrono::hours kMaxBackoff{12};

  // The earliest time the next order may start (at or before `now`: it may start now).
  Clock::time_point NextAllowed(Clock::time_point now) const;

  void OrderStarted(Clock::time_point now);
  // A success clears the failures; a failure adds one and sets the pause.
  void OrderEnded(bool succeeded, Clock::time_point now);

  int failures() const { return failures_; }

  // The cache's form: one line of JSON. Parse accepts anything: what it cannot read starts an
  // empty budget, and pauses beyond the cap from `now` (a clock set back) are cut to the cap.
  std::string Serialize() const;
  static OrderBudget Parse(std::string_view text, Clock::time_point now);

 private:
  void keepLastHoursWorth();

  std::deque<Clock::time_point> recentOrders_;  // the latest starts, oldest first, at most a limit's worth
  int failures_ = 0;
  Clock::time_point pausedUntil_{};
};

}  // namespace quorvel::acme
