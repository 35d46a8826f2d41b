/*
 * Checks that `catch_work_failure` passes a returned result or error through unchanged and turns a
 * thrown exception into an error with the given prefix.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kestrine {
namespace {

TEST(CatchWorkFailure, AnswersTheResultOrTheCommandsSentence) {
  auto value = catch_work_failure("Could not read it: ", []() -> Result<int> { return 7; });
  EXPECT_EQ(value, 7);
  auto failed = catch_work_failure("Could not read it: ", []() -> Result<int> { return fail("No."); });
  EXPECT_EQ(failed.error().message, "No.");
  auto thrown = catch_work_failure("Could not read it: ", []() -> Result<int> { throw std::runtime_error("boom"); });
  EXPECT_EQ(thrown.error().message, "Could not read it: boom");
  // A thrown value that is no standard exception has no message, so a fixed text follows the
  // prefix.
  auto odd = catch_work_failure("Could not read it: ", []() -> Status { throw 5; });
  EXPECT_EQ(odd.error().message, "Could not read it: the work ended unexpectedly");
}

}  // namespace
}  // namespace kestrine
