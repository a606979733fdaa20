// Folder error and warning records: their stored form byte for byte, the
// creator table that rebuilds them (and drops what it must), when two records
// are the same or fold into one, and the texts and dictionaries they give.
#include "sync/folder_status/transfer_error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sync/core/work/job_activity_monitor.h"
#include "sync/folder_status/file_entry_error.h"
#include "sync/folder_status/files_tree.h"
#include "sync/folder_status/transfer_warning.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"
#include "tests/folder_status/folder_state_fakes.h"
#include "tests/support/soft_assert.h"

namespace {

using folderstate::FakeOwner;
using folderstate::MakeEntry;
using folderstate::RecordClockTest;

// Copies by pointer and length, not as a C string, so zero bytes in a record would survive. A
// serializer failure is reported here, so the callers compare bytes without checking for it again.
std::string Written(const BaseTransferError& record) {
    SyncSerializer out;
    record.Serialize(out);
    EXPECT_EQ(out.Failed(), 0);
    return std::string(reinterpret_cast<const char*>(out.Data()),
                       static_cast<size_t>(out.Length()));
}

// Takes the whole range of the string, so binary peer ids that contain zero bytes reach the parser
// at full length.
BencodedDict Parsed(const std::string& bencoded) {
    return BencodedDict(ByteVector(bencoded.begin(), bencoded.end()));
}

// Runs the same path as loading a stored record: parse, then let FromRecord pick the class. A null
// result means that the record was dropped.
std::shared_ptr<BaseTransferError> Rebuilt(const std::string& bencoded) {
    return BaseTransferError::FromRecord(Parsed(bencoded));
}

// "<length>:<text>"
std::string Str(const std::string& text) {
    return std::to_string(text.size()) + ":" + text;
}

// The clock of the base fixture stamps new records, which is why the expected strings can spell
// out 1700000000 as the time.
class TransferErrorTest : public RecordClockTest {};

TEST_F(TransferErrorTest, ErrorsAreWrittenInTheirKeyOrderWithTheCodeName) {
    // The whole string is compared, so the order of keys is part of the format: type and time come
    // first, then the error's own keys. The critical flag comes last and is written just for the
    // critical class; the plain error below leaves the key out instead of writing 0.
    TransferCriticalError critical(6, SE_FS_ACCESS_REVOKED, "gone");
    EXPECT_EQ(Written(critical), "d4:typei1e12:last_updatedi1700000000e11:error_scopei6e5:error" +
                                     Str("SE_FS_ACCESS_REVOKED") +
                                     "11:description4:gone11:is_criticali1ee");
    // An empty description keeps its key and is written as a string of length 0.
    TransferError plain(4, SE_FS_DATABASE_ERROR, "");
    EXPECT_EQ(Written(plain), "d4:typei1e12:last_updatedi1700000000e11:error_scopei4e5:error" +
                                  Str("SE_FS_DATABASE_ERROR") + "11:description0:e");
}

TEST_F(TransferErrorTest, TheTimeIsWrittenAsItsLow32Bits) {
    TransferError error(6, SE_OPERATION_ABORTED, "");
    // 2^32 + 5 needs 33 bits, and its low 32 bits are 5. The second value, 0xFFFFFFFF, fits
    // exactly and must come out as 4294967295, which shows that the cut-down time is written
    // unsigned and not as -1.
    error.SetLastUpdated((int64_t{1} << 32) + 5);
    EXPECT_NE(Written(error).find("12:last_updatedi5e"), std::string::npos) << Written(error);
    error.SetLastUpdated(0xFFFFFFFFll);
    EXPECT_NE(Written(error).find("12:last_updatedi4294967295e"), std::string::npos);
}

TEST_F(TransferErrorTest, ABrokenDescriptionIsWrittenAsValidText) {
    // The byte 0xff cannot occur in UTF-8 and is replaced by one question mark, while the two
    // bytes c3 a9 form a valid character and stay. One byte replaces one byte, so the length
    // prefix is still 13. It has to be computed from the repaired text, or the record could not be
    // parsed back.
    TransferError error(6, SE_OPERATION_ABORTED, std::string("bad \xff byte \xc3\xa9"));
    const std::string written = Written(error);
    EXPECT_NE(written.find("11:description" + Str("bad ? byte \xc3\xa9")), std::string::npos)
        << written;
}

TEST_F(TransferErrorTest, WarningsAreWrittenWithTheirOwnKeysLast) {
    // The type, time, warning type and ignored flag come first for a warning, followed by what its
    // class adds. Here that is the list of files in the order they were added.
    TransferWarningFileLocked locked;
    locked.AddFile("a/b");
    locked.AddFile("c");
    locked.SetIgnored(true);
    EXPECT_EQ(Written(locked),
              "d4:typei2e12:last_updatedi1700000000e12:warning_typei2e7:ignoredi1e"
              "5:filesl3:a/b1:cee");

    PeerID peer;
    // Fills the 20 bytes with the letters a to t, so the id can be read in the expected string.
    // The e after the t closes the dictionary and is not part of the id.
    for (size_t i = 0; i < PeerID::kSize; ++i) peer.bytes[i] = static_cast<uint8_t>('a' + i);
    TransferWarningPeerTimeDiff time_diff(peer);
    EXPECT_EQ(Written(time_diff),
              "d4:typei2e12:last_updatedi1700000000e12:warning_typei4e7:ignoredi0e"
              "7:peer_id20:abcdefghijklmnopqrste");

    TransferWarningNoSource no_source(3, 4096);
    EXPECT_EQ(Written(no_source),
              "d4:typei2e12:last_updatedi1700000000e12:warning_typei7e7:ignoredi0e"
              "5:counti3e4:sizei4096ee");

    // A tree is written as a dictionary with a list of file names and a list of folders, and each
    // folder item holds its name and a nested tree of the same shape. Empty lists are written too,
    // as le.
    auto tree = std::make_shared<FilesTree>();
    tree->GetOrAddFolder("x")->AddFile("y");
    tree->AddFile("z");
    tree->Finalize();
    TransferWarningInvalidatedFiles invalidated(tree);
    EXPECT_EQ(Written(invalidated),
              "d4:typei2e12:last_updatedi1700000000e12:warning_typei9e7:ignoredi0e"
              "4:treed5:filesl1:ze7:foldersld4:name1:x4:treed5:filesl1:ye7:folders"
              "le"    // no folders below x
              "eeee"  // x's tree, x's item, the folders list, the tree
              "e");

    TransferWarningConflictFileName clash;
    clash.SetFile("/root/a", "A");
    EXPECT_EQ(Written(clash),
              "d4:typei2e12:last_updatedi1700000000e12:warning_typei14e"
              "7:ignoredi0ee")
        << "the clashing names are not stored";
}

TEST_F(TransferErrorTest, TheCreatorTableRebuildsEachStoredClass) {
    struct Row {
        const char* label;
        std::string record;
        // Empty: the record is dropped.
        std::string expected;
    };
    // Stops inside the warning type's integer, so each row adds the number with its closing e,
    // then its own keys and the e that ends the dictionary. For example, "d" + head + "8ee" is a
    // complete record of type 8 with no further keys.
    const std::string head = "4:typei2e12:last_updatedi7e12:warning_typei";
    const Row rows[] = {
        {"critical error",
         "d4:typei1e12:last_updatedi7e11:error_scopei6e5:error" + Str("SE_FS_ACCESS_REVOKED") +
             "11:is_criticali1ee",
         "critical"},
        {"critical flag 0",
         "d4:typei1e12:last_updatedi7e11:error_scopei6e5:error" + Str("SE_FS_ACCESS_REVOKED") +
             "11:is_criticali0ee",
         "plain"},
        {"neither flag nor scope",
         "d4:typei1e12:last_updatedi7e5:error" + Str("SE_FS_ACCESS_REVOKED") + "e", ""},
        {"no time", "d4:typei1e11:error_scopei6e5:error" + Str("SE_FS_ACCESS_REVOKED") + "e", ""},
        {"time 0",
         "d4:typei1e12:last_updatedi0e11:error_scopei6e5:error" + Str("SE_FS_ACCESS_REVOKED") + "e",
         ""},
        {"unknown type", "d4:typei3e12:last_updatedi7e11:error_scopei6ee", ""},
        {"conflict", "d" + head + "1e5:filesl7:/root/aee", "warning 1"},
        {"locked", "d" + head + "2e5:filesl1:aee", "warning 2"},
        {"modified", "d" + head + "3e5:filesl7:/root/aee", "warning 3"},
        {"write access list", "d" + head + "5e5:filesl1:aee", "warning 5"},
        {"read access list", "d" + head + "10e5:filesl1:aee", "warning 10"},
        {"modification time", "d" + head + "11e5:filesl1:aee", "warning 11"},
        {"invalid name", "d" + head + "12e5:filesl1:aee", "warning 12"},
        {"permissions", "d" + head + "13e5:filesl1:aee", "warning 13"},
        {"files list empty", "d" + head + "2e5:filesleee", ""},
        {"files list missing", "d" + head + "2ee", ""},
        {"peer time", "d" + head + "4e7:peer_id" + Str(std::string(20, 'p')) + "e", "warning 4"},
        {"peer id of 19 bytes", "d" + head + "4e7:peer_id" + Str(std::string(19, 'p')) + "e", ""},
        {"peer id of 21 bytes", "d" + head + "4e7:peer_id" + Str(std::string(21, 'p')) + "e", ""},
        {"peer id all zero", "d" + head + "4e7:peer_id" + Str(std::string(20, '\0')) + "e", ""},
        {"no source", "d" + head + "7e5:counti2e4:sizei9ee", "warning 7"},
        {"no source, no size", "d" + head + "7e5:counti2ee", ""},
        {"invalidated", "d" + head + "9e4:treed5:filesl1:aeee", "warning 9"},
        {"invalidated, empty tree", "d" + head + "9e4:treedee", ""},
        {"type 6", "d" + head + "6e5:filesl1:aee", ""},
        {"tracker error", "d" + head + "8ee", ""},
        {"clashing names", "d" + head + "14ee", ""},
        {"warning type 99", "d" + head + "99e5:filesl1:aee", ""},
    };
    // The critical check comes first because a critical record also answers AsError() and would
    // otherwise be labelled plain. A dropped record leaves the label empty, which matches the
    // empty expectation in the table.
    for (const Row& row : rows) {
        std::shared_ptr<BaseTransferError> made = Rebuilt(row.record);
        std::string kind;
        if (made && made->IsCritical()) {
            kind = "critical";
        } else if (made && made->AsError()) {
            kind = "plain";
        } else if (made && made->AsWarning()) {
            kind = "warning " + std::to_string(made->AsWarning()->GetWarningType());
        }
        EXPECT_EQ(kind, row.expected) << row.label;
        if (made) {
            // The time must be the 7 from the record. A creator that left the construction time in
            // place would make an old record look new after loading.
            EXPECT_EQ(made->GetLastUpdated(), 7) << row.label;
        }
    }
}

TEST_F(TransferErrorTest, ABrokenScopeOrMissingTreeIsDroppedAfterASoftAssertion) {
    {
        // Each case has a block of its own, so its guard covers a single call and names the one
        // source file that is expected to assert. Scope 9 is refused in the error code, the absent
        // tree in the warning code.
        ExpectSoftAssert expected("transfer_error.cc");
        EXPECT_EQ(Rebuilt("d4:typei1e12:last_updatedi7e11:error_scopei9e5:error" +
                          Str("SE_FS_ACCESS_REVOKED") + "e"),
                  nullptr);
    }
    {
        ExpectSoftAssert expected("transfer_warning.cc");
        EXPECT_EQ(Rebuilt("d4:typei2e12:last_updatedi7e12:warning_typei9ee"), nullptr);
    }
}

TEST_F(TransferErrorTest, StoredCodesAreReadByName) {
    std::shared_ptr<BaseTransferError> known =
        Rebuilt("d4:typei1e12:last_updatedi7e11:error_scopei2e5:error" +
                Str("SE_FS_ACCESS_REVOKED") + "11:description3:whye");
    // Stops the test before the lines below dereference a dropped record.
    ASSERT_NE(known, nullptr);
    EXPECT_EQ(known->AsError()->GetCode(), SE_FS_ACCESS_REVOKED);
    EXPECT_EQ(known->AsError()->GetScope(), 2);
    EXPECT_EQ(known->AsError()->GetOwnDescription(), "why");

    // An unknown name or none reads as -1 and still stands.
    for (const std::string& error : {"5:error" + Str("SE_NOT_A_CODE"), std::string()}) {
        std::shared_ptr<BaseTransferError> unknown =
            Rebuilt("d4:typei1e12:last_updatedi7e11:error_scopei2e" + error + "e");
        ASSERT_NE(unknown, nullptr) << error;
        EXPECT_EQ(unknown->AsError()->GetCode(), SE_INVALID_ERROR);
        EXPECT_TRUE(unknown->IsActive());
    }
}

TEST_F(TransferErrorTest, PersistentRecordsComeBackWithWhatTheyCarry) {
    // The quotes in the description check that text passes through unescaped; bencoded strings
    // carry a length and need no quoting.
    TransferCriticalError critical(6, SE_OPERATION_ABORTED, "job \"x\" failed");
    auto back = Rebuilt(Written(critical));
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->IsCritical());
    // The comparison object has to be critical as well, because a critical error does not equal a
    // plain one even when scope, code and description match.
    EXPECT_TRUE(back->Equals(std::make_shared<TransferCriticalError>(
        critical.GetScope(), critical.GetCode(), critical.GetOwnDescription())));

