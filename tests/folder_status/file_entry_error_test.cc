// Per-file error aggregates: the messages a user reads for failures of many
// files, how aggregates of one kind fold together and how they drop the files
// that no longer fail.
#include "sync/folder_status/file_entry_error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/folder_status/folder_state_fakes.h"

namespace {

using folderstate::FakeEntry;
using folderstate::MakeEntry;

std::shared_ptr<TransferSettings> Settings() {
    auto settings = std::make_shared<TransferSettings>();
    TransferSettings::InitDefinitions(settings);
    return settings;
}

// A failure of `entry`, recorded as the failing code records it.
std::shared_ptr<FileEntryError> FailureOf(const std::shared_ptr<FakeEntry>& entry, int32_t kind,
                                          int32_t code) {
    // Kind comes first, then code. Null settings are passed, so tests that need settings call
    // SetFile themselves.
    auto error = std::make_shared<FileEntryError>(kind, code);
    error->SetFile(entry->MakeLink(), nullptr);
    return error;
}

TEST(FileEntryErrorTest, KindsHaveTheirNamesAndOnlyTransientKindsAreQuiet) {
    struct Row {
        int32_t kind;
        const char* name;
        bool quiet;
    };
    // Quiet and unnamed are different things: 0 has a name and is quiet, 8 to 10 are unnamed and
    // quiet, while 15, -1 and 1000 are unnamed but not quiet. Numbers outside the table must give
    // "unknown" as well.
    const Row rows[] = {
        {0, "ERROR_NO_ERROR", true},
        {1, "ERROR_PARENT_CHANGED", false},
        {2, "ERROR_FILE_CHANGED", false},
        {3, "ERROR_PARENT_REMOVED", false},
        {4, "ERROR_FILE_REMOVED", false},
        {5, "ERROR_BAD_FILE_HASH", false},
        {6, "ERROR_FILE_LOCKED", false},
        {7, "ERROR_FIX_SUFFIX_FILE", false},
        {8, "unknown", true},
        {9, "unknown", true},
        {10, "unknown", true},
        {11, "ERROR_BAD_PIECE_HASH", false},
        {12, "ERROR_INACTIVE_TIMEOUT", false},
        {13, "ERROR_WRITE_TO_DISK", false},
        {14, "ERROR_RECHECK", false},
        {15, "unknown", false},
        {-1, "unknown", false},
        {1000, "unknown", false},
    };
    for (const Row& row : rows) {
        EXPECT_STREQ(BaseFileEntryError::GetErrorName(row.kind), row.name) << row.kind;
        EXPECT_EQ(FileEntryError(row.kind, 0).IsQuiet(), row.quiet) << row.kind;
    }
}

TEST(FileEntryErrorTest, TheCodeTextIsTheNumberAndEmptyForNoCode) {
    // The constructor with one argument takes a code, not a kind, so 63 is the code and the kind
    // stays ERROR_NO_ERROR.
    FileEntryError from_code(63);
    EXPECT_EQ(from_code.GetKind(), ERROR_NO_ERROR);
    EXPECT_EQ(from_code.GetCode(), 63);
    EXPECT_EQ(from_code.GetCodeText(), "63");
    FileEntryError without_code(ERROR_BAD_FILE_HASH, 0);
    EXPECT_EQ(without_code.GetCodeText(), "");
}

TEST(FileEntryErrorTest, ASingleFileIsDescribedByItsKind) {
    struct Row {
        int32_t kind;
        int32_t code;
        const char* expected;
    };
    // Code 0 drops the whole ", error: N" ending. The suffix kind has a sentence of its own, and
    // the other kinds listed here share the general one.
    const Row rows[] = {
        {ERROR_FIX_SUFFIX_FILE, 2,
         "Cannot finish /root/a/b download: problem moving it to its location, error: 2"},
        {ERROR_FIX_SUFFIX_FILE, 0,
         "Cannot finish /root/a/b download: problem moving it to its location"},
        {ERROR_PARENT_CHANGED, 2, "Can't download /root/a/b, error: 2"},
        {ERROR_BAD_FILE_HASH, 0, "Can't download /root/a/b"},
    };
    auto entry = MakeEntry(1, "a/b");
    for (const Row& row : rows) {
        EXPECT_EQ(FailureOf(entry, row.kind, row.code)->GetDescription(), row.expected)
            << row.kind << " " << row.code;
    }
}

TEST(FileEntryErrorTest, FailuresOfOneKindFoldIntoOneMessageWithTheirTextsInTextOrder) {
    auto a = MakeEntry(1, "a");
    auto b = MakeEntry(2, "b");
    auto c = MakeEntry(3, "c");
    std::shared_ptr<FileEntryError> held = FailureOf(a, ERROR_PARENT_CHANGED, 2);
    // The held record keeps naming its own file a; a merged file only adds to the count and its
    // code to the list of texts, which turns "error" into "errors".
    EXPECT_TRUE(held->Merge(FailureOf(b, ERROR_PARENT_CHANGED, 13)));
    // Texts stand in text order, not in numeric order.
    EXPECT_EQ(held->GetDescription(), "Can't download /root/a and 1 more, errors: 13\n2");

    EXPECT_TRUE(held->Merge(FailureOf(c, ERROR_PARENT_CHANGED, 5)));
    EXPECT_EQ(held->GetDescription(), "Can't download /root/a and 2 more, errors: 13\n2\n5");
    // The same code twice is one text.
    EXPECT_TRUE(held->Merge(FailureOf(c, ERROR_PARENT_CHANGED, 13)));
    // c was merged before, so the count stays at 2. Its earlier 5 also stays in the list, although
    // the newer failure of c carried 13.
    EXPECT_EQ(held->GetDescription(), "Can't download /root/a and 2 more, errors: 13\n2\n5");
}

TEST(FileEntryErrorTest, KindsNeverMergeAndBlockCheckFailuresNeverMerge) {
    auto a = MakeEntry(1, "a");
    auto b = MakeEntry(2, "b");
    std::shared_ptr<FileEntryError> held = FailureOf(a, ERROR_PARENT_CHANGED, 2);
    const std::string before = held->GetDescription();
    EXPECT_FALSE(held->Merge(FailureOf(b, ERROR_FILE_CHANGED, 13)));
    EXPECT_FALSE(held->Merge(nullptr));
    // A refused merge must leave the record as it was, both its message and its list of merged
    // files.
    EXPECT_EQ(held->GetDescription(), before);
    // The record's own file is not part of GetFiles, so the list is empty until a merge succeeds.
    EXPECT_TRUE(held->GetFiles().empty());

    auto recheck = std::make_shared<RecheckFileEntryError>(5, false);
    recheck->SetFile(a->MakeLink(), nullptr);
    auto other = std::make_shared<RecheckFileEntryError>(5, false);
    other->SetFile(b->MakeLink(), nullptr);
    // Same class and same code but another file: this type refuses even what a plain record of one
    // kind would fold in.
    EXPECT_FALSE(recheck->Merge(other));
    EXPECT_EQ(recheck->GetDescription(), "Can't check file blocks /root/a, error: 5");
}

TEST(FileEntryErrorTest, RefreshDropsFilesThatNoLongerFailAndNamesTheLowestSerial) {
    // The serials do not follow the letters: b has 2, c has 3 and a has 5. Once b drops out, c is
    // the lowest of the merged files and takes over the record.
    auto a = MakeEntry(5, "a");
    auto b = MakeEntry(2, "b");
    auto c = MakeEntry(3, "c");
    std::shared_ptr<FileEntryError> held = FailureOf(a, ERROR_PARENT_CHANGED, 2);
    held->Merge(FailureOf(b, ERROR_PARENT_CHANGED, 13));
    held->Merge(FailureOf(c, ERROR_PARENT_CHANGED, 5));

    // b arrived whole; c is still missing pieces; a still fails but was never
    // one of the merged files.
    b->have = b->pieces;
    EXPECT_TRUE(held->Refresh());
    EXPECT_EQ(held->GetFiles().size(), 1u);
    // File, path and code text all move to c together, so the message shows c's code 5 and no
    // longer a's 2 or b's 13.
    EXPECT_EQ(held->GetFile().GetSerial(), 3);
    EXPECT_EQ(held->GetPath(), "/root/c");
    EXPECT_EQ(held->GetCodeText(), "5");
    EXPECT_EQ(held->GetDescription(), "Can't download /root/c, error: 5");

    // The record now stands on c alone: a still fails, but it is no longer
    // what the record names.
    c.reset();
    // Destroying the entry leaves a link that does not resolve, which counts as no longer failing.
    // With no merged file left the record has nothing to stand on, and false tells the holder so.
    EXPECT_FALSE(held->Refresh());
    EXPECT_TRUE(held->GetFiles().empty());
}

TEST(FileEntryErrorTest, AnAggregateAloneStandsWhileItsFileIsIncomplete) {
    struct Row {
        const char* label;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(FakeEntry&);
        bool stands;
    };
    const Row rows[] = {
        {"missing pieces", [](FakeEntry&) {}, true},
        {"complete", [](FakeEntry& e) { e.have = e.pieces; }, false},
        {"complete but downloading",
         [](FakeEntry& e) {
             e.have = e.pieces;
             // An active download outweighs the full piece count, so the record stays although
             // have equals pieces.
             e.downloading = true;
         },
         true},
        {"a folder",
         [](FakeEntry& e) {
             e.type = FolderEntry::kFolder;
             e.pieces = 0;
         },
         false},
        {"an empty file",
         [](FakeEntry& e) {
             e.size = 0;
             // With no pieces and no size there is nothing to fetch, so the failure is over.
             e.pieces = 0;
         },
         false},
        {"a file of size 0 that claims pieces",
         [](FakeEntry& e) {
             e.size = 0;
             // Equal counts do not make this file complete: with size 0 and pieces claimed the
             // record stands, unlike the "complete" row, which differs only in size.
             e.have = e.pieces;
         },
         true},
        {"deleted", [](FakeEntry& e) { e.state = FolderEntry::kDeleted; }, false},
        {"under a deleted folder", [](FakeEntry& e) { e.ancestors_created = false; }, false},
        {"replaced by another version", [](FakeEntry& e) { e.alive = false; }, false},
    };
    for (const Row& row : rows) {
        auto entry = MakeEntry(1, "a");
        // The entry is changed before the failure is recorded, so Refresh judges the record's own
        // file, with no merged files involved.
        row.change(*entry);
        EXPECT_EQ(FailureOf(entry, ERROR_FILE_CHANGED, 0)->Refresh(), row.stands) << row.label;
    }
}

TEST(FileEntryErrorTest, EqualityComparesKindFileAndMergedFiles) {
    auto a = MakeEntry(1, "a");
    auto b = MakeEntry(2, "b");
    // The last two arguments are kind and code, so these two records differ in code only, 2
    // against 5.
    EXPECT_TRUE(FailureOf(a, 1, 2)->Equals(FailureOf(a, 1, 5)))
        << "the code of the own file is not compared";
    EXPECT_FALSE(FailureOf(a, 1, 2)->Equals(FailureOf(b, 1, 2)));
    EXPECT_FALSE(FailureOf(a, 1, 2)->Equals(FailureOf(a, 2, 2)));
    EXPECT_FALSE(FailureOf(a, 1, 2)->Equals(nullptr));
    std::shared_ptr<FileEntryError> merged = FailureOf(a, 1, 2);
    merged->Merge(FailureOf(b, 1, 2));
    // Same kind and own file, but only one side has b merged in.
    EXPECT_FALSE(merged->Equals(FailureOf(a, 1, 2)));
    std::shared_ptr<FileEntryError> same = FailureOf(a, 1, 7);
    same->Merge(FailureOf(b, 1, 2));
    // The own codes 2 and 7 differ and are ignored; kind, own file a and the merged b agree.
    EXPECT_TRUE(merged->Equals(same));
}

TEST(FileEntryErrorTest, SettingTheSameFileAgainChangesNothing) {
    auto a = MakeEntry(1, "a");
    auto settings = Settings();
    auto error = std::make_shared<FileEntryError>(1, 0);
    error->SetFile(a->MakeLink(), settings);
    EXPECT_EQ(error->GetSettings(), settings);
    // The path is recorded when the file is first set. Setting the same file again does not look
    // it up anew, so the changed path must not show below.
    a->full_path = "/elsewhere/a";
    error->SetFile(a->MakeLink(), nullptr);
    EXPECT_EQ(error->GetPath(), "/root/a");
    EXPECT_EQ(error->GetSettings(), settings) << "no settings given keeps the recorded ones";
    // A file that does not resolve leaves no path.
    auto gone = MakeEntry(2, "gone");
    // The link is taken while the entry exists and used after it is destroyed; it is a different
    // file from a, so the old path must be cleared and not kept.
    FileEntryLink link = gone->MakeLink();
    gone.reset();
    error->SetFile(link, nullptr);
    EXPECT_EQ(error->GetPath(), "");
}

// The torrent engine's answer, set by the test per serial number.
class FakeTransfers final : public FileTransferActivity {
public:
    State GetTransferState(const FolderEntry& entry) const override {
        auto found = states.find(entry.GetSerial());
        // A serial the test has not set counts as having no transfer, which leaves the decision to
        // the entry itself.
        return found != states.end() ? found->second : kNoTransfer;
    }
    std::map<int32_t, State> states;
};

TEST(FileEntryErrorTest, StalledTransfersStayUntilTheyRunAgainOrNeedNothing) {
    auto settings = Settings();
    auto transfers = std::make_shared<FakeTransfers>();
    auto a = MakeEntry(1, "a");
    auto b = MakeEntry(2, "b");
    auto c = MakeEntry(3, "c");
    auto held = std::make_shared<TimeoutTorrentError>(a->MakeLink(), transfers);
    // The constructor already got the link; this call adds the settings to the record.
    held->SetFile(a->MakeLink(), settings);
    EXPECT_TRUE(held->Merge(std::make_shared<TimeoutTorrentError>(b->MakeLink(), transfers)));
    EXPECT_TRUE(held->Merge(std::make_shared<TimeoutTorrentError>(c->MakeLink(), transfers)));
    // A plain file failure has another kind and is refused, so the count below stays at "2 more".
    EXPECT_FALSE(held->Merge(std::make_shared<FileEntryError>(1, 0)));
    EXPECT_EQ(held->GetDescription(),
              "Transfers for file /root/a and 2 more are aborted by timeout");

    // The keys are serial numbers: 1 is a and 2 is b. c has no key, so it is judged by whether it
    // still needs a download.
    transfers->states[1] = FileTransferActivity::kActive;    // runs again: dropped
    transfers->states[2] = FileTransferActivity::kInactive;  // still stalled: stays
    c->needs_download = false;                               // no transfer, nothing to get
    EXPECT_TRUE(held->Refresh());
    ASSERT_EQ(held->GetFiles().size(), 1u);
    // With one file left the message switches to the singular form and names b, since a has left
    // the record.
    EXPECT_EQ(held->GetDescription(), "Transfer for file /root/b is aborted by timeout");

    transfers->states[2] = FileTransferActivity::kActive;
    EXPECT_FALSE(held->Refresh());
    // When the last stalled file runs again, Refresh returns false and the message is empty, not a
    // sentence without a file.
    EXPECT_EQ(held->GetDescription(), "");
}

TEST(FileEntryErrorTest, StalledFilesWithoutTransferStayWhileCreatedAndNeeded) {
    auto settings = Settings();
    auto a = MakeEntry(1, "a");
    // With no transfer source at all, the record must rely on the entry: it stays while the file
    // is created and needed, and ends once a parent folder is gone.
    auto held = std::make_shared<TimeoutTorrentError>(a->MakeLink(), nullptr);
    held->SetFile(a->MakeLink(), settings);
    EXPECT_TRUE(held->Refresh());
    a->ancestors_created = false;
    EXPECT_FALSE(held->Refresh());
}

TEST(FileEntryErrorTest, PieceFailuresDescribeFilesAndCodes) {
    auto settings = Settings();
    auto a = MakeEntry(1, "a");
    auto b = MakeEntry(2, "b");
    // The last two arguments are the piece number and the code.
    auto bad = std::make_shared<BadPieceFileEntryError>(settings, a->MakeLink(), 0, 0);
    // A second piece of the same file adds no "and 1 more": the message counts files, not pieces.
    bad->AddPiece(a->MakeLink(), 3, 0);
    ASSERT_TRUE(bad->Refresh());
    // The one distinct text is empty.
    EXPECT_EQ(bad->GetDescription(), "Bad pieces in /root/a, error: ");
    EXPECT_TRUE(
        bad->Merge(std::make_shared<BadPieceFileEntryError>(settings, b->MakeLink(), 1, 0)));
    // Both files failed with code 0, so there is still one distinct text and the singular "error"
    // stays. Unlike the general message, this one keeps its ending when the text is empty.
    EXPECT_EQ(bad->GetDescription(), "Bad pieces in /root/a and 1 more, error: ");

    auto write = std::make_shared<WritePieceFileEntryError>(settings, a->MakeLink(), 0, 28);
    EXPECT_FALSE(write->Merge(bad)) << "kinds never merge";
    EXPECT_TRUE(
        write->Merge(std::make_shared<WritePieceFileEntryError>(settings, a->MakeLink(), 1, 5)));
    // After the merge the record reports the code of the failure merged in, 5, while the message
    // lists both codes.
    EXPECT_EQ(write->GetCode(), 5);
    ASSERT_TRUE(write->Refresh());
    // Both pieces belong to a, so there is one file with two texts, and "28" sorts before "5" as
    // text.
    EXPECT_EQ(write->GetDescription(), "Can't write /root/a, errors: 28\n5");
}

TEST(FileEntryErrorTest, PieceFailuresWithTheSamePiecesInOtherFilesAreEqual) {
    auto settings = Settings();
    auto a = MakeEntry(1, "a");
    auto b = MakeEntry(2, "b");
    auto first = std::make_shared<BadPieceFileEntryError>(settings, a->MakeLink(), 4, 5);
    auto second = std::make_shared<BadPieceFileEntryError>(settings, b->MakeLink(), 4, 5);
    // Piece 4 with code 5 matches on both sides; the files a and b are not compared, in contrast
    // to plain file failures.
    EXPECT_TRUE(first->Equals(second));
    EXPECT_FALSE(
        first->Equals(std::make_shared<BadPieceFileEntryError>(settings, b->MakeLink(), 4, 6)));
    // Same piece and code, but a write failure is another kind than a bad piece.
    EXPECT_FALSE(
        first->Equals(std::make_shared<WritePieceFileEntryError>(settings, b->MakeLink(), 4, 5)));
}

TEST(FileEntryErrorTest, ArrivedPiecesMendPieceFailures) {
    auto settings = Settings();
    auto a = MakeEntry(1, "a");
    auto b = MakeEntry(2, "b");
    // The record starts with three pieces: 0 and 2 of a, and 1 of b.
    auto bad = std::make_shared<BadPieceFileEntryError>(settings, a->MakeLink(), 0, 5);
    bad->AddPiece(a->MakeLink(), 2, 5);
    bad->AddPiece(b->MakeLink(), 1, 5);

    a->held_pieces = {0};
    // Only pieces of the given entry that it now holds are removed: piece 0 of a goes, while piece
    // 2 of a and piece 1 of b remain.
    bad->RemoveHavePieces(*a);
    EXPECT_EQ(bad->GetPieces().size(), 2u) << "piece 2 of a is still bad";
    a->held_pieces = {0, 2};
    bad->RemoveHavePieces(*a);
    EXPECT_EQ(bad->GetPieces().size(), 1u);
    // A file that no longer needs a download leaves with its pieces.
    b->needs_download = false;
    // b holds none of its pieces here; not needing the download is enough to drop them.
    bad->RemoveHavePieces(*b);
    EXPECT_TRUE(bad->GetPieces().empty());
    EXPECT_FALSE(bad->Refresh());
}

TEST(FileEntryErrorTest, BlockCheckFailuresNeedANameToSayAnything) {
    auto a = MakeEntry(1, "a");
    // The flag chooses where the name comes from: true uses the path recorded by SetFile, false
    // asks the entry each time the message is built.
    RecheckFileEntryError by_path(0, true);
    EXPECT_EQ(by_path.GetDescription(), "") << "no path recorded";
    by_path.SetFile(a->MakeLink(), nullptr);
    EXPECT_EQ(by_path.GetDescription(), "Can't check file blocks /root/a");

    RecheckFileEntryError by_file(13, false);
    by_file.SetFile(a->MakeLink(), nullptr);
    EXPECT_EQ(by_file.GetDescription(), "Can't check file blocks /root/a, error: 13");
    // From here the link of by_file leads to no usable entry, so its message turns empty, while
    // by_path still has the path it recorded earlier.
    a->alive = false;
    EXPECT_EQ(by_file.GetDescription(), "");
    EXPECT_EQ(by_path.GetDescription(), "Can't check file blocks /root/a");
}

}  // namespace
