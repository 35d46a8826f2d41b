#include "shell/large_calls.h"

#include <gtest/gtest.h>

namespace kestrine::shell {
namespace {

TEST(LargeCallBudget, RefusesWhatPassesTheLimitUntilTheHoldsAreDropped) {
  LargeCallBudget budget(10);
  auto first = budget.take(6);
  auto second = budget.take(4);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(budget.take(1));
  EXPECT_EQ(budget.held(), 10u);

  // A copy of a hold keeps its bytes: they come back only with the last one.
  auto copy = first;
  first.reset();
  EXPECT_FALSE(budget.take(1));
  copy.reset();
  EXPECT_EQ(budget.held(), 4u);
  EXPECT_TRUE(budget.take(6));
  EXPECT_FALSE(budget.take(7));
}

TEST(LargeCallBudget, TakesACallThatWaitsAloneWhateverItsSize) {
  LargeCallBudget budget(10);
  auto alone = budget.take(25);
  ASSERT_TRUE(alone);
  EXPECT_FALSE(budget.take(1));
  alone.reset();
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace kestrine::shell