    TransferWarningSetModificationTIme times;
    times.AddFile("x/y");
    times.AddFile("z");
    times.SetIgnored(true);
    // The cast checks the class that was rebuilt, not just its type number. It gives null for
    // another class and also for a dropped record, so one assertion covers both.
    auto times_back =
        std::dynamic_pointer_cast<TransferWarningSetModificationTIme>(Rebuilt(Written(times)));
    ASSERT_NE(times_back, nullptr);
    EXPECT_TRUE(times_back->IsIgnored());
    EXPECT_EQ(times_back->GetFiles(), times.GetFiles());

    auto tree = std::make_shared<FilesTree>();
    tree->GetOrAddFolder("d")->GetOrAddFolder("e")->AddFile("f");
    tree->AddFile("g");
    tree->Finalize();
    TransferWarningInvalidatedFiles invalidated(tree);
    auto invalidated_back =
        std::dynamic_pointer_cast<TransferWarningInvalidatedFiles>(Rebuilt(Written(invalidated)));
    ASSERT_NE(invalidated_back, nullptr);
    // The files are d/e/f and g, so the count covers nested files and leaves out the folders d and
    // e. The first file name is g, the one at the top level, although d/e/f was added before it.
    EXPECT_EQ(invalidated_back->GetCount(), 2);
    EXPECT_EQ(invalidated_back->GetFilesTree()->GetFirstFileName(), "g");
}

