/*
 * Checks that an activity scope is entered in a monitor when it is built and taken out when it is
 * destroyed, as running or as waiting depending on its last argument. The monitor knows a scope by
 * its address and counts it under its activity kind. The description can be asked of the scope or
 * of the monitor, and the two may differ once the scope's text changes.
 */
#include "sync/core/work/activity_scope.h"

#include <gtest/gtest.h>

#include <memory>

#include "sync/core/work/job_activity_monitor.h"

namespace {

// The monitor counts by these numbers, so they must match the kinds the scopes are registered
// under.
constexpr Worker::Job::Activity kHashing = 6;
constexpr Worker::Job::Activity kFileAttributes = 11;

TEST(ActivityScopeTest, AStartedScopeRunsUntilItGoesAnUnstartedOneOnlyWaits) {
    auto monitor = std::make_shared<JobActivityMonitor>();
    {
        ActivityScope scope(kHashing, monitor, "big.iso", true);
        EXPECT_EQ(monitor->GetRunningCount(kHashing), 1u);
        EXPECT_EQ(monitor->GetPendingCount(kHashing), 0u);
        EXPECT_EQ(monitor->GetRunningDescription(&scope), "big.iso");
        EXPECT_EQ(scope.GetDescription(), "big.iso");
    }
    EXPECT_EQ(monitor->GetRunningCount(kHashing), 0u);
    {
        // With false the scope is counted as pending, and nothing here starts it; its end must
        // lower the pending count instead of the running one.
        ActivityScope scope(kHashing, monitor, "later.iso", false);
        EXPECT_EQ(monitor->GetPendingCount(kHashing), 1u);
        EXPECT_EQ(monitor->GetRunningCount(kHashing), 0u);
        EXPECT_TRUE(monitor->IsTracked(&scope));
    }
    EXPECT_EQ(monitor->GetPendingCount(kHashing), 0u);
}

TEST(ActivityScopeTest, AScopeOutlivingItsMonitorEndsQuietly) {
    auto monitor = std::make_shared<JobActivityMonitor>();
    auto scope = std::make_unique<ActivityScope>(kHashing, monitor, "x", true);
    // The test gives up its own pointer while the scope is open. The description must still be
    // readable, and ending the scope must cope with a monitor that may be gone.
    monitor.reset();
    EXPECT_EQ(scope->GetDescription(), "x");
    scope.reset();
    // Without a monitor nothing is registered at all.
    ActivityScope plain(kHashing, nullptr, "y", true);
    EXPECT_EQ(plain.GetDescription(), "y");
}

TEST(ActivityScopeTest, FileAttributesShowTheAclStepOnceItBegins) {
    auto monitor = std::make_shared<JobActivityMonitor>();
    FileAttributesActivityScope scope(monitor, "/data/report.txt", "Write");
    EXPECT_EQ(monitor->GetRunningCount(kFileAttributes), 1u);
    EXPECT_EQ(scope.GetDescription(), "/data/report.txt");
    scope.SetWritingAcl();
    EXPECT_EQ(scope.GetDescription(), "Write ACL on /data/report.txt");
    // What was recorded at the start stays the plain path.
    EXPECT_EQ(monitor->GetRunningDescription(&scope), "/data/report.txt");
}

}  // namespace
