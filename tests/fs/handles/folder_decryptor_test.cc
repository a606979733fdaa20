/*
 * Checks that FolderDecryptor turns an encrypted folder copy back into plain files, and that bad
 * input costs no more than the items it touches. EncryptedCopy makes the rows, metadata and data
 * files. The first fixture feeds rows straight to a decryptor in the order they were added:
 * Prepare, then the metadata source, then one RestoreRecord per row. The second saves them as a
 * database and goes through the static Run, which also checks the database and the output folder.
 * Results are read from the output folder and from the report's restored count, failure lines and
 * refusal.
 */
#include "sync/fs/handles/folder_decryptor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fs/handles/encrypted_copy.h"
#include "support/soft_assert.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/sync_secret.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/strfmt.h"
#include "tests/support/temp_folder.h"

namespace {

using decrypttest::Content;
using decrypttest::EncryptedCopy;
using decrypttest::GetFile;
using decrypttest::PutFile;
using decrypttest::Snapshot;
using decrypttest::SnapshotChanges;

// Uses lstat so that a link counts as present even when its target is missing; a check that
// follows links would overlook a dangling one.
bool DecryptedExists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// readlink adds no terminating zero, so the string is built from the returned length. A failure
// gives a marker text that shows up in the failed comparison.
std::string LinkTarget(const std::string& path) {
    char buffer[4096];
    const ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
    return length < 0 ? std::string("<no link>") : std::string(buffer, length);
}

// A restored stream is an extended attribute in Linux's user namespace: the stream "comment" is
// read as user.comment. The marker text keeps a missing stream apart from an empty one.
std::string StreamValue(const std::string& path, const std::string& name) {
    char buffer[65536];
    const ssize_t length =
        lgetxattr(path.c_str(), std::string("user.").append(name).c_str(), buffer, sizeof buffer);
    return length < 0 ? std::string("<no stream>") : std::string(buffer, length);
}

// Every name in the folder, sorted.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(folder))
        names.push_back(item.path().filename().string());
    // Directory iteration has no set order, and the tests compare with literal lists.
    std::sort(names.begin(), names.end());
    return names;
}

// True when some failure line names the text.
bool Reported(const FolderDecryptor::Report& report, const std::string& text) {
    for (const std::string& line : report.failures)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

std::string AllFailures(const FolderDecryptor::Report& report) {
    std::string text;
    for (const std::string& line : report.failures) text.append(line).append("\n");
    return text;
}

// Reads the hash back out of the stored record. It is the key under which the copy keeps that
// file's metadata, so tests can replace or erase the entry.
ByteVector FileHashOf(const EncryptedCopy::Item& item) {
    SyncFileEntry entry;
    EXPECT_TRUE(entry.Construct(item.record.data(), item.record.size(), 0, nullptr, nullptr));
    return entry.GetFileHash().ToByteVector();
}

class FolderDecryptorTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        copy_ = std::make_unique<EncryptedCopy>(dir_ + "/encrypted");
        // Only named here, not made, so that tests can check that a refused run leaves no output
        // folder behind.
        out_ = dir_ + "/out";
    }

    // Runs every row of the copy, in order, through a decryptor of the secret.
    FolderDecryptor::Report Restore(const std::string& secret = std::string()) {
        // An empty argument stands for the copy's own secret, so an empty secret can't be tested
        // through this method. Each call builds a new decryptor, and its report therefore covers
        // one run only.
        FolderDecryptor decryptor(secret.empty() ? copy_->GetSecretText() : secret,
                                  copy_->GetRoot(), out_);
        EXPECT_TRUE(decryptor.CanDecrypt());
        EXPECT_TRUE(decryptor.Prepare());
        const EncryptedCopy* copy = copy_.get();
        decryptor.SetMetadataSource(
            [copy](const ByteVector& hash) { return copy->LoadMetadata(hash); });
        // Rows go in as they were added, so a test sets the order in which folders, links and the
        // items below them are met.
        for (const EncryptedCopy::Item& item : copy_->GetItems())
            decryptor.RestoreRecord(item.record);
        return decryptor.GetReport();
    }

    std::unique_ptr<EncryptedCopy> copy_;
    std::string out_;
};