TEST_F(TransferErrorTest, KeysAreReadInAnyOrder) {
    // Keys as a dictionary sorts them, not as the writer streams them.
    auto made = Rebuilt("d11:description0:5:error" + Str("SE_FS_NO_PERMISSIONS") +
                        "11:error_scopei5e11:is_criticali1e12:last_updatedi9e4:typei1ee");
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->IsCritical());
    EXPECT_EQ(made->AsError()->GetCode(), SE_FS_NO_PERMISSIONS);
}

TEST_F(TransferErrorTest, OnlyScopeSixErrorsAndTheKeptWarningsArePersistent) {
    // For these errors the scope decides and the critical flag does not: scope 6 is kept with or
    // without the flag, while a critical error of scope 4 is not.
    EXPECT_TRUE(TransferError(6, SE_OPERATION_ABORTED, "").IsPersistent());
    EXPECT_TRUE(TransferCriticalError(6, SE_OPERATION_ABORTED, "").IsPersistent());
    EXPECT_FALSE(TransferCriticalError(4, SE_FS_DATABASE_ERROR, "").IsPersistent());
    EXPECT_FALSE(TransferErrorFileEntry(std::make_shared<FileEntryError>(1, 0)).IsPersistent());
    // A conflict becomes persistent once it is ignored. The answer therefore changes during the
    // life of the object and has to be asked again after SetIgnored().
    TransferWarningConflict conflict;
    EXPECT_FALSE(conflict.IsPersistent());
    conflict.SetIgnored(true);
    EXPECT_TRUE(conflict.IsPersistent());
    EXPECT_TRUE(TransferWarningNoSource(1, 1).IsPersistent());
    EXPECT_TRUE(TransferWarningPeerTimeDiff(PeerID()).IsPersistent());
    EXPECT_FALSE(TransferWarningConflictFileName().IsPersistent());
    EXPECT_FALSE(TransferWarningTrackerError().IsPersistent());
}

