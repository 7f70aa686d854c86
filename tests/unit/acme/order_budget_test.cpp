/*
 * Checks the rules that space out certificate orders, using time points passed in by the test
 * instead of a real clock. Each test reports the start and end of orders to a budget and then asks
 * when the next one is allowed; an answer not later than the given time means at once. The last
 * test carries this state through its text form.
 */
#include "acme/order_budget.hpp"

#include <gtest/gtest.h>

namespace quorvel::acme {
namespace {

using namespace std::chrono_literals;
using Time = OrderBudget::Clock::time_point;

// A fake clock: whole seconds from a fixed start, far from the epoch.
const Time kStart = Time(std::chrono::seconds(1'800'000'000));

TEST(OrderBudget, AllowsAFewOrdersAnHourWhenTheySucceed) {
  OrderBudget budget;
  Time now = kStart;
  for (size_t i = 0; i < OrderBudget::kOrdersPerHour; ++i) {
    ASSERT_LE(budget.NextAllowed(now), now) << "order " << i;
    budget.OrderStarted(now);
    budget.OrderEnded(true, now + 10s);
    now += 5min;
  }
  // The hour counts from the start of the oldest order, not from its end 10 seconds later.
  EXPECT_EQ(budget.NextAllowed(now), kStart + 1h);
  EXPECT_LE(budget.NextAllowed(kStart + 1h), kStart + 1h);
}

TEST(OrderBudget, FailuresInARowDoubleThePauseUpToTheCapAndASuccessEndsIt) {
  OrderBudget budget;
  Time now = kStart;
  std::vector<std::chrono::minutes> pauses;
  for (int i = 0; i < 10; ++i) {
    // NextAllowed may lie in the past, and the clock must not run backwards.
    now = std::max(now, budget.NextAllowed(now));
    budget.OrderStarted(now);
    budget.OrderEnded(false, now);
    pauses.push_back(std::chrono::duration_cast<std::chrono::minutes>(budget.NextAllowed(now) - now));
  }
  // After 640 minutes doubling would give 1280, so the cap of 720 holds from there on.
  EXPECT_EQ(pauses, (std::vector<std::chrono::minutes>{10min, 20min, 40min, 80min, 160min, 320min,
                                                       640min, 720min, 720min, 720min}));
  EXPECT_EQ(budget.failures(), 10);

  now = budget.NextAllowed(now);
  budget.OrderStarted(now);
  budget.OrderEnded(true, now);
  EXPECT_EQ(budget.failures(), 0);
  budget.OrderStarted(now + 1min);
  budget.OrderEnded(false, now + 1min);
  EXPECT_EQ(budget.NextAllowed(now + 1min), now + 11min);
}

TEST(OrderBudget, SurvivesARestartThroughItsTextAndReadsAnythingElseAsEmpty) {
  OrderBudget budget;
  budget.OrderStarted(kStart);
  budget.OrderEnded(false, kStart);
  budget.OrderStarted(kStart + 10min);
  budget.OrderEnded(false, kStart + 10min);

  OrderBudget restored = OrderBudget::Parse(budget.Serialize(), kStart + 11min);
  EXPECT_EQ(restored.failures(), 2);
  // The second failure at minute 10 pauses for 20 minutes, so ordering resumes at minute 30.
  EXPECT_EQ(restored.NextAllowed(kStart + 11min), kStart + 30min);
  EXPECT_EQ(restored.Serialize(), budget.Serialize());

  // A clock set back by a day does not turn the pause into a day longer than the cap.
  Time earlier = kStart - 24h;
  EXPECT_EQ(OrderBudget::Parse(budget.Serialize(), earlier).NextAllowed(earlier),
            earlier + OrderBudget::kMaxBackoff);

  // Wrong types, negative numbers and huge values must not leave a pause behind.
  for (std::string_view text : {"", "not json", "[]", "{\"failures\":\"2\",\"paused_until\":-5}",
                                "{\"failures\":1e300,\"orders\":[\"x\",{},-1,1e30]}",
                                "{\"orders\":7}"}) {
    OrderBudget parsed = OrderBudget::Parse(text, kStart);
    EXPECT_LE(parsed.NextAllowed(kStart), kStart) << text;
  }
}

}  // namespace
}  // namespace quorvel::acme
