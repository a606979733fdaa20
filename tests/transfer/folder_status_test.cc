// What a folder shows outwardly: the status texts and state codes, the
// completion figures, and the "pause_if" tag condition and the allowed
// networks as the folder applies them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sync/core/agent_tags.h"
#include "sync/core/core_lock.h"
#include "sync/core/run_context.h"
#include "sync/core/sync_core_listener.h"
#include "sync/folder_status/folder_state.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/peer_id.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/sync_folder.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"
#include "tests/fs/log_lines.h"
#include "tests/support/soft_assert.h"
#include "tests/transfer/test_folder.h"

namespace {

const SockAddr kAddress = SockAddr::FromIPv4(0x08080808, 4000);

// Two calls with one number must give equal ids, since RemovePeer(PeerNumber(1)) has to name the
// peer that Found(1) added. The last byte alone tells the test's peers apart.
PeerID PeerNumber(uint8_t last) {
    PeerID id;
    id.bytes[0] = 0x52;
    id.bytes[PeerID::kSize - 1] = last;
    return id;
}

// Each call builds a new set, so a name left out is not carried over from an earlier call.
AgentTags Tags(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    AgentTags tags;
    for (const auto& [name, value] : pairs) tags.SetTag(AgentTag{name, value, 1});
    return tags;
}

// Counts the calls instead of keeping the text, which lets a test tell a status that changed from
// the same status set again.
class StatusEvents : public SyncCoreListener {
public:
    void OnTransferStatusChanged(BaseTransfer*) override { ++status_changes; }
    int status_changes = 0;
};

// The tests act on the folder directly, without a network or a running core. What they observe is
// the status it reports and the calls that reach `events`.
class FolderStatusTest : public ::testing::Test {
protected:
    // Values a test sets go into the folder's own layer. The RunContext's settings are its parent,
    // and a value that is reset falls back to them.
    FolderStatusTest() {
        folder.settings = std::make_shared<TransferSettings>(RunContext().settings);
        folder.AddListener(CoreListenerEntry(&events, "events"));
    }
    // Members die in reverse order, `events` before `folder`, so the listener is taken off here
    // while both still exist.
    ~FolderStatusTest() override { folder.RemoveListener(&events); }

    // Goes through the folder's own handler for a discovered peer, so the folder also notes that
    // it has been connected: the state code leaves 11 after this call.
    void Found(uint8_t last) {
        folder.OnPeerFound(PeerNumber(last), kAddress, TRANSPORT_TCP, 0x02070000, ByteVector(),
                           false);
    }
    // The value has to be in the settings before ProcessPauseIfSetting turns it into a condition.
    // A failed ASSERT_TRUE leaves only this helper: the processing is skipped, but the calling
    // test goes on.
    void SetPauseIf(const std::string& text) {
        ASSERT_TRUE(folder.settings->Set<std::string>(TS_pause_if, text));
        folder.ProcessPauseIfSetting();
    }
    // Asks for the tag reason alone. The "paused" text cannot replace this check, because a pause
    // by the user shows the same text.
    bool TagPaused() const { return folder.GetFolderState().IsPausedBy(FolderState::kPausedTag); }