TEST_F(TransferErrorTest, APlainErrorEqualsACriticalOneButNotTheOtherWayRound) {
    auto plain = std::make_shared<TransferError>(5, SE_FS_NO_PERMISSIONS, "");
    auto critical = std::make_shared<TransferCriticalError>(5, SE_FS_NO_PERMISSIONS, "");
    // Equality is not symmetric. The plain side compares scope, code and description and accepts a
    // critical record, while the critical side also wants the other one to be critical. Code that
    // looks for an existing record must mind which of the two it calls Equals() on.
    EXPECT_TRUE(plain->Equals(critical));
    EXPECT_FALSE(critical->Equals(plain));
    EXPECT_TRUE(critical->Equals(critical));
    EXPECT_FALSE(plain->Equals(std::make_shared<TransferError>(5, SE_FS_NO_PERMISSIONS, "x")));
    EXPECT_FALSE(plain->Equals(std::make_shared<TransferError>(4, SE_FS_NO_PERMISSIONS, "")));
    EXPECT_FALSE(plain->Equals(nullptr));
    EXPECT_FALSE(plain->Merge(critical)) << "errors never fold";
    // Any two warnings of one type are the same warning.
    auto first = std::make_shared<TransferWarningFileLocked>();
    // The two warnings list different files on purpose: equality looks at the warning type, and
    // joining the lists is left to Merge().
    first->AddFile("a");
    auto second = std::make_shared<TransferWarningFileLocked>();
    second->AddFile("b");
    EXPECT_TRUE(first->Equals(second));
    EXPECT_FALSE(first->Equals(std::make_shared<TransferWarningReadACL>()));
    EXPECT_FALSE(first->Equals(plain));
}