TEST_F(FolderDecryptorTest, RestoresEveryKindOfItemByteForByte) {
    const std::string pieces = Content(5000, 1);             // five pieces, the last short
    const std::string large = Content(5 * 1048576 + 77, 2);  // pieces beyond one read
    const std::string chunks = Content(3 * 1048576, 3);      // many pieces per read
    copy_->AddFolder("docs");
    copy_->AddFolder("docs/deep");
    // 5000 bytes in pieces of 1024 make four full pieces and a last one of 904.
    copy_->AddFile("docs/deep/pieces.bin", pieces, 1024);
    // 5242957 bytes in pieces of 4 MiB make one full piece and a second of 1048653 bytes.
    copy_->AddFile("large.bin", large, 4 * 1048576);
    // 3145728 bytes in pieces of 32768 make exactly 96, with no short piece at the end.
    copy_->AddFile("chunks.bin", chunks, 32768);
    copy_->AddFile("one.txt", "x");
    copy_->AddEmptyFile("docs/empty");
    copy_->AddLink("docs/link", "../one.txt");
    copy_->AddStream("one.txt/comment", "a stream's value");

    const FolderDecryptor::Report report = Restore();
    EXPECT_TRUE(report.failures.empty()) << AllFailures(report);
    // Two folders, four files with content, an empty file, a link and a stream: the stream counts
    // as an item of its own, though it adds no name to the output folder.
    EXPECT_EQ(report.restored, 9u);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of binary data.
    EXPECT_TRUE(GetFile(out_ + "/docs/deep/pieces.bin") == pieces);
    EXPECT_TRUE(GetFile(out_ + "/large.bin") == large);
    EXPECT_TRUE(GetFile(out_ + "/chunks.bin") == chunks);
    EXPECT_EQ(GetFile(out_ + "/one.txt"), "x");
    EXPECT_TRUE(std::filesystem::is_regular_file(out_ + "/docs/empty"));
    EXPECT_EQ(std::filesystem::file_size(out_ + "/docs/empty"), 0u);
    EXPECT_EQ(LinkTarget(out_ + "/docs/link"), "../one.txt");
    EXPECT_EQ(StreamValue(out_ + "/one.txt", "comment"), "a stream's value");
    EXPECT_EQ(Names(out_),
              (std::vector<std::string>{"chunks.bin", "docs", "large.bin", "one.txt"}));
}

TEST_F(FolderDecryptorTest, TakenNamesGetConflictNamesInTurn) {
    std::filesystem::create_directories(out_);
    PutFile(out_ + "/a.txt", "already there");
    // Names are plain up to their first zero byte: three stored names, one
    // plain name.
    copy_->AddFile("a.txt", "first");
    // The length must be given, since a plain literal would end at the zero byte: five characters
    // of a.txt, the zero and three more make 9.
    copy_->AddFile(std::string("a.txt\0one", 9), "second");
    copy_->AddEmptyFile(std::string("a.txt\0two", 9));

    const FolderDecryptor::Report report = Restore();
    EXPECT_TRUE(report.failures.empty()) << AllFailures(report);
    EXPECT_EQ(GetFile(out_ + "/a.txt"), "already there");
    // The first clash gets the bare suffix and later ones a number from 1 on. The file that was
    // there before the run keeps both its name and its bytes.
    EXPECT_EQ(GetFile(out_ + "/a.txt.Conflict"), "first");
    EXPECT_EQ(GetFile(out_ + "/a.txt.Conflict1"), "second");
    EXPECT_TRUE(std::filesystem::is_regular_file(out_ + "/a.txt.Conflict2"));
    EXPECT_EQ(Names(out_).size(), 4u);
}

TEST_F(FolderDecryptorTest, ASecondRunRestoresEverythingAgainUnderConflictNames) {
    copy_->AddFolder("d");
    copy_->AddFile("d/in.txt", "inside");
    copy_->AddLink("d/link", "in.txt");
    for (int run = 0; run < 3; ++run) {
        const FolderDecryptor::Report report = Restore();
        EXPECT_TRUE(report.failures.empty()) << AllFailures(report);
    }
    // A folder that is already there isn't merged into: every run makes its own, under the next
    // free name.
    EXPECT_EQ(Names(out_), (std::vector<std::string>{"d", "d.Conflict", "d.Conflict1"}));
    // The rows below d must follow the folder to its new name. Otherwise the second run would put
    // its copy of in.txt into the first run's folder.
    for (const char* folder : {"/d", "/d.Conflict", "/d.Conflict1"}) {
        EXPECT_EQ(GetFile(out_ + folder + "/in.txt"), "inside");
        EXPECT_EQ(LinkTarget(out_ + folder + "/link"), "in.txt");
    }
}