    // Declared first, so it is taken before the folder is built and released after the folder is
    // gone.
    CoreLock lock;
    TestFolder folder;
    StatusEvents events;
};

// The codes 21 and -1 lie just outside the table, one on each side, so a lookup without a range
// check would show here. The two lookups answer an unknown number differently: an empty status
// text, but the word "invalid" for a scope.
TEST(TransferStatusTextTest, TheTableAndTheScopeNames) {
    EXPECT_EQ(GetTransferStatusText(0), "error");
    EXPECT_EQ(GetTransferStatusText(kStatusTextLoading), "loading");
    EXPECT_EQ(GetTransferStatusText(kStatusTextSynced), "synced");
    EXPECT_EQ(GetTransferStatusText(kStatusTextNoPeers), "no peers");
    EXPECT_EQ(GetTransferStatusText(14), "cleaning up destination folder");
    EXPECT_EQ(GetTransferStatusText(20), "expired");
    EXPECT_EQ(GetTransferStatusText(21), "");
    EXPECT_EQ(GetTransferStatusText(-1), "");

    EXPECT_STREQ(GetTransferSettingsScopeName(0), "folder");
    EXPECT_STREQ(GetTransferSettingsScopeName(1), "transfer");
    EXPECT_STREQ(GetTransferSettingsScopeName(2), "workflow");
    EXPECT_STREQ(GetTransferSettingsScopeName(3), "invalid");
    EXPECT_STREQ(GetTransferSettingsScopeName(-1), "invalid");
}

// Each step adds a state without undoing the earlier ones, so the text shows which goes first: the
// folder's own status, then "loading", then "paused". That is why clearing the own status brings
// back "loading" and not an empty text.
TEST_F(FolderStatusTest, TheStatusNameTakesTheFirstThatApplies) {
    EXPECT_EQ(folder.GetStatusName(), "") << "nothing applies: the kinds fill in their own";
    folder.Pause(BaseTransfer::kUserPauseReason, "user");
    EXPECT_EQ(folder.GetStatusName(), "paused");

    // A controller that has not finished loading shows "loading", paused or not.
    folder.SetFilesController(
        std::make_shared<SyncFilesController>(folder.settings, std::make_shared<RunContext>()));
    EXPECT_EQ(folder.GetStatusName(), "loading");

    // A job's own status goes before everything.
    folder.SetTransferStatus("seeding");
    EXPECT_EQ(folder.GetStatusName(), "seeding");
    EXPECT_EQ(events.status_changes, 1);
    folder.SetTransferStatus("seeding");
    EXPECT_EQ(events.status_changes, 1) << "an unchanged text tells no one";
    folder.SetTransferStatus("");
    EXPECT_EQ(folder.GetStatusName(), "loading");
    EXPECT_EQ(events.status_changes, 2);
    folder.SetFilesController(nullptr);
}

TEST_F(FolderStatusTest, TheStateCodeFollowsStopPausePeersAndData) {
    EXPECT_EQ(folder.GetTransferStatus(), 11) << "never connected";
    Found(1);
    EXPECT_EQ(folder.GetTransferStatus(), BaseTransfer::kStatusIdle);
    // Ten bytes in one peer's figures do not change the code by themselves; the folder must also
    // have something left to download.
    folder.GetPeers()[0]->figures().down_bytes = 10;
    EXPECT_EQ(folder.GetTransferStatus(), BaseTransfer::kStatusIdle)
        << "nothing left to download here";

    folder.Pause(BaseTransfer::kUserPauseReason, "user");
    EXPECT_EQ(folder.GetTransferStatus(), 1);
    // The pause is still in force here, so both states hold at once and the code shows which one
    // wins.
    folder.Stop(0);
    EXPECT_EQ(folder.GetTransferStatus(), 2) << "stopped goes before paused";
    // Stop and pause are both undone, so that the next check depends on the peers alone.
    folder.Start(0);
    folder.Unpause(BaseTransfer::kUserPauseReason);

    // Removing the peer empties the list but leaves the note that one was connected. That note is
    // the difference between 8 here and 11 at the start, where the list was empty too.
    folder.RemovePeer(PeerNumber(1));
    EXPECT_EQ(folder.GetTransferStatus(), 8) << "a peer was known, none is listed now";

    // Listed peers without a first connection cannot be: still 11, and said.
    Found(2);
    // Forces a contradiction: a peer is listed while the flag says none ever connected. The
    // expectation is set up before the call, because it has to be in place when the soft assert is
    // raised.
    folder.SetEverConnected(false);
    ExpectSoftAssert expected("base_transfer_status.cc");
    EXPECT_EQ(folder.GetTransferStatus(), 11);
    EXPECT_EQ(expected.count(), 1);
}

// The first five fields stand in the order of CompletionPercent's arguments. All are uint64_t, so
// two swapped values would compile without a word.
struct CompletionCase {
    uint64_t down_remaining, progress, current, payload, selected;
    int32_t percent;
};

class CompletionTest : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(CompletionTest, TheCompletionFromTheSizes) {
    const CompletionCase& c = GetParam();
    EXPECT_EQ(TransferFigures::CompletionPercent(c.down_remaining, c.progress, c.current, c.payload,
                                                 c.selected),
              c.percent);
}

// The share is counted beyond the complete files, with the progress added to both sides. For {10,
// 30, 150, 100, 200} that is 150 - 100 + 30 = 80 of 200 - 100 + 30 = 130, or 61.5, cut to 61. The
// last case, 999 of 1000, is 99.9 and must stay 99, so that 100 is not shown while a byte remains.
INSTANTIATE_TEST_SUITE_P(
    Sizes, CompletionTest,
    ::testing::Values(CompletionCase{0, 0, 5, 900, 1, 100},      // nothing left: whatever the sizes
                      CompletionCase{10, 0, 50, 100, 200, 0},    // short of the complete files
                      CompletionCase{10, 0, 300, 100, 200, 99},  // selected below current
                      CompletionCase{10, 0, 200, 100, 200, 100},
                      CompletionCase{10, 0, 150, 100, 200, 50},   // 50 of 100
                      CompletionCase{10, 30, 150, 100, 200, 61},  // 80 of 130, truncated
                      CompletionCase{10, 0, 100, 100, 1000, 0},
                      CompletionCase{1, 0, 999, 0, 1000, 99}));  // never rounded up

// The selected size is 1000 with nothing recorded on disk, yet the answer is 100: zero bytes
// remaining decides before the sizes are looked at, as in the first case above.
TEST_F(FolderStatusTest, CompletionAndUploadProgressOfAFreshFolder) {
    folder.GetSizeStats().GetSelectedSizeOnPeer().SetSize(1000);
    EXPECT_EQ(folder.GetCompletionPercent(), 100) << "nothing left to download";
    EXPECT_EQ(folder.GetProgressPercent(), 100) << "no upload work";
}

TEST_F(FolderStatusTest, PauseIfPausesWhileTheTagMatches) {
    // The tags come before the condition on purpose. The folder has to remember them, as
    // SetPauseIf must find the match with no further tag check.
    folder.CheckAgentTags(Tags({{"ssid", "home"}}));
    SetPauseIf("ssid=home");
    EXPECT_TRUE(TagPaused()) << "checked once at once";
    EXPECT_EQ(folder.GetStatusName(), "paused");
    EXPECT_EQ(folder.GetTransferStatus(), 1);

    // A different value under the same name lifts the pause but keeps the condition. The next
    // "home" therefore pauses again without another SetPauseIf.
    folder.CheckAgentTags(Tags({{"ssid", "office"}}));
    EXPECT_FALSE(TagPaused());
    folder.CheckAgentTags(Tags({{"ssid", "home"}}));
    ASSERT_TRUE(TagPaused());

    // Without "=" the condition goes and the folder runs again.
    SetPauseIf("nothing");
    EXPECT_FALSE(TagPaused());
}

TEST_F(FolderStatusTest, ThePauseIfSettingOfAFolderRecordTakesEffect) {
    SyncFolder shared(std::make_shared<RunContext>());
    shared.CheckAgentTags(Tags({{"ssid", "home"}}));
    BencodedDict settings;
    settings.SetText("pause_if", "ssid=home");
    // Nothing here calls ProcessPauseIfSetting: applying the dictionary has to bring the condition
    // into force by itself.
    shared.ApplyTransferSettings(settings);
    EXPECT_TRUE(shared.GetFolderState().IsPausedBy(FolderState::kPausedTag));
    EXPECT_FALSE(shared.GetFolderState().IsPausedBy(FolderState::kPaused))
        << "only reason 4, which is not saved";
    BencodedDict cleared;
    cleared.SetText("pause_if", "");
    shared.ApplyTransferSettings(cleared);
    EXPECT_FALSE(shared.GetFolderState().IsPausedBy(FolderState::kPausedTag));
}

TEST_F(FolderStatusTest, ARegularFolderShowsNoPeersSyncingOrSynced) {
    SyncFolder shared(std::make_shared<RunContext>());
    // The sizes are changed through this reference, and each later GetStatusName works from the
    // new values.
    FolderSizeStats& sizes = shared.GetSizeStats();
    sizes.GetSelectedSizeOnPeer().SetSize(500);
    sizes.GetPayloadSizeOnDisk().SetSize(500);
    // Both sizes are 500, so the data is complete, but a missing peer goes before that.
    EXPECT_EQ(shared.GetStatusName(), "no peers") << "even when up to date";
    shared.OnPeerFound(PeerNumber(1), kAddress, TRANSPORT_TCP, 0x02070000, ByteVector(), false);
    EXPECT_EQ(shared.GetStatusName(), "synced");
    // With 400 of the selected 500 on disk the text turns to "syncing"; only the disk size differs
    // from the "synced" check above.
    sizes.GetPayloadSizeOnDisk().SetSize(400);
    EXPECT_EQ(shared.GetStatusName(), "syncing") << "complete files fall short";
    shared.Pause(BaseTransfer::kUserPauseReason, "user");
    EXPECT_EQ(shared.GetStatusName(), "paused");
}

TEST_F(FolderStatusTest, ASettingsDictionaryReplacesTheFolderSOwnValues) {
    StartTestLog();
    // The mask belongs to the whole process, so it is saved here and put back at the end;
    // otherwise the added log category would stay on for later tests.
    const uint32_t mask = DebugOptions::Get()->GetLogMask();
    DebugOptions::Get()->SetLogMask(mask | LOG_CORE);
    std::shared_ptr<TransferSettings> layer = folder.settings;
    // Two own values are set first: this one is missing from the dictionary and must be reset, the
    // other is given again and must stay.
    ASSERT_TRUE(layer->Set<int>(TS_fs_indexing_flag_delay, 9));
    ASSERT_TRUE(layer->Set<bool>(TS_prioritize_initial_indexing, false));
    const int inherited_delay = layer->parent()->Get<int>(TS_fs_indexing_flag_delay);
    // Takes the lines logged so far, so that the later call returns only what applying the
    // dictionary wrote.
    NewLogLines();

    BencodedDict values;
    // An integer is accepted for a bool setting, with 0 as false. The text given for the timeout
    // below cannot become a number and is refused, without stopping the other values.
    values.SetInt64("prioritize_initial_indexing", 0);
    values.SetText("detect_stuck_jobs_timeout", "not a number");
    values.SetInt64("update_peer_stat_interval", 7);
    values.SetText("pause_if", "ssid=home");
    // The tags are known before the settings arrive, so the new condition can pause the folder as
    // soon as it is registered.
    folder.CheckAgentTags(Tags({{"ssid", "home"}}));
    folder.ApplyTransferSettings(values);

    EXPECT_EQ(layer->Get<int>(TS_update_peer_stat_interval), 7);
    EXPECT_FALSE(layer->Get<bool>(TS_prioritize_initial_indexing)) << "given again: kept";
    EXPECT_FALSE(layer->HasLocalValue(TS_fs_indexing_flag_delay)) << "left out: reset";
    EXPECT_EQ(layer->Get<int>(TS_fs_indexing_flag_delay), inherited_delay);
    EXPECT_FALSE(layer->HasLocalValue(TS_detect_stuck_jobs_timeout)) << "of the wrong type";
    EXPECT_TRUE(TagPaused()) << "the pause condition is registered afterwards";
    const std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(
        CountLines(lines, "Reset transfer setting \"fs_indexing_flag_delay\" to default value"), 1);
    EXPECT_EQ(
        CountLines(lines,
                   "Can't apply transfer setting 'detect_stuck_jobs_timeout' - incompatible type"),
        1);

    // An empty dictionary drops every own value, the pause condition with them.
    folder.ApplyTransferSettings(BencodedDict());
    EXPECT_FALSE(layer->HasLocalValue(TS_update_peer_stat_interval));
    EXPECT_FALSE(layer->HasLocalValue(TS_pause_if));
    EXPECT_FALSE(TagPaused());
    DebugOptions::Get()->SetLogMask(mask);
}

TEST_F(FolderStatusTest, AListenerIsTakenOnceAndNeverWithoutAnObject) {
    StatusEvents other;
    // The fixture has already added this object as "events". The object is what counts, not the
    // name, so a second name does not get it in twice.
    EXPECT_FALSE(folder.AddListener(CoreListenerEntry(&events, "again"))) << "already listed";
    EXPECT_FALSE(folder.AddListener(CoreListenerEntry(nullptr, "none")));
    EXPECT_TRUE(folder.AddListener(CoreListenerEntry(&other, "other")));
    folder.SetTransferStatus("seeding");
    EXPECT_EQ(events.status_changes, 1) << "heard once";
    EXPECT_EQ(other.status_changes, 1);
    EXPECT_TRUE(folder.RemoveListener(&other));
    EXPECT_FALSE(folder.RemoveListener(&other));
    // This is a real change of text, so a listener still on the list would count it; `other`
    // staying at 1 proves the removal.
    folder.SetTransferStatus("");
    EXPECT_EQ(other.status_changes, 1);
}

TEST_F(FolderStatusTest, TheFolderRunsOnAllowedNetworksOnly) {
    // Kind 1 is below the minimum and passes only with a listed name, while kind 2 passes even as
    // "cafe", which is not listed.
    folder.SetMinAllowedInterface(2);
    EXPECT_FALSE(folder.IsNetworkAllowed(1, "home"));
    EXPECT_TRUE(folder.AddAllowedSsid("home"));
    EXPECT_TRUE(folder.IsNetworkAllowed(1, "home"));
    EXPECT_TRUE(folder.IsNetworkAllowed(2, "cafe"));
    // An emptied list does not open every network: the minimum of 2 still holds and kind 1 is
    // refused again.
    folder.ClearAllowedSsids();
    EXPECT_FALSE(folder.IsNetworkAllowed(1, "home"));
}

}  // namespace