TEST_F(TransferErrorTest, FileEntryRecordsCompareAndFoldThroughTheirAggregates) {
    auto a = MakeEntry(1, "a");
    auto b = MakeEntry(2, "b");
    // Builds a record around a fresh aggregate of the given kind that holds one file and the error
    // number 2, so records made by separate calls share nothing but the entry.
    auto failure = [](const std::shared_ptr<folderstate::FakeEntry>& entry, int32_t kind) {
        auto error = std::make_shared<FileEntryError>(kind, 2);
        error->SetFile(entry->MakeLink(), nullptr);
        return std::make_shared<TransferErrorFileEntry>(error);
    };
    auto held = failure(a, ERROR_PARENT_CHANGED);
    EXPECT_TRUE(held->Equals(failure(a, ERROR_PARENT_CHANGED)));
    // Same kind but another file: the records are not equal, yet they can still fold together, as
    // the merge further down shows. Equality and folding are separate questions here.
    EXPECT_FALSE(held->Equals(failure(b, ERROR_PARENT_CHANGED)));
    EXPECT_FALSE(held->Merge(failure(b, ERROR_FILE_CHANGED)));
    // The code SE_FILE_ENTRY alone is not enough to fold. This plain error has no aggregate whose
    // files could be taken over.
    EXPECT_FALSE(held->Merge(std::make_shared<TransferError>(7, SE_FILE_ENTRY, "other")));
    EXPECT_TRUE(held->Merge(failure(b, ERROR_PARENT_CHANGED)));
    // The text names one file and counts the rest, so two files read as the first path "and 1
    // more". The 2 at the end is the error number, not a count of files.
    EXPECT_EQ(held->GetDescription(), "Can't download /root/a and 1 more, error: 2");
    EXPECT_EQ(held->GetMessage(), held->GetDescription());
    FakeOwner owner;
    EXPECT_EQ(held->Refresh(owner), 1);
    // With all pieces of both files present, nothing is left for the record to report, and
    // Refresh() goes from 1 to 0.
    a->have = a->pieces;
    b->have = b->pieces;
    EXPECT_EQ(held->Refresh(owner), 0);
}