TEST_F(FolderDecryptorTest, SecretsThatCannotDecryptAreRefusedBeforeAnythingIsMade) {
    struct Case {
        const char* what;
        std::string secret;
    };
    const std::vector<Case> cases = {
        {"storage-only secret", copy_->GetStorageSecretText()},
        {"read-write secret without a data key", SyncSecret::GenerateA()},
        {"text that is no secret", "not a secret"},
        {"empty text", ""},
    };
    copy_->AddFile("a.txt", "content");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The constructor takes any text; whether the secret is of use is asked through
        // CanDecrypt.
        FolderDecryptor decryptor(c.secret, copy_->GetRoot(), out_);
        EXPECT_FALSE(decryptor.CanDecrypt());
        FolderDecryptor::Report report;
        // No database exists at this path, yet the refusal expected below is the one about the
        // secret, not the one for a database that can't be read. So the secret is judged first.
        EXPECT_FALSE(
            FolderDecryptor::Run(c.secret, dir_ + "/folder.db", copy_->GetRoot(), out_, &report));
        EXPECT_FALSE(report.usable);
        EXPECT_EQ(report.refusal, "invalid or wrong secret/db");
        EXPECT_FALSE(DecryptedExists(out_));
    }
    // The read-only secret decrypts.
    FolderDecryptor reader(SyncSecret::Create(copy_->GetSecretText())->GetReadOnlySecretText(),
                           copy_->GetRoot(), out_);
    EXPECT_TRUE(reader.CanDecrypt());
}

TEST_F(FolderDecryptorTest, ACraftedDatabaseCannotWriteOutsideTheOutputFolder) {
    const std::string outside = dir_ + "/outside";
    std::filesystem::create_directories(outside);
    // Added before the rows below it, so the link is already in the output folder when they arrive
    // and would lead them to the outside folder if it were followed.
    copy_->AddLink("escape", outside);
    copy_->AddFile("escape/planted.txt", "through the link");
    copy_->AddFolder("escape/sub");
    copy_->AddCraftedFolder({".."});
    // A single name that holds slashes. Joined to the output folder unchecked, it would lead to x
    // beside that folder, which is looked for below.
    copy_->AddCraftedFolder({"a/../../x"});
    copy_->AddCraftedFolder({"/tmp"});
    copy_->AddCraftedFolder({""});
    // The second name is empty, so the row fails as a whole: no folder "ok" may remain from its
    // first name.
    copy_->AddCraftedFolder({"ok", ""});
    copy_->AddFile("file.txt", "plain");
    // The parent is a regular file restored by the row before, which must keep its content.
    copy_->AddCraftedFolder({"file.txt", "below a file"});
    copy_->AddFolder("kept");

    const FolderDecryptor::Report report = Restore();
    EXPECT_EQ(LinkTarget(out_ + "/escape"), outside);
    EXPECT_TRUE(Names(outside).empty());
    EXPECT_TRUE(Reported(report, "escape/planted.txt")) << AllFailures(report);
    EXPECT_TRUE(Reported(report, "escape/sub")) << AllFailures(report);
    EXPECT_FALSE(DecryptedExists(dir_ + "/x"));
    EXPECT_EQ(GetFile(out_ + "/file.txt"), "plain");
    EXPECT_TRUE(std::filesystem::is_directory(out_ + "/kept"));
    // The link, the file and the folder; nothing else, and no empty name.
    EXPECT_EQ(Names(out_), (std::vector<std::string>{"escape", "file.txt", "kept"}));
    // Eleven rows were added: the link, the plain file and the last folder are restored, and the
    // other eight each give one failure line.
    EXPECT_EQ(report.restored, 3u);
    EXPECT_EQ(report.failures.size(), 8u) << AllFailures(report);
}

TEST_F(FolderDecryptorTest, ALinkAlreadyInTheOutputFolderIsNeverFollowed) {
    const std::string outside = dir_ + "/outside";
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(out_);
    std::filesystem::create_directory_symlink(outside, out_ + "/docs");
    // The name docs is taken by a link. Although it leads to a directory, it isn't accepted as the
    // folder, so the row gets a conflict name and its file goes there.
    copy_->AddFolder("docs");
    copy_->AddFile("docs/a.txt", "content");

    const FolderDecryptor::Report report = Restore();
    EXPECT_TRUE(report.failures.empty()) << AllFailures(report);
    EXPECT_TRUE(Names(outside).empty());
    EXPECT_EQ(GetFile(out_ + "/docs.Conflict/a.txt"), "content");
}

