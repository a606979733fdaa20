/*
 * Checks how the manager keeps the device's name and its agent tags, and whom it tells about
 * changes. The fixture registers a fake folder that records how many tags it is handed and a
 * listener that counts events, so each test compares the manager's state with what both of them
 * saw. Updating replaces the whole tag set, merging overlays it, and loading reads it from a
 * bencoded list. The tag tests hold CoreLock while they call the manager.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/app/sync_manager.h"
#include "sync/core/agent_tags.h"
#include "sync/logging/pnlog.h"
#include "sync/transfer/base_transfer.h"
#include "sync/util/benc_entity.h"
#include "tests/mocks/fake_folder.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Has no lock around its fields, so it suits only callbacks that arrive on the test's own thread.
struct IdentityProbe : SyncCoreListener {
    void OnDeviceNameChanged(const std::string& name) override { names.push_back(name); }
    void OnAgentTagsChanged() override { ++tag_changes; }
    std::vector<std::string> names;
    int tag_changes = 0;
};

AgentTags MakeTags(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    AgentTags tags;
    for (const auto& [name, value] : pairs) tags.SetTag(AgentTag{name, value, 0});
    return tags;
}

class SyncManagerIdentityTest : public testing::Test {
protected:
    void SetUp() override {
        DebugOptions::Create();
        manager = SyncManager::Create();
        watcher = new FakeFolder;
        // The manager takes ownership here; watcher is a plain pointer that must not be used after
        // Destroy.
        manager->RegisterTransfer(std::unique_ptr<BaseTransfer>(watcher));
        SyncManager::AddListener(CoreListenerEntry(&probe, "probe"));
    }
    void TearDown() override {
        // The probe is a fixture member, so it is unregistered before the manager goes and before
        // the fixture itself is destroyed.
        SyncManager::RemoveListener(&probe);
        SyncManager::Destroy();
    }

    SyncManager* manager = nullptr;
    FakeFolder* watcher = nullptr;
    IdentityProbe probe;
};

TEST_F(SyncManagerIdentityTest, DeviceNameChangeIsAnnouncedOnce) {
    manager->SetDeviceName("laptop");
    manager->SetDeviceName("laptop");
    manager->SetDeviceName("desk");
    // Three calls give two names, because repeating the current name is no change.
    EXPECT_EQ(probe.names, (std::vector<std::string>{"laptop", "desk"}));
    EXPECT_EQ(manager->GetDeviceName(), "desk");
}

TEST_F(SyncManagerIdentityTest, EqualTagsChangeNothingOthersReplaceAndReachEveryFolder) {
    CoreLock lock;
    CaptureStderr();
    manager->UpdateAgentTags(AgentTags(), true);
    EXPECT_EQ(GetCapturedStderr().find("update agent tags"), std::string::npos);
    EXPECT_EQ(probe.tag_changes, 0);
    EXPECT_EQ(watcher->seen_tags, std::vector<size_t>{0}) << "only the empty set it joined with";

    CaptureStderr();
    manager->UpdateAgentTags(MakeTags({{"site", "eu"}, {"role", "edge"}}), true);
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("update agent tags, old: [], new: [{"), std::string::npos) << log;
    EXPECT_NE(log.find("\"value\":\"edge\""), std::string::npos) << log;
    EXPECT_EQ(probe.tag_changes, 1);
    // Each entry is the size of a set the folder was given: 0 at registration, then 2.
    EXPECT_EQ(watcher->seen_tags, (std::vector<size_t>{0, 2}));

    // Without notify the listeners hear nothing, the folders still check.
    manager->UpdateAgentTags(MakeTags({{"site", "us"}}), false);
    EXPECT_EQ(probe.tag_changes, 1);
    // The update replaces rather than merges: two tags become one, and role is gone.
    EXPECT_EQ(watcher->seen_tags, (std::vector<size_t>{0, 2, 1}));
    EXPECT_EQ(manager->GetAgentTags().FindTag("site").value, "us");
    EXPECT_EQ(manager->GetAgentTags().Size(), 1u);
}

TEST_F(SyncManagerIdentityTest, MergeKeepsOtherTagsAndStampsNewOnes) {
    CoreLock lock;
    manager->UpdateAgentTags(MakeTags({{"site", "eu"}, {"role", "edge"}}), true);
    CaptureStderr();
    manager->MergeAgentTags(MakeTags({{"site", "us"}}));
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("with new values"), std::string::npos) << log;
    EXPECT_NE(log.find("new agent tags: "), std::string::npos) << log;
    const AgentTags& tags = manager->GetAgentTags();
    EXPECT_EQ(tags.Size(), 2u);
    EXPECT_EQ(tags.FindTag("role").value, "edge");
    EXPECT_EQ(tags.FindTag("site").value, "us");
    // MakeTags supplies only 0 besides name and value, so a time this large must come from the
    // merge.
    EXPECT_GT(tags.FindTag("site").modified, 1600000000);  // Unix time, not a steady clock
    EXPECT_EQ(probe.tag_changes, 2);
    // The last 2 shows that the folder is told again even though the merge leaves the count
    // unchanged.
    EXPECT_EQ(watcher->seen_tags, (std::vector<size_t>{0, 2, 2}));
}

// Stored tags are loaded before the stored folders: a folder registered
// later starts with the device's tags, not with none.
TEST_F(SyncManagerIdentityTest, AFolderRegisteredLaterStartsWithTheDevicesTags) {
    CoreLock lock;
    manager->UpdateAgentTags(MakeTags({{"site", "eu"}, {"role", "edge"}, {"zone", "a"}}), true);
    auto* late = new FakeFolder;
    manager->RegisterTransfer(std::unique_ptr<BaseTransfer>(late));
    EXPECT_EQ(late->seen_tags, std::vector<size_t>{3});
}

TEST_F(SyncManagerIdentityTest, StoredTagsLoadWholeOrLeaveNone) {
    CoreLock lock;
    manager->LoadAgentTags(nullptr);
    EXPECT_EQ(probe.tag_changes, 0);

    BencodedList good;
    BencodedDict* tag = good.AppendDict();
    tag->SetText("name", "site");
    tag->SetText("value", "eu");
    manager->LoadAgentTags(&good);
    EXPECT_EQ(manager->GetAgentTags().FindTag("site").value, "eu");
    EXPECT_EQ(probe.tag_changes, 1);

    BencodedList bad;
    BencodedDict* first = bad.AppendDict();
    first->SetText("name", "role");
    first->SetText("value", "edge");
    // An integer where a dictionary belongs spoils the whole list, although the entry before it is
    // well formed.
    bad.AppendInt(7);
    CaptureStderr();
    manager->LoadAgentTags(&bad);
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Invalid agent tags: [{\"name\":\"role\""), std::string::npos) << log;
    // Neither role from the bad list nor site from the earlier good one survives.
    EXPECT_TRUE(manager->GetAgentTags().Empty());
    // Dropping the loaded tags counts as a change of its own: one for the good list, one for the
    // bad.
    EXPECT_EQ(probe.tag_changes, 2);
}

}  // namespace
