// A folder's state: whether it may work, its live errors and warnings, what
// its listeners hear, and what survives a restart.
#include "sync/folder_status/folder_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/folder_status/file_entry_error.h"
#include "sync/folder_status/transfer_warning.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"
#include "tests/folder_status/folder_state_fakes.h"
#include "tests/fs/log_lines.h"
#include "tests/support/soft_assert.h"

namespace {

using folderstate::FakeOwner;
using folderstate::MakeEntry;
using folderstate::RecordClockTest;
using RecordEvent = FolderStateOwner::RecordEvent;

// A warning whose checks the test scripts: Refresh answers `answer`.
class ScriptedWarning final : public TransferWarning {
public:
    // A delay alone does not hide the record: the tests that want it held back also call
    // SetActivated(false). The default type and a zero delay give a plain warning that counts as
    // live from the start.
    explicit ScriptedWarning(int32_t type = kWarningTrackerError, int64_t delay = 0)
        : TransferWarning(type) {
        delay_ = delay;
    }
    // The answer decides what a pass does with the record, as the recheck tests below show: 0
    // takes it out of the list, 1 keeps it and tells nobody, 2 keeps it and tells kUpdated. Calls
    // are counted as well, because a skipped check and an answer of 1 look the same to the
    // listeners.
    int32_t Refresh(FolderStateOwner&) override {
        ++refreshes;
        return answer;
    }
    int32_t answer = 1;
    int refreshes = 0;
};

// Scope and code together identify an error when it is added, found or removed. Each call makes a
// new object, so two calls with the same arguments give two records that are equal without being
// the same.
std::shared_ptr<TransferCriticalError> Critical(ErrorScope scope, SYNC_ERROR code,
                                                const std::string& text = "") {
    return std::make_shared<TransferCriticalError>(scope, code, text);
}

// The path goes in because a locked-file warning that lists no file is not active, and AddError
// would not take it.
std::shared_ptr<TransferWarningFileLocked> Locked(const std::string& path, bool ignored = false) {
    auto warning = std::make_shared<TransferWarningFileLocked>();
    warning->AddFile(path);
    warning->SetIgnored(ignored);
    return warning;
}

// The base class supplies the clock that Advance moves. Until a test moves it, records are stamped
// 1700000000, which is why the saved text further down can be compared literally.
class FolderStateTest : public RecordClockTest {
protected:
    // The no-source switch belongs to the process, so a test that flips it would change the
    // outcome of tests run later in the same process. Its value is kept here and put back in
    // TearDown.
    void SetUp() override {
        RecordClockTest::SetUp();
        saved_no_source_ = ProcessGeneralSettings()->enable_warning_no_source.load();
    }
    // GoogleTest runs this even when an ASSERT ended the test early, so the switch is restored on
    // that path too.
    void TearDown() override {
        ProcessGeneralSettings()->enable_warning_no_source.store(saved_no_source_);
        RecordClockTest::TearDown();
    }

    // Save writes keys and values but not the dictionary around them. The begin and end tokens are
    // added here so that the result is a complete bencoded dictionary, which Dict can parse again
    // for Load.
    std::string Saved() const {
        SyncSerializer out;
        out.AppendToken(SyncSerializer::DictBegin);
        state_.Save(out);
        out.AppendToken(SyncSerializer::DictEnd);
        return std::string(reinterpret_cast<const char*>(out.Data()),
                           static_cast<size_t>(out.Length()));
    }
    static BencodedDict Dict(const std::string& bencoded) {
        return BencodedDict(ByteVector(bencoded.begin(), bencoded.end()));
    }