TEST_F(TransferErrorTest, ErrorTextsUseTheDescriptionOrTheCodeText) {
    TransferError bare(5, SE_FS_NO_PERMISSIONS, "");
    const std::string code_text = SyncErrorToText(SE_FS_NO_PERMISSIONS);
    EXPECT_EQ(bare.GetDescription(), code_text);
    EXPECT_EQ(bare.GetMessage(), code_text);
    TransferError described(5, SE_FS_NO_PERMISSIONS, "read-only disk");
    EXPECT_EQ(described.GetDescription(), "read-only disk");
    // The message joins both texts and puts the description in parentheses after the code text.
    // Without a description, as in the bare error above, it is the code text alone.
    EXPECT_EQ(described.GetMessage(), code_text + " (read-only disk)");
    EXPECT_EQ(described.ToString(), "error=101, scope=5, active=1, description=\"read-only disk\"");
    TransferWarningFileLocked warning;
    warning.SetIgnored(true);
    EXPECT_EQ(warning.ToString(), "warning=2, ignored=1, active=1");
}

TEST_F(TransferErrorTest, TheUserInterfaceDictionaryCarriesTheDataOnlyWhenAsked) {
    FakeOwner owner;
    TransferError error(5, SE_FS_NO_PERMISSIONS, "");
    BencodedDict brief;
    error.ToDict(brief, owner, false);
    EXPECT_EQ(brief.GetInt64("type"), 1);
    EXPECT_EQ(brief.GetInt64("last_updated"), kWallStart);
    // The size key counts items: 1 for a single error, and 3 for the warning over three files
    // below. The size inside that warning's data dictionary is a different value, the 4096 bytes.
    EXPECT_EQ(brief.GetInt64("size"), 1);
    EXPECT_EQ(brief.GetDict("data"), nullptr);
    BencodedDict full;
    error.ToDict(full, owner, true);
    const BencodedDict* data = full.GetDict("data");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->GetInt("error_scope"), 5);
    EXPECT_EQ(data->GetInt("error"), SE_FS_NO_PERMISSIONS);
    // The dictionary for the user interface falls back to the code text when the record has no
    // description of its own. The stored form differs and keeps the empty string.
    EXPECT_EQ(data->GetText("description"), SyncErrorToText(SE_FS_NO_PERMISSIONS));

    TransferWarningNoSource no_source(3, 4096);
    BencodedDict warning;
    no_source.ToDict(warning, owner, true);
    EXPECT_EQ(warning.GetInt64("warning_type"), 7);
    EXPECT_EQ(warning.GetInt64("ignored"), 0);
    EXPECT_EQ(warning.GetInt64("size"), 3);
    ASSERT_NE(warning.GetDict("data"), nullptr);
    EXPECT_EQ(warning.GetDict("data")->GetInt64("size"), 4096);
    // The default passed here is true, so a missing key would fail the check as well. The key has
    // to be present and false.
    EXPECT_FALSE(warning.GetDict("data")->GetBool("pending_build_tree", true));
}