TEST_F(FolderDecryptorTest, DamagedItemsAreReportedByPathAndTheRestIsRestored) {
    const std::string text = Content(5000, 4);
    const EncryptedCopy::Item missing = copy_->AddFile("missing.bin", Content(100, 5));
    const EncryptedCopy::Item cut = copy_->AddFile("cut.bin", text, 1024);
    const EncryptedCopy::Item damaged = copy_->AddFile("damaged.bin", text, 1024);
    copy_->AddFile("good.bin", text, 1024);
    const EncryptedCopy::Item no_stream = copy_->AddStream("good.bin/s", "v");
    // A deleted row is neither restored nor reported: the six rows here give four failures and one
    // restored item.
    copy_->AddDeletedFile("deleted.txt");

    std::filesystem::remove(missing.data_path);
    std::filesystem::remove(no_stream.data_path);
    // 2500 bytes hold two whole pieces of 1024 and 452 bytes of the third, so the piece that fails
    // is the third, as in the damaged file below.
    std::filesystem::resize_file(cut.data_path, 2500);
    std::string bytes = GetFile(damaged.data_path);
    // Flips one bit of byte 2053, and the third piece covers bytes 2048 to 3071.
    bytes[2 * 1024 + 5] ^= 1;  // the third piece
    PutFile(damaged.data_path, bytes);

    FolderDecryptor::Report report = Restore();
    EXPECT_TRUE(GetFile(out_ + "/good.bin") == text);
    EXPECT_FALSE(DecryptedExists(out_ + "/deleted.txt"));
    // The failure lines name the encrypted data file in the copy, not the plain name, so the tests
    // search for data_path.
    EXPECT_TRUE(Reported(report, missing.data_path)) << AllFailures(report);
    EXPECT_TRUE(Reported(report, no_stream.data_path)) << AllFailures(report);
    EXPECT_TRUE(Reported(report, cut.data_path)) << AllFailures(report);
    EXPECT_TRUE(Reported(report, damaged.data_path)) << AllFailures(report);
    // Whole pieces that passed stay; nothing of a piece that did not.
    EXPECT_TRUE(GetFile(out_ + "/cut.bin") == text.substr(0, 2048));
    EXPECT_TRUE(GetFile(out_ + "/damaged.bin") == text.substr(0, 2048));
    EXPECT_EQ(report.failures.size(), 4u) << AllFailures(report);
    // cut.bin and damaged.bin exist in part, but an item with a failed piece doesn't count as
    // restored.
    EXPECT_EQ(report.restored, 1u);
}

TEST_F(FolderDecryptorTest, PieceCountsMustAgreeWithTheEntry) {
    const std::string text = Content(5000, 7);
    const EncryptedCopy::Item five = copy_->AddFile("five.bin", text, 1024);
    // The same 5000 bytes in pieces of 8192 make one piece, so the two files differ in their piece
    // digests and not in their content.
    const EncryptedCopy::Item single = copy_->AddFile("single.bin", text, 8192);
    const EncryptedCopy::Item no_meta = copy_->AddFile("meta.bin", Content(50, 8));
    // The digests of one piece for an entry of five.
    copy_->GetMetadata()[FileHashOf(five)] = copy_->GetMetadata()[FileHashOf(single)];
    // Without this entry the copy's lookup returns an empty metadata vector for meta.bin.
    copy_->GetMetadata().erase(FileHashOf(no_meta));

    const FolderDecryptor::Report report = Restore();
    const std::string mismatch = std::string("Piece digests do not match the size of ");
    EXPECT_TRUE(Reported(report, mismatch + five.data_path)) << AllFailures(report);
    EXPECT_TRUE(Reported(report, std::string("Failed to get hashes ").append(no_meta.data_path)))
        << AllFailures(report);
    EXPECT_EQ(report.failures.size(), 2u) << AllFailures(report);
    // GetFile also gives an empty string for a file that isn't there, so this only says that no
    // content was written.
    EXPECT_EQ(GetFile(out_ + "/five.bin"), "");
    EXPECT_TRUE(GetFile(out_ + "/single.bin") == text);
}