    // Declared before state_, which takes its address: members are destroyed in reverse order, so
    // the owner outlives the state that points to it.
    FakeOwner owner_;
    FolderState state_{&owner_};
    bool saved_no_source_ = false;
};

TEST_F(FolderStateTest, AnAddedRecordIsToldOnceAndAnEqualOneIsDroppedSilently) {
    std::shared_ptr<TransferCriticalError> error = Critical(4, SE_FS_DATABASE_ERROR);
    state_.AddError(error);
    ASSERT_EQ(state_.GetRecords().size(), 1u);
    ASSERT_EQ(owner_.events.size(), 1u);
    EXPECT_EQ(owner_.events[0].event, RecordEvent::kAdded);
    EXPECT_EQ(owner_.events[0].record, error);

    // Three more records arrive and only one is taken. The error is a new object but has the held
    // scope and code; the second locked-file warning differs in path and in its ignored flag, yet
    // the type alone makes it equal. That leaves two records and two events.
    state_.AddError(Critical(4, SE_FS_DATABASE_ERROR));
    state_.AddError(Locked("a"));
    state_.AddError(Locked("b", true));
    EXPECT_EQ(state_.GetRecords().size(), 2u) << "a second warning of a held type is equal";
    EXPECT_EQ(owner_.events.size(), 2u);

    state_.AddError(std::make_shared<TransferWarningFileLocked>());  // empty: not active
    state_.AddError(nullptr);
    EXPECT_EQ(state_.GetRecords().size(), 2u);
    EXPECT_EQ(owner_.events.size(), 2u);

    // An update names the record itself, a removal names scope and code. Removing the error leaves
    // one of the two records, the locked-file warning.
    state_.UpdateError(error);
    state_.RemoveError(4, SE_FS_DATABASE_ERROR);
    EXPECT_EQ(owner_.Count(RecordEvent::kUpdated), 1u);
    EXPECT_EQ(owner_.Count(RecordEvent::kRemoved), 1u);
    EXPECT_EQ(state_.GetRecords().size(), 1u);
}

// The number of kAdded events is not the number of records: here two are told while the list holds
// one. A listener that counts additions would drift from GetRecords.
TEST_F(FolderStateTest, ARecordFoldedIntoAHeldOneIsToldAsAddedWithTheListUnchanged) {
    auto a = MakeEntry(1, "a");
    auto b = MakeEntry(2, "b");
    // Both failures have the same kind and the same error number, 2, and differ only in the file.
    // That is what lets the second fold into the first.
    auto failure = [](const std::shared_ptr<folderstate::FakeEntry>& entry) {
        auto error = std::make_shared<FileEntryError>(ERROR_PARENT_CHANGED, 2);
        error->SetFile(entry->MakeLink(), nullptr);
        return std::make_shared<TransferErrorFileEntry>(error);
    };
    // The pointer is kept because the description is read from this record after the fold: it
    // names the first file and counts the others, so two files give "and 1 more".
    auto held = failure(a);
    state_.AddError(held);
    auto folded = failure(b);
    state_.AddError(folded);
    ASSERT_EQ(state_.GetRecords().size(), 1u);
    ASSERT_EQ(owner_.events.size(), 2u);
    EXPECT_EQ(owner_.events[1].event, RecordEvent::kAdded);
    EXPECT_EQ(owner_.events[1].record, folded) << "the new record is told";
    EXPECT_EQ(held->GetDescription(), "Can't download /root/a and 1 more, error: 2");
}

TEST_F(FolderStateTest, ErrorCodesAreReadByNewestAndByScope) {
    state_.AddError(Critical(4, SE_FS_DATABASE_ERROR));
    state_.AddError(Critical(5, SE_FS_NO_PERMISSIONS));
    state_.AddError(Locked("a"));
    // The newest record is a warning, which has no say here: the answer comes from the newest
    // error, the one of scope 5.
    EXPECT_EQ(state_.GetErrorCode(), SE_FS_NO_PERMISSIONS);
    EXPECT_EQ(state_.GetScopeErrorCode(4), SE_FS_DATABASE_ERROR);
    EXPECT_EQ(state_.GetScopeErrorCode(5), SE_FS_NO_PERMISSIONS);
    EXPECT_EQ(state_.GetScopeErrorCode(6), SE_NO_ERROR);
    EXPECT_TRUE(state_.HasErrorCode(SE_FS_DATABASE_ERROR));
    // Both scope and code must match one record. Scope 4 and SE_FS_NO_PERMISSIONS are each present
    // in the list, but in different records, so the second lookup finds nothing.
    EXPECT_NE(state_.FindError(4, SE_FS_DATABASE_ERROR), nullptr);
    EXPECT_EQ(state_.FindError(4, SE_FS_NO_PERMISSIONS), nullptr);
    EXPECT_EQ(state_.GetErrorList().size(), 2u);
    EXPECT_EQ(state_.GetWarnings().size(), 1u);
    // Positions count errors and warnings together, so the warning after two errors is at 2. A
    // type that is not held gives the size of the list, 3, and a caller must compare with that
    // before using the result as an index.
    EXPECT_EQ(state_.FindWarning(kWarningFileLocked), 2u);
    EXPECT_EQ(state_.FindWarning(kWarningConflict), 3u);

    // Another reporter of the same scope: clearing the scope clears both.
    state_.AddError(Critical(4, SE_FS_NO_PERMISSIONS));
    // Three errors are held at this point, two of them in scope 4 with different codes. Both go at
    // once and the error of scope 5 remains.
    state_.RemoveErrors(4);
    EXPECT_EQ(state_.GetErrorList().size(), 1u);
    EXPECT_EQ(state_.GetErrorCode(), SE_FS_NO_PERMISSIONS);
    EXPECT_TRUE(state_.HasWarnings());
    // With the last error gone the code falls back to SE_NO_ERROR, although the locked-file
    // warning is still in the list.
    state_.RemoveErrors(5);
    EXPECT_EQ(state_.GetErrorCode(), SE_NO_ERROR);
    EXPECT_FALSE(state_.HasErrors());
}

TEST_F(FolderStateTest, AFullDiskStopsDownloadsButNotTransfers) {
    struct Row {
        const char* label;
        std::vector<std::shared_ptr<BaseTransferError>> records;
        bool can_transfer;
        bool can_download;
    };
    // Scope 3 appears with two codes to show that the code matters and not just the scope: a full
    // disk stops only downloads, while a database error filed under the same scope stops both. The
    // last row is a TransferError that is not critical, and it holds nothing back.
    const Row rows[] = {
        {"nothing wrong", {}, true, true},
        {"a full disk", {Critical(3, SE_FS_NOT_ENOUGH_FREE_SPACE)}, true, false},
        {"a database error", {Critical(4, SE_FS_DATABASE_ERROR)}, false, false},
        {"a database error and a full disk",
         {Critical(4, SE_FS_DATABASE_ERROR), Critical(3, SE_FS_NOT_ENOUGH_FREE_SPACE)},
         true,
         false},
        {"another code in the disk scope", {Critical(3, SE_FS_DATABASE_ERROR)}, false, false},
        {"a plain error",
         {std::make_shared<TransferError>(6, SE_OPERATION_ABORTED, "")},
         true,
         true},
    };
    // Each row gets its own state, so no record carries over to the next. The owner is shared and
    // its events pile up, which does no harm because this test does not read them.
    for (const Row& row : rows) {
        FolderState state(&owner_);
        for (const auto& record : row.records) state.AddError(record);
        EXPECT_EQ(state.CanTransfer(), row.can_transfer) << row.label;
        EXPECT_EQ(state.CanDownload(), row.can_download) << row.label;
    }
}

TEST_F(FolderStateTest, PausesStopsAndClientFlagsHoldTheFolder) {
    EXPECT_TRUE(state_.CanTransfer());
    state_.AddPauseFlags(FolderState::kPausedTag);
    // The argument is a mask and one matching bit is enough. All bits set therefore asks for a
    // pause of any origin, while kPaused alone does not match a folder paused by its tag.
    EXPECT_TRUE(state_.IsPausedBy(0xFFFFFFFFu));
    EXPECT_FALSE(state_.IsPausedBy(FolderState::kPaused));
    EXPECT_FALSE(state_.CanTransfer());
    EXPECT_FALSE(state_.CanDownload());
    state_.RemovePauseFlags(FolderState::kPausedTag);
    // An upload pause is one-sided: the folder no longer counts as able to transfer, yet it may
    // still download.
    state_.SetUploadPaused(true);
    EXPECT_FALSE(state_.CanTransfer());
    EXPECT_TRUE(state_.CanDownload());
    state_.SetUploadPaused(false);
    // The earlier pauses are lifted first, so that the refused download can come only from the
    // stop.
    state_.SetStopped();
    EXPECT_FALSE(state_.CanDownload());
    state_.ClearStopped();
    // Both arguments are true: the first state given to a folder can hold the global pause and the
    // stop together. The pause lands in kPausedGlobal, which the saved state leaves out, and not
    // in kPaused.
    state_.SetInitialState(true, true);
    EXPECT_TRUE(state_.IsPausedBy(FolderState::kPausedGlobal));
    EXPECT_TRUE(state_.IsStopped());
}

// Two of the four records are kept: the error of scope 6 and the ignored warning. The database
// error and the ACL warning are left out, and of the two pause flags only the user's is written.
TEST_F(FolderStateTest, TheSavedStateKeepsTheUserPauseAndThePersistentRecordsInKeyOrder) {
    state_.AddPauseFlags(FolderState::kPaused | FolderState::kPausedGlobal);
    state_.SetStopped();
    state_.AppendError(Critical(6, SE_OPERATION_ABORTED, "job"));
    state_.AppendError(Critical(4, SE_FS_DATABASE_ERROR));
    state_.AppendError(Locked("kept", true));
    state_.AppendError(std::make_shared<TransferWarningReadACL>());
    // The comparison is literal, so it pins the order of the keys as well as their values. The
    // error code is stored by name, as a string of 20 characters, and not by number; a type of 1
    // marks an error and 2 a warning.
    EXPECT_EQ(Saved(),
              "d6:pausedi1e7:stoppedi1e6:errorsl"
              "d4:typei1e12:last_updatedi1700000000e11:error_scopei6e5:error20:"
              "SE_OPERATION_ABORTED11:description3:job11:is_criticali1ee"
              "d4:typei2e12:last_updatedi1700000000e12:warning_typei2e7:ignoredi1e"
              "5:filesl4:keptee"
              "ee");

    // A second owner starts without events, so the count at the end covers only what Load tells.
    // Each of the two restored records is told as added.
    FakeOwner owner;
    FolderState loaded(&owner);
    loaded.Load(Dict(Saved()));
    EXPECT_TRUE(loaded.IsPausedBy(FolderState::kPaused));
    EXPECT_FALSE(loaded.IsPausedBy(FolderState::kPausedGlobal)) << "the client's pause is not kept";
    EXPECT_TRUE(loaded.IsStopped());
    ASSERT_EQ(loaded.GetRecords().size(), 2u);
    // The critical flag and the order of the list survive the round trip, so the error is again at
    // 0 and the warning at 1.
    EXPECT_TRUE(loaded.GetRecords()[0]->IsCritical());
    EXPECT_EQ(loaded.GetScopeErrorCode(6), SE_OPERATION_ABORTED);
    auto warning = std::dynamic_pointer_cast<TransferWarningFileLocked>(loaded.GetRecords()[1]);
    ASSERT_NE(warning, nullptr);
    EXPECT_TRUE(warning->IsIgnored());
    EXPECT_EQ(owner.Count(RecordEvent::kAdded), 2u);
}

TEST_F(FolderStateTest, AStateWithNothingToKeepStillWritesItsErrorList) {
    // A pause by tag is not the user's pause, so "paused" is written as 0. A locked-file warning
    // is kept only when ignored; here nothing is left to keep and the list is written as "le", the
    // empty bencoded list.
    state_.AddPauseFlags(FolderState::kPausedTag);
    state_.AddError(Locked("not ignored"));
    EXPECT_EQ(Saved(), "d6:pausedi0e7:stoppedi0e6:errorslee");
}

TEST_F(FolderStateTest, LoadReadsTheOlderPauseKeyAndDropsWhatNoCreatorTakes) {
    FolderState older(&owner_);
    // The two keys contradict each other: the older one says not paused, the newer one says
    // paused. The mask of all bits shows that no pause of any kind was taken over.
    older.Load(Dict("d15:stopped_by_useri0e6:pausedi1ee"));
    EXPECT_FALSE(older.IsPausedBy(0xFFFFFFFFu)) << "the older key wins";

    FolderState with_bad(&owner_);
    // Of five elements only the last becomes a record. The others are an integer where a
    // dictionary belongs, a record of type 9, a warning of type 6, and a warning whose peer id has
    // 19 bytes. Each is dropped by itself: the element after it and the "stopped" key are still
    // read.
    with_bad.Load(
        Dict("d6:errorsl"
             "i5e"
             "d4:typei9e12:last_updatedi5ee"
             "d4:typei2e12:last_updatedi5e12:warning_typei6ee"
             "d4:typei2e12:last_updatedi5e12:warning_typei4e7:peer_id19:"
             "0123456789012345678e"
             "d4:typei2e12:last_updatedi5e12:warning_typei7e5:counti1e4:sizei2ee"
             "e7:stoppedi1ee"));
    EXPECT_TRUE(with_bad.IsStopped());
    ASSERT_EQ(with_bad.GetRecords().size(), 1u);
    EXPECT_TRUE(with_bad.HasWarning(kWarningNoSource));

    // Missing keys are no error: an empty dictionary leaves the folder running, with no records.
    FolderState empty(&owner_);
    empty.Load(BencodedDict());
    EXPECT_TRUE(empty.GetRecords().empty());
    EXPECT_FALSE(empty.IsStopped());
}

TEST_F(FolderStateTest, WarningsAreListedByTheirPositionsAndDeadOnesGo) {
    state_.AppendError(Critical(4, SE_FS_DATABASE_ERROR));
    auto dead = std::make_shared<ScriptedWarning>(kWarningConflictFileName);
    // An answer of 0 lets this warning die at its next check, which the listing below brings
    // about.
    dead->answer = 0;
    state_.AppendError(dead);
    state_.AppendError(Locked("a", true));
    state_.AppendError(std::make_shared<TransferWarningNoSource>(1, 10));

    owner_.general->enable_warning_no_source.store(false);
    BencodedList listed;
    // Listing also clears out the dead: four records become three and the removal is told. A
    // warning that is merely not shown stays in the list, so the ignored one and the switched-off
    // one are both still counted in the three.
    state_.SerializeWarnings(listed, false, true);
    EXPECT_EQ(state_.GetRecords().size(), 3u);
    EXPECT_EQ(owner_.Count(RecordEvent::kRemoved), 1u);
    EXPECT_EQ(listed.GetCount(), 0u) << "ignored left out, no-source switched off";

    owner_.general->enable_warning_no_source.store(true);
    BencodedList all;
    // The ids are positions in the whole list after the dead record went. The locked-file warning
    // moved from 2 to 1, and the database error at 0 is skipped but still counted. A user
    // interface hands these ids back as positions. With the last argument false, "data" is left
    // out.
    state_.SerializeWarnings(all, true, false);
    ASSERT_EQ(all.GetCount(), 2u);
    EXPECT_EQ(all.GetDictAt(0)->GetInt64("id"), 1);
    EXPECT_EQ(all.GetDictAt(0)->GetDict("data"), nullptr);
    EXPECT_EQ(all.GetDictAt(1)->GetInt64("id"), 2);
    EXPECT_EQ(all.GetDictAt(1)->GetInt64("warning_type"), kWarningNoSource);

    // Errors use the same numbering as warnings, so the id 0 here belongs to the same list as the
    // ids 1 and 2 above.
    BencodedList errors;
    state_.SerializeErrors(errors);
    ASSERT_EQ(errors.GetCount(), 1u);
    EXPECT_EQ(errors.GetDictAt(0)->GetInt64("id"), 0);
    ASSERT_NE(errors.GetDictAt(0)->GetDict("data"), nullptr);
    EXPECT_EQ(errors.GetDictAt(0)->GetDict("data")->GetInt("error"), SE_FS_DATABASE_ERROR);
}

// Whether the no-source warning shows is the folder's core's to say, not the
// process's.
TEST_F(FolderStateTest, TheNoSourceWarningShowsAsTheFoldersCoreSays) {
    state_.AppendError(std::make_shared<TransferWarningNoSource>(1, 10));
    // A settings object of its own makes sure that the two stores in the loop reach different
    // switches.
    owner_.general = std::make_shared<GeneralSettings>();
    for (const bool core : {false, true}) {
        SCOPED_TRACE(core);
        // The process always says the opposite of the core, so code that asked the process would
        // fail in both rounds.
        ProcessGeneralSettings()->enable_warning_no_source.store(!core);
        owner_.general->enable_warning_no_source.store(core);
        BencodedList listed;
        state_.SerializeWarnings(listed, true, false);
        EXPECT_EQ(listed.GetCount(), core ? 1u : 0u);
    }
}

TEST_F(FolderStateTest, PositionsOutsideTheListOrOfTheWrongKindChangeNothing) {
    state_.AppendError(Critical(4, SE_FS_DATABASE_ERROR));
    state_.AppendError(Locked("a"));
    // With an error at 0 and a warning at 1, position 0 exists but holds no warning, 2 is the
    // first past the end, and 1000 is far outside.
    for (size_t position : {size_t{0}, size_t{2}, size_t{1000}}) {
        // One entry is put in beforehand, so that a count of 1 afterwards shows that the
        // dictionary was neither filled nor emptied.
        BencodedDict info;
        info.SetInt("untouched", 1);
        state_.GetWarningInfo(info, position, true);
        EXPECT_EQ(info.GetCount(), 1u) << position;
        state_.IgnoreWarning(position);
        EXPECT_FALSE(state_.BuildNoSourceWarningTree(position)) << position;
        EXPECT_FALSE(state_.IgnoreInvalidatedFiles(position, "a")) << position;
        BencodedDict tree;
        // A refused tree request returns false and also puts SE_NO_WARNING into the dictionary, so
        // a caller that passes on only the dictionary still reports the reason.
        EXPECT_FALSE(state_.GetNoSourceWarningTree(tree, position, false, "", 0, 0));
        EXPECT_EQ(tree.GetInt("error"), SE_NO_WARNING) << position;
        BencodedDict invalidated;
        EXPECT_FALSE(state_.GetInvalidatedFilesWarningTree(invalidated, position, false, "", 0, 0));
        EXPECT_EQ(invalidated.GetInt("error"), SE_NO_WARNING) << position;
    }
    // A warning, but not of the type a tree operation asks for.
    EXPECT_FALSE(state_.BuildNoSourceWarningTree(1));
    BencodedDict wrong_type;
    EXPECT_FALSE(state_.GetInvalidatedFilesWarningTree(wrong_type, 1, false, "", 0, 0));
    EXPECT_EQ(wrong_type.GetInt("error"), SE_NO_WARNING);
    EXPECT_FALSE(state_.IgnoreInvalidatedFiles(1, "a"));
    // None of the refused positions was turned into a neighbouring one: the real warning at 1 is
    // still not ignored, and no refused tree request left a job behind.
    EXPECT_FALSE(std::dynamic_pointer_cast<TransferWarning>(state_.GetRecords()[1])->IsIgnored());
    EXPECT_TRUE(owner_.scheduled.empty());
    BencodedDict info;
    // The counterpart of the loop: at a valid position the same call does fill the dictionary.
    state_.GetWarningInfo(info, 1, false);
    EXPECT_EQ(info.GetInt64("warning_type"), kWarningFileLocked);
}

TEST_F(FolderStateTest, IgnoringFoldsLockedFileWarningsButNotPermissionWarnings) {
    state_.AppendError(Locked("first", true));
    state_.AppendError(Locked("second"));
    auto permissions = [](const std::string& path, bool ignored) {
        auto warning = std::make_shared<TransferWarningFilePermissions>();
        warning->AddFile(path);
        warning->SetIgnored(ignored);
        return warning;
    };
    state_.AppendError(permissions("p1", true));
    state_.AppendError(permissions("p2", false));
    // Filing the four warnings was told too. Clearing the events leaves only what ignoring does.
    owner_.events.clear();

    // The second warning becomes ignored while an ignored one of its type is already held, so its
    // file moves there and the record goes. The older record survives, with its own file first.
    state_.IgnoreWarning(1);
    ASSERT_EQ(state_.GetRecords().size(), 3u);
    auto survivor = std::dynamic_pointer_cast<TransferWarningFileLocked>(state_.GetRecords()[0]);
    ASSERT_NE(survivor, nullptr);
    EXPECT_EQ(survivor->GetFiles(), (std::list<std::string>{"first", "second"}));
    EXPECT_EQ(owner_.Count(RecordEvent::kRemoved), 1u);

    // The fold moved the later records down by one, so "p2" is now at 2 and no longer at 3.
    state_.IgnoreWarning(2);
    EXPECT_EQ(state_.GetRecords().size(), 3u) << "permission warnings are not folded";
}

TEST_F(FolderStateTest, RecheckRefreshesEveryIntervalAndTellsChangesOnce) {
    owner_.settings->Set<int>(TS_recheck_errors_interval, 30);
    // An empty list does not start the interval.
    Advance(100);
    // If this pass over an empty list started the interval, the pass below, made at the same time,
    // would skip its checks.
    state_.RecheckErrors();
    auto changing = std::make_shared<ScriptedWarning>();
    changing->answer = 2;
    state_.AppendError(changing);
    auto staying = std::make_shared<ScriptedWarning>(kWarningConflictFileName);
    state_.AppendError(staying);
    owner_.events.clear();

    // Both warnings are checked, but only the answer of 2 is told; the one that answers 1 stays
    // without an event.
    state_.RecheckErrors();
    EXPECT_EQ(changing->refreshes, 1);
    EXPECT_EQ(owner_.Count(RecordEvent::kUpdated), 1u);
    // The interval is 30, so 29 after the last pass nothing is checked, and one more makes it due.
    Advance(29);
    state_.RecheckErrors();
    EXPECT_EQ(changing->refreshes, 1) << "within the interval";
    Advance(1);
    changing->answer = 0;
    state_.RecheckErrors();
    EXPECT_EQ(changing->refreshes, 2);
    EXPECT_EQ(owner_.Count(RecordEvent::kRemoved), 1u);
    ASSERT_EQ(state_.GetRecords().size(), 1u);
    EXPECT_EQ(state_.GetRecords()[0], staying);
    // The record that stays was checked in the same two passes as the other: the interval belongs
    // to the list and is not kept for each record.
    EXPECT_EQ(staying->refreshes, 2);
}

// Both records wait for 20. At 19 neither is checked; at 20 each is asked once whether it still
// stands. The one that answers 1 is shown and told as added, the one that answers 0 is dropped. No
// removal is told for it, because listeners never heard of it.
TEST_F(FolderStateTest, ADelayedRecordShowsOnceItsDelayPassedAndItStillStands) {
    auto delayed = std::make_shared<ScriptedWarning>(kWarningTrackerError, 20);
    delayed->SetActivated(false);
    state_.AppendError(delayed);
    EXPECT_TRUE(owner_.events.empty()) << "not told before it shows";
    auto gone = std::make_shared<ScriptedWarning>(kWarningConflictFileName, 20);
    gone->SetActivated(false);
    gone->answer = 0;
    state_.AppendError(gone);

    Advance(19);
    state_.RecheckErrors();
    EXPECT_EQ(delayed->refreshes + gone->refreshes, 0);
    Advance(1);
    state_.RecheckErrors();
    EXPECT_TRUE(delayed->IsActivated());
    ASSERT_EQ(state_.GetRecords().size(), 1u);
    ASSERT_EQ(owner_.events.size(), 1u) << "the record that did not stand goes untold";
    EXPECT_EQ(owner_.events[0].event, RecordEvent::kAdded);
    EXPECT_EQ(owner_.events[0].record, delayed);
}

TEST_F(FolderStateTest, ArrivedPiecesReachThePieceErrorsOfTheFolder) {
    auto a = MakeEntry(1, "a");
    auto bad = std::make_shared<BadPieceFileEntryError>(owner_.settings, a->MakeLink(), 3, 5);
    // The error must stand before the piece arrives, otherwise its disappearance at the end would
    // prove nothing.
    ASSERT_TRUE(bad->Refresh());
    state_.AddError(std::make_shared<TransferErrorFileEntry>(bad));
    a->held_pieces = {3};
    // The entry says which pieces it holds, and those are struck from the piece errors inside the
    // records. An error left without pieces is then expected to be gone after the next recheck.
    state_.RemoveHavePieces(*a);
    EXPECT_TRUE(bad->GetPieces().empty());
    state_.RecheckErrors();
    EXPECT_TRUE(state_.GetRecords().empty());
}

TEST_F(FolderStateTest, TheStateDictionaryTellsFlagsAndErrors) {
    state_.AddPauseFlags(FolderState::kPausedTag);
    state_.SetDownloadPaused(true);
    BencodedDict quiet;
    state_.SerializeState(quiet);
    // Each origin of a pause has its own key, so a pause by tag leaves "paused" at 0.
    EXPECT_EQ(quiet.GetInt("pausedTag"), 1);
    EXPECT_EQ(quiet.GetInt("paused"), 0);
    EXPECT_EQ(quiet.GetInt("downloadPaused"), 1);
    // Without errors the key is absent, unlike in the saved state, which writes an empty list. A
    // reader must accept a missing list.
    EXPECT_EQ(quiet.GetList("errors"), nullptr);
    state_.AddError(Critical(5, SE_FS_NO_PERMISSIONS));
    state_.AddError(Locked("a"));
    BencodedDict with_errors;
    state_.SerializeState(with_errors);
    ASSERT_NE(with_errors.GetList("errors"), nullptr);
    // Two records are held but only the error is listed: warnings do not appear in the state
    // dictionary.
    ASSERT_EQ(with_errors.GetList("errors")->GetCount(), 1u);
    EXPECT_EQ(with_errors.GetList("errors")->GetDictAt(0)->GetInt("scope"), 5);
    EXPECT_EQ(with_errors.GetList("errors")->GetDictAt(0)->GetInt("error"), SE_FS_NO_PERMISSIONS);
}

TEST_F(FolderStateTest, AnErrorIsLoggedWhenItComesAndWhenItGoes) {
    StartTestLog();
    // The ring may hold lines of earlier tests: count what this one adds.
    const std::string added = "SF[AAAA:BBBB]: folder error 110 (scope 4): disk I/O error";
    const std::string cleared = "SF[AAAA:BBBB]: folder error 110 (scope 4) cleared";
    const int added_before = LogLineCount(added);
    const int cleared_before = LogLineCount(cleared);
    // This shorter text is the beginning of both lines above, so it counts additions and removals
    // alike. The error accounts for two matches, and a third would mean that the warning was
    // logged as an error.
    const int any_before = LogLineCount("SF[AAAA:BBBB]: folder error");
    state_.AddError(Critical(4, SE_FS_DATABASE_ERROR, "disk I/O error"));
    EXPECT_EQ(LogLineCount(added), added_before + 1);
    state_.RemoveErrors(4);
    EXPECT_EQ(LogLineCount(cleared), cleared_before + 1);
    state_.AddError(Locked("a"));
    EXPECT_EQ(LogLineCount("SF[AAAA:BBBB]: folder error"), any_before + 2)
        << "warnings are not errors";
}

TEST_F(FolderStateTest, AStateWithoutOwnerTakesNoRecords) {
    ExpectSoftAssert expected("folder_state.cc");
    FolderState orphan(nullptr);
    orphan.AddError(Critical(4, SE_FS_DATABASE_ERROR));
    EXPECT_TRUE(orphan.GetRecords().empty());
    BencodedList list;
    orphan.SerializeErrors(list);
    orphan.SerializeWarnings(list, true, true);
    EXPECT_EQ(list.GetCount(), 0u);
    // Adding, listing errors and listing warnings each raise one soft assert, three in all, and
    // then return without effect. Reading the records raises none.
    EXPECT_EQ(expected.count(), 3);
}

}  // namespace