TEST_F(TransferErrorTest, AsErrorAndAsWarningHandOutTheRecordOfItsType) {
    std::shared_ptr<BaseTransferError> error =
        std::make_shared<TransferError>(5, SE_FS_NO_PERMISSIONS, "");
    std::shared_ptr<BaseTransferError> warning = std::make_shared<TransferWarningConflict>();
    // Compares addresses, which shows that the same object is handed out and not a copy. A change
    // made through the returned pointer therefore reaches the original record.
    EXPECT_EQ(error->AsError().get(), error.get());
    EXPECT_EQ(error->AsWarning(), nullptr);
    EXPECT_EQ(warning->AsWarning().get(), warning.get());
    EXPECT_EQ(warning->AsError(), nullptr);
}

// A job that is described and runs nothing.
class DescribedJob : public Worker::Job {
public:
    explicit DescribedJob(std::string description) : description_(std::move(description)) {}
    bool Run() override { return true; }
    void Complete() override {}
    std::string GetDescription() const override { return description_; }

private:
    std::string description_;
};

TEST_F(TransferErrorTest, AStuckJobsErrorListsTheRunningJobsAndGoesWithThem) {
    // The clock function captures this variable by reference, so adding to it moves the monitor's
    // time without waiting. The monitor is created with a limit of 60.
    int64_t now = 1000;
    auto monitor = std::make_shared<JobActivityMonitor>(60, [&now] { return now; });
    FakeOwner owner;
    TransferErrorStuckJobs stuck(monitor);
    const std::string headline = SyncErrorToText(SE_STUCK_JOBS_ACTIVITY_ERROR);
    EXPECT_EQ(stuck.GetDescription(), headline + ": \n");
    EXPECT_EQ(stuck.Refresh(owner), 0) << "no job runs";

    auto job = std::make_unique<DescribedJob>("hashing a");
    // No worker runs the job, so the test sends the queued and started notices itself. After them
    // the monitor lists the job, and the record's text gains a line with the activity's display
    // name and the job's description.
    job->SetActivity(kJobActivityDetectStuck, monitor);
    job->NotifyQueued();
    job->NotifyStarted();
    const std::string display = JobActivityInfo::Get(kJobActivityDetectStuck)->display;
    EXPECT_EQ(stuck.GetDescription(), headline + ": \n" + display + ": hashing a");
    EXPECT_EQ(stuck.Refresh(owner), 1);
    // A step of 61 passes the limit of 60. DetectStuckJobs() then does the marking, and the
    // following Refresh() reports it as 2, a change, instead of the plain 1 for a record that
    // stays as it was.
    now += 61;
    monitor->DetectStuckJobs();
    EXPECT_EQ(stuck.Refresh(owner), 2) << "a job newly found stuck changes the record";

    EXPECT_TRUE(stuck.Equals(std::make_shared<TransferErrorStuckJobs>(monitor)));
    // Two records are the same when they watch the same monitor. This one has a monitor of its own
    // and differs, although the class is the same.
    EXPECT_FALSE(stuck.Equals(
        std::make_shared<TransferErrorStuckJobs>(std::make_shared<JobActivityMonitor>())));
    // Destroying the job is enough to take it off the monitor's list; Complete() is not called in
    // this test.
    job.reset();
    EXPECT_EQ(stuck.Refresh(owner), 0);
}

}  // namespace