TEST_F(FolderDecryptorTest, RowsThatAreNoEntriesAreReportedOrSkipped) {
    copy_->AddFile("a.txt", "kept");
    FolderDecryptor decryptor(copy_->GetSecretText(), copy_->GetRoot(), out_);
    ASSERT_TRUE(decryptor.Prepare());
    // An empty record is passed over silently: of the three bad rows in this test only the cut one
    // and the garbage add a failure line.
    decryptor.RestoreRecord(ByteVector());
    {
        // The record reader's own check of cut records.
        ExpectSoftAssert damaged("binary_serializer.cc");
        // Works on its own copy of the record, so the row kept by the encrypted copy stays whole.
        ByteVector cut = copy_->GetItems()[0].record;
        cut.resize(cut.size() / 2);
        decryptor.RestoreRecord(cut);
        decryptor.RestoreRecord(ByteVector("garbage", 7));
    }
    EXPECT_EQ(decryptor.GetReport().failures,
              (std::vector<std::string>{"Failed to construct entry", "Failed to construct entry"}));
    EXPECT_EQ(decryptor.GetReport().restored, 0u);
}

TEST_F(FolderDecryptorTest, NamesDecryptAlongTheChainOfTheirPath) {
    // Only the deepest item gets a row; its stored path still holds all three encrypted names.
    copy_->AddFile("first/second/third.txt", "x");
    FolderDecryptor decryptor(copy_->GetSecretText(), copy_->GetRoot(), out_);
    const PathVector stored = copy_->GetItems()[0].stored;
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(decryptor.DecryptPath(stored).ToString(), "first/second/third.txt");
    // A component out of its chain does not decrypt to its name.
    ByteVector iv;
    // The names of a path are encrypted in turn with one iv carried from each to the next. An
    // empty iv therefore fits only the first name, and the second can't be read without going
    // through the first.
    EXPECT_NE(decryptor.DecryptName(stored[1], iv), "second");
    // Another folder's secret decrypts nothing.
    FolderDecryptor stranger(SyncSecret::GenerateD(), copy_->GetRoot(), out_);
    // A path that can't be decrypted comes back empty rather than as garbage names that might be
    // written to disk.
    EXPECT_TRUE(stranger.DecryptPath(stored).empty());
}

}  // namespace

