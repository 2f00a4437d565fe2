/*
 * Checks the table that maps a meeting to the cancel token of its running summary job. A job
 * registers, others cancel by meeting name, and the job removes its own entry at the end.
 */
#include <gtest/gtest.h>

#include "summary/cancellation_registry.hpp"

namespace vl::summary {
namespace {

TEST(CancellationRegistry, cancel_reaches_only_a_registered_meeting) {
  SummaryCancellationRegistry registry;
  EXPECT_FALSE(registry.cancel("never-registered"));
  auto run = registry.register_meeting("m-cancel");
  // Meeting names are compared with case, so this reaches nothing.
  EXPECT_FALSE(registry.cancel("M-CANCEL"));
  EXPECT_TRUE(registry.cancel("m-cancel"));
  EXPECT_TRUE(registry.cancel("m-cancel"));
  EXPECT_TRUE(run.token.is_cancelled());
  EXPECT_TRUE(registry.remove("m-cancel", run));
  EXPECT_FALSE(registry.cancel("m-cancel"));
  EXPECT_TRUE(run.token.is_cancelled());  // the run's copy stays usable
}

// Registering again replaces the entry without cancelling the first job. Removal needs the
// matching registration, or a finishing old job would leave the new one impossible to cancel.
TEST(CancellationRegistry, older_job_cannot_remove_a_newer_jobs_token) {
  SummaryCancellationRegistry registry;
  auto first = registry.register_meeting("m-twice");
  auto second = registry.register_meeting("m-twice");
  EXPECT_FALSE(registry.remove("m-twice", first));
  EXPECT_TRUE(registry.cancel("m-twice"));
  EXPECT_FALSE(first.token.is_cancelled());
  EXPECT_TRUE(second.token.is_cancelled());
  EXPECT_TRUE(registry.remove("m-twice", second));
  EXPECT_FALSE(registry.remove("m-twice", second));
}

}  // namespace
}  // namespace vl::summary