namespace {

// Goes through a database file and the static Run instead of handing rows over one by one. Run
// returns the report, and whether the call succeeded is kept in run_result_, which holds the
// latest call's answer.
class FolderDecryptorRunTest : public FolderDecryptorTest {
protected:
    FolderDecryptor::Report Run(const std::string& db) {
        FolderDecryptor::Report report;
        run_result_ =
            FolderDecryptor::Run(copy_->GetSecretText(), db, copy_->GetRoot(), out_, &report);
        return report;
    }
    bool run_result_ = false;
};

TEST_F(FolderDecryptorRunTest, TheCopysDatabaseIsReadInPathOrderAndLeftUnchanged) {
    // Added children first: the database's order puts each folder first.
    copy_->AddFile("d/e/deep.txt", "deep");
    copy_->AddFile("d/a.txt", "a");
    copy_->AddFolder("d/e");
    copy_->AddFolder("d");
    copy_->AddFile("top.bin", Content(70000, 9), 32768);
    const std::string db = dir_ + "/copy.db";
    copy_->SaveDatabase(db);
    // The entries lie in copy.files.db beside the main file. Its bytes are taken before the run to
    // show that reading changes nothing.
    const std::string files_db = GetFile(dir_ + "/copy.files.db");

    const FolderDecryptor::Report report = Run(db);
    EXPECT_TRUE(run_result_);
    EXPECT_TRUE(report.failures.empty()) << AllFailures(report);
    // Three files and two folders. The expected paths below also show that no item was moved to a
    // conflict name.
    EXPECT_EQ(report.restored, 5u);
    EXPECT_EQ(GetFile(out_ + "/d/e/deep.txt"), "deep");
    EXPECT_EQ(GetFile(out_ + "/d/a.txt"), "a");
    EXPECT_TRUE(GetFile(out_ + "/top.bin") == Content(70000, 9));
    EXPECT_TRUE(GetFile(dir_ + "/copy.files.db") == files_db);
}

TEST_F(FolderDecryptorRunTest, AMissingOrUnreadableDatabaseMakesNothing) {
    copy_->AddFile("a.txt", "a");
    struct Case {
        const char* what;
        std::string main_bytes;  // empty: no file
        bool entry_file;
    };
    const std::vector<Case> cases = {
        {"no database", "", false},
        {"no entry database beside it", "", true},
        {"not a database", "garbage that is no database file at all", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty folder, so files saved for one case can't serve the next.
        std::filesystem::remove_all(dir_ + "/db");
        std::filesystem::create_directories(dir_ + "/db");
        const std::string db = dir_ + "/db/copy.db";
        if (c.entry_file) {
            copy_->SaveDatabase(db);
            // An empty main_bytes with entry_file set keeps the main file and removes the entries;
            // otherwise the main file is overwritten and the entries stay.
            if (c.main_bytes.empty())
                std::filesystem::remove(dir_ + "/db/copy.files.db");
            else
                PutFile(db, c.main_bytes);
        }
        // Opening a missing SQLite database in the usual mode creates it, so the list of names is
        // compared before and after: reading must not add a file.
        const std::vector<std::string> before = Names(dir_ + "/db");
        const FolderDecryptor::Report report = Run(db);
        EXPECT_FALSE(run_result_);
        EXPECT_FALSE(report.usable);
        // The file that is missing or unreadable is named.
        const std::string named =
            c.entry_file && c.main_bytes.empty() ? dir_ + "/db/copy.files.db" : db;
        // A result of 0 from rfind with position 0 means that the refusal starts with this text.
        // The reason after the colon is left open, since it differs between the cases.
        EXPECT_EQ(report.refusal.rfind("can't read the folder database " + named + ": ", 0), 0u)
            << report.refusal;
        EXPECT_FALSE(DecryptedExists(out_));
        EXPECT_EQ(Names(dir_ + "/db"), before);
    }
}

TEST_F(FolderDecryptorRunTest, ATruncatedEntryDatabaseIsRefusedByItsPath) {
    // With this many rows the database spans many pages, so half of it still begins like a
    // database but lacks pages that it refers to.
    for (int i = 0; i < 400; ++i) copy_->AddFile(Strfmt_String("file%03d.txt", i), "content");
    const std::string db = dir_ + "/copy.db";
    copy_->SaveDatabase(db);
    const std::string files_db = dir_ + "/copy.files.db";
    std::filesystem::resize_file(files_db, std::filesystem::file_size(files_db) / 2);
    const std::string damaged = GetFile(files_db);

    const FolderDecryptor::Report report = Run(db);
    EXPECT_FALSE(run_result_);
    // Here the whole text is compared: after the path comes SQLite's own message for a corrupt
    // file.
    EXPECT_EQ(report.refusal,
              "can't read the folder database " + files_db + ": database disk image is malformed");
    // Rows that could still be read from the remaining half aren't restored either, and the output
    // folder isn't even made.
    EXPECT_EQ(report.restored, 0u);
    EXPECT_FALSE(DecryptedExists(out_));
    // Kept as it was: only read.
    EXPECT_TRUE(GetFile(files_db) == damaged);
}

TEST_F(FolderDecryptorRunTest, AnOlderLayoutIsReadFromItsMainFileWhichStaysAsItWas) {
    copy_->AddFolder("d");
    copy_->AddFile("d/a.txt", "a");
    const std::string db = dir_ + "/db/copy.db";
    std::filesystem::create_directories(dir_ + "/db");
    copy_->SaveDatabase(db);
    {
        // The entries move back into the main file, as an earlier version
        // kept them.
        SQLiteDB main_db(db);
        ASSERT_TRUE(main_db.Open());
        ASSERT_TRUE(main_db.Exec("ATTACH '" + dir_ + "/db/copy.files.db' AS e"));
        // Copies the rows and columns into the main file. The block then ends the connection
        // before the entry database is deleted.
        ASSERT_TRUE(main_db.Exec("CREATE TABLE files AS SELECT * FROM e.files"));
    }
    std::filesystem::remove(dir_ + "/db/copy.files.db");
    // Taken after the tables were moved, so it describes the older layout. Comparing modes and
    // bytes afterwards would show both a converted main file and any new file beside it.
    const auto before = Snapshot(dir_ + "/db");

    const FolderDecryptor::Report report = Run(db);
    EXPECT_TRUE(run_result_) << report.refusal;
    EXPECT_TRUE(report.failures.empty()) << AllFailures(report);
    EXPECT_EQ(GetFile(out_ + "/d/a.txt"), "a");
    EXPECT_EQ(SnapshotChanges(before, Snapshot(dir_ + "/db")), "");
}

TEST_F(FolderDecryptorRunTest, OutputFoldersThatWouldChangeTheCopyOrFollowALinkAreRefused) {
    copy_->AddFolder("d");
    copy_->AddFile("d/a.txt", "a");
    const std::string db = dir_ + "/copy.db";
    copy_->SaveDatabase(db);
    const std::string encrypted = copy_->GetRoot();
    // A folder elsewhere, a link to it, and links to the copy.
    std::filesystem::create_directories(dir_ + "/elsewhere");
    std::filesystem::create_directory_symlink(dir_ + "/elsewhere", dir_ + "/to-elsewhere");
    std::filesystem::create_directory_symlink(encrypted, dir_ + "/to-copy");
    // Has to exist so that the spelling through existing/.. leads back to the encrypted folder.
    std::filesystem::create_directories(encrypted + "/existing");

    struct Case {
        const char* what;
        std::string output;
        // Empty: the output is used; otherwise the start of the refusal.
        std::string refusal;
    };
    // The refusals name the path in tidied form, without a trailing slash or "..". A link above
    // the last name is followed to judge the place, so to-copy/new is inside the copy while
    // to-elsewhere/plain is accepted; a link as the last name is refused wherever it leads. The
    // folder ending in 2 shows that sharing the beginning of a name doesn't make a folder lie
    // inside.
    const std::vector<Case> cases = {
        {"the encrypted folder", encrypted, "the output folder " + encrypted + " is the encrypted"},
        {"the encrypted folder with a trailing slash", encrypted + "/",
         "the output folder " + encrypted + " is the encrypted"},
        {"the encrypted folder spelled through ..", encrypted + "/existing/..",
         "the output folder " + encrypted + " is the encrypted"},
        {"a folder in it", encrypted + "/existing",
         "the output folder " + encrypted + "/existing is inside"},
        {"a folder in it yet to be made", encrypted + "/new/deeper",
         "the output folder " + encrypted + "/new/deeper is inside"},
        {"its preferences folder", encrypted + "/.sync",
         "the output folder " + encrypted + "/.sync is inside"},
        {"a folder in it reached through a link", dir_ + "/to-copy/new",
         "the output folder " + dir_ + "/to-copy/new is inside the encrypted folder " + encrypted},
        {"a link to the encrypted folder", dir_ + "/to-copy",
         "the output folder " + dir_ + "/to-copy is a symbolic link"},
        {"a link to a folder elsewhere", dir_ + "/to-elsewhere",
         "the output folder " + dir_ + "/to-elsewhere is a symbolic link"},
        {"a link that leads nowhere", dir_ + "/dangling",
         "the output folder " + dir_ + "/dangling is a symbolic link"},
        {"a folder beside it whose name starts the same", encrypted + "2", ""},
        {"a folder below a link that leads elsewhere", dir_ + "/to-elsewhere/plain", ""},
    };
    std::filesystem::create_symlink(dir_ + "/nowhere", dir_ + "/dangling");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for every case, because an accepted output may write into the folder
        // elsewhere.
        const auto copy_before = Snapshot(encrypted);
        const auto elsewhere_before = Snapshot(dir_ + "/elsewhere");
        FolderDecryptor::Report report;
        const bool ok =
            FolderDecryptor::Run(copy_->GetSecretText(), db, encrypted, c.output, &report);
        if (c.refusal.empty()) {
            EXPECT_TRUE(ok) << report.refusal;
            EXPECT_TRUE(report.failures.empty()) << AllFailures(report);
            EXPECT_EQ(GetFile(c.output + "/d/a.txt"), "a");
        } else {
            EXPECT_FALSE(ok);
            EXPECT_FALSE(report.usable);
            // Only the start is compared, as the table gives just the beginning of each refusal.
            EXPECT_EQ(report.refusal.rfind(c.refusal, 0), 0u) << report.refusal;
            EXPECT_EQ(report.restored, 0u);
            EXPECT_EQ(SnapshotChanges(copy_before, Snapshot(encrypted)), "");
            EXPECT_EQ(SnapshotChanges(elsewhere_before, Snapshot(dir_ + "/elsewhere")), "");
            // Making the output folder through the dangling link would have created its target.
            EXPECT_FALSE(DecryptedExists(dir_ + "/nowhere"));
        }
    }
}

}  // namespace
