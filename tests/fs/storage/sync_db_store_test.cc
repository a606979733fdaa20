// A folder's save and load pass over its databases: a tree saved and read
// back (preloaded or not) gives the same records and the same tree hash; a
// brand-new database is not read preloaded; a save that fails is rolled back,
// keeps every "changed since saved" mark and every pending value, is reported
// as the folder's database error, and is written by the first save after the
// database works again; and saves come when the folder's limits say so.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/core/sqlite/sqlite.h"
#include "sync/fs/folder_db_loader.h"
#include "sync/fs/folder_db_store.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/storage/synced_files_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/base64.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/log_lines.h"
#include "tests/fs/storage/fake_error_handler.h"
#include "tests/support/temp_folder.h"

namespace {

using Records = std::map<std::string, std::string>;

class FolderDbStoreTest : public TempFolderTest {
protected:
    static void SetUpTestSuite() { StartTestLog(); }

    void SetUp() override {
        TempFolderTest::SetUp();
        TransferSettings::InitDefinitions(settings_);
        key_ = entrytest::KeyOf(std::string("A").append(Base32Encode(ByteVector(20, 0x31))));
        path_ = FolderDbStore::MakeDbPath(dir_, *key_, 7);
        files_path_ = SyncDb::GetFilesDbName(path_);
    }

    std::unique_ptr<SyncFileEntryTree> NewTree() {
        auto tree = std::make_unique<SyncFileEntryTree>(&key_->GetHashProvider(), nullptr, '/');
        tree->CreateRoot(dir_ + "/folder");
        return tree;
    }

    std::unique_ptr<FolderDbStore> NewStore(int preload_mode) {
        EXPECT_TRUE(settings_->Set<int>(TS_db_preload_on_startup_mode, preload_mode));
        auto store = std::make_unique<FolderDbStore>(key_, settings_);
        store->InitDB(path_, handler_);
        return store;
    }

    SyncFileEntry* Add(SyncFileEntryTree& tree, const std::string& path, int32_t type,
                       int64_t size = 0) {
        SyncFileEntry detached(*key_, PathVector(path, '/'), dir_ + "/folder", type);
        detached.SetSize(size);
        detached.SetMTime(1700000000 + size);
        SyncFileEntry* entry = tree.Insert(detached);
        EXPECT_NE(entry, nullptr) << path;
        return entry;
    }

    // A folder of a few kinds of entries.
    void Fill(SyncFileEntryTree& tree) {
        Add(tree, "docs", kEntryFolder);
        Add(tree, "docs/a.txt", kEntryFile, 10);
        Add(tree, "docs/b b.txt", kEntryFile, 20);
        Add(tree, "docs/sub", kEntryFolder);
        Add(tree, "docs/sub/deep.bin", kEntryFile, 30);
        Add(tree, "link", kEntrySymlink);
        SyncFileEntry* gone = Add(tree, "removed.txt", kEntryFile, 40);
        gone->SetState(SyncFileEntry::kStateDeleted);
        Add(tree, "Zeta", kEntryFile, 50);
    }

    static bool AllSaved(const SyncFileEntryTree& tree) {
        for (SyncNode* node = tree.begin(); node != tree.end(); node = node->GetNext())
            if (node->GetEntry() && node->GetEntry()->HasFlag(SyncFileEntry::kChangedSinceSaved))
                return false;
        return true;
    }

    // What the entry file holds, read by a connection of its own.
    Records StoredRecords() {
        SQLiteDB db(files_path_);
        EXPECT_TRUE(db.Open());
        Records rows;
        for (SQLiteQuery q(&db, "SELECT path, data FROM files"); q != SQLiteQuery::End();
             q.Next()) {
            std::string path;
            ByteVector data;
            q.Row() >> path >> data;
            rows[path] = entrytest::Text(data);
        }
        EXPECT_FALSE(db.HasError());
        return rows;
    }

    // The record every entry of the tree writes, by path.
    static Records RecordsOf(const SyncFileEntryTree& tree) {
        Records records;
        for (SyncNode* node = tree.begin(); node != tree.end(); node = node->GetNext()) {
            ByteVector record;
            const FileHash hash = node->GetEntryHash();
            node->GetEntry()->Serialize(record, &hash);
            records[node->GetEntry()->GetPath()] = entrytest::Text(record);
        }
        return records;
    }

    // The same through the store's own connection, which holds the file's
    // exclusive lock.
    static Records StoredRecordsWhileOpen(FolderDbStore& store) {
        Records rows;
        for (SQLiteQuery q(store.GetDb()->GetFilesConnection(), "SELECT path, data FROM files");
             q != SQLiteQuery::End(); q.Next()) {
            std::string path;
            ByteVector data;
            q.Row() >> path >> data;
            rows[path] = entrytest::Text(data);
        }
        return rows;
    }

    std::string path_;
    std::string files_path_;
    std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>();
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<FakeErrorHandler> handler_ = std::make_shared<FakeErrorHandler>();
};

TEST(FolderDbStoreRules, NameAndPreloadChoice) {
    auto key = entrytest::KeyOf(std::string("A").append(Base32Encode(ByteVector(20, 0xAB))));
    const std::string hex = key->GetIdHex();
    std::string upper;
    for (char c : hex.substr(0, 40)) upper.push_back(static_cast<char>(toupper(c)));
    EXPECT_EQ(FolderDbStore::MakeDbPath("/store", *key, 42), "/store/" + upper + ".42.db");

    const struct {
        int mode;
        uint64_t main, files, available;
        bool preload;
    } cases[] = {{0, 1, 1, 1000, false},   {1, 900, 900, 0, true}, {2, 10, 300, 901, true},
                 {2, 300, 10, 900, false}, {2, 0, 0, 0, false},    {2, 0, 0, 1, true},
                 {3, 1, 1, 1000, false}};
    for (const auto& c : cases)
        EXPECT_EQ(FolderDbStore::ChoosePreload(c.mode, c.main, c.files, c.available), c.preload)
            << c.mode << " " << c.main << " " << c.files << " " << c.available;
}

TEST_F(FolderDbStoreTest, ASavedTreeReadsBackPreloadedWithEqualRecordsAndTreeHash) {
    CoreLock lock;
    std::unique_ptr<SyncFileEntryTree> tree = NewTree();
    ByteVector savedHash;
    {
        // A brand-new database is not set up by a preload: it is reopened
        // plainly and set up then.
        std::unique_ptr<FolderDbStore> store = NewStore(1);
        EXPECT_TRUE(store->ReadDB(*tree, 1));
        EXPECT_TRUE(LogHasLine("reopen db and disable preload, db wasn't initialized properly"));
        EXPECT_FALSE(store->ReadPreloaded());
        EXPECT_EQ(store->GetRecordsRead(), 0u);
        EXPECT_TRUE(store->GetDb()->IsInitialized());

        Fill(*tree);
        EXPECT_TRUE(store->SaveFiles(*tree, true, 0, 100));
        EXPECT_TRUE(AllSaved(*tree));
        EXPECT_EQ(store->GetEntriesSaved(), 8u);
        savedHash = tree->GetTreeHash();
    }
    // Records do not keep the info hash: the load computes it again, as it
    // is for the saved fields (the fixture set sizes after making entries).
    std::map<std::string, ByteVector> infoHashes;
    for (SyncNode* node = tree->begin(); node != tree->end(); node = node->GetNext()) {
        node->GetEntry()->CalcInfoHash(*key_);
        ASSERT_FALSE(node->GetEntry()->GetInfoHash().IsEmpty());
        infoHashes[node->GetEntry()->GetPath()] = node->GetEntry()->GetInfoHash().ToByteVector();
    }
    const Records stored = StoredRecords();
    ASSERT_EQ(stored.size(), 8u);

    for (int mode : {1, 0}) {
        SCOPED_TRACE(mode);
        entrytest::NewLogLines();
        std::unique_ptr<SyncFileEntryTree> loaded = NewTree();
        std::unique_ptr<FolderDbStore> store = NewStore(mode);
        ASSERT_TRUE(store->ReadDB(*loaded, 1));
        EXPECT_TRUE(LogHasLine(mode ? "set db preload to 1" : "set db preload to 0"));
        EXPECT_EQ(store->ReadPreloaded(), mode == 1);
        EXPECT_EQ(store->GetRecordsRead(), 8u);
        EXPECT_TRUE(AllSaved(*loaded));
        EXPECT_EQ(loaded->GetTreeHash(), savedHash);

        // Every entry writes the very record it was read from.
        EXPECT_EQ(RecordsOf(*loaded), stored);
        for (SyncNode* node = loaded->begin(); node != loaded->end(); node = node->GetNext())
            EXPECT_EQ(node->GetEntry()->GetInfoHash().ToByteVector(),
                      infoHashes[node->GetEntry()->GetPath()])
                << node->GetEntry()->GetPath();

        // The preloaded copy is gone: a change reaches the file.
        loaded->FindNode("docs/a.txt")->SetSize(11);
        EXPECT_TRUE(store->SaveFiles(*loaded, true, 1, 200));
        EXPECT_TRUE(AllSaved(*loaded));
        loaded->FindNode("docs/a.txt")->SetSize(10);
        EXPECT_TRUE(store->SaveFiles(*loaded, true, 1, 300));
    }
    EXPECT_EQ(StoredRecords(), stored);
    EXPECT_FALSE(std::filesystem::exists(files_path_ + "-shm"));
    EXPECT_FALSE(std::filesystem::exists(path_ + "-shm"));
}

TEST_F(FolderDbStoreTest, RecordsWithoutAParentOrDamagedAreLeftOut) {
    {
        std::unique_ptr<SyncFileEntryTree> tree = NewTree();
        std::unique_ptr<FolderDbStore> store = NewStore(0);
        ASSERT_TRUE(store->ReadDB(*tree, 1));
        Fill(*tree);
        ASSERT_TRUE(store->SaveFiles(*tree, true, 0, 0));
        SQLiteStatement holder;
        SyncFileEntry orphan(*key_, PathVector("ghost/child", '/'), dir_ + "/folder", kEntryFile);
        ASSERT_TRUE(store->GetDb()->SaveEntry(orphan, holder));
        ASSERT_TRUE(store->GetDb()->SaveEntryRecord("bad", ByteVector(3, 'x'), holder));
        // A folder whose record is damaged takes its content with it.
        ASSERT_TRUE(store->GetDb()->SaveEntryRecord("docs/sub", ByteVector(7, 0xFF), holder));
    }
    std::unique_ptr<SyncFileEntryTree> tree = NewTree();
    std::unique_ptr<FolderDbStore> store = NewStore(0);
    EXPECT_TRUE(store->ReadDB(*tree, 1));
    EXPECT_EQ(store->GetRecordsRead(), 6u);
    EXPECT_EQ(tree->FindNode("ghost/child"), nullptr);
    EXPECT_EQ(tree->FindNode("docs/sub/deep.bin"), nullptr);
    EXPECT_NE(tree->FindNode("docs/b b.txt"), nullptr);
    EXPECT_TRUE(LogHasLine("4 records of the DB left out"));
}

// The load pass reads most records without building a detached path, on a
// thread of its own, and walks from the parent folders of the row before;
// what it builds must be what reading every record into a detached entry and
// adopting it, row by row, builds.
class FolderDbLoadTest : public FolderDbStoreTest {
protected:
    // The reference: every record read into a detached entry and adopted.
    std::unique_ptr<SyncFileEntryTree> ReadByRows(SyncFileEntryTree::Memory memory,
                                                  uint64_t* read) {
        auto tree =
            std::make_unique<SyncFileEntryTree>(&key_->GetHashProvider(), nullptr, '/', memory);
        tree->CreateRoot(dir_ + "/folder");
        *read = 0;
        SQLiteDB db(files_path_);
        EXPECT_TRUE(db.Open());
        for (SQLiteQuery q(&db, "SELECT data FROM files ORDER BY path"); q != SQLiteQuery::End();
             q.Next()) {
            ByteVector record;
            ByteVector nodeHash;
            q.Row() >> record;
            auto entry = std::make_unique<SyncFileEntry>();
            if (!entry->Construct(record.data(), record.size(), 1, &nodeHash, nullptr) ||
                !tree->AdoptStoredEntry(entry.get()))
                continue;
            SyncFileEntry* adopted = entry.release();
            adopted->CalcInfoHash(*key_);
            if (!nodeHash.empty()) adopted->GetNode()->SetHash(nodeHash);
            ++*read;
        }
        return tree;
    }

    static void ExpectSameTree(SyncFileEntryTree& loaded, SyncFileEntryTree& reference) {
        SyncNode* node = loaded.begin();
        SyncNode* expected = reference.begin();
        for (; node && expected; node = node->GetNext(), expected = expected->GetNext()) {
            const SyncFileEntry& entry = *node->GetEntry();
            const SyncFileEntry& want = *expected->GetEntry();
            SCOPED_TRACE(want.GetPath());
            EXPECT_EQ(entry.GetPath(), want.GetPath());
            EXPECT_EQ(entry.GetSerial(), want.GetSerial());
            EXPECT_EQ(entry.GetFlags(), want.GetFlags());
            EXPECT_EQ(entry.GetInfoHash(), want.GetInfoHash());
            EXPECT_EQ(entry.GetExtra() != nullptr, want.GetExtra() != nullptr);
            EXPECT_EQ(entry.GetPVInfo(), want.GetPVInfo());
            EXPECT_EQ(entry.GetStoredNameOnDisk(), want.GetStoredNameOnDisk());
            EXPECT_EQ(entry.GetNameOnDisk(), want.GetNameOnDisk());
            EXPECT_EQ(node->GetFlags(), expected->GetFlags());
            EXPECT_EQ(node->GetEntryHash().ToByteVector(), expected->GetEntryHash().ToByteVector());
            ByteVector record;
            ByteVector wantRecord;
            const FileHash hash = node->GetEntryHash();
            entry.Serialize(record, &hash);
            want.Serialize(wantRecord, &hash);
            ASSERT_EQ(entrytest::Text(record), entrytest::Text(wantRecord));
        }
        EXPECT_EQ(node, nullptr);
        EXPECT_EQ(expected, nullptr);
        EXPECT_EQ(loaded.GetNodeCount(), reference.GetNodeCount());
        EXPECT_EQ(loaded.GetNextSerial(), reference.GetNextSerial());
        EXPECT_EQ(loaded.HasNamesOnDisk(), reference.HasNamesOnDisk());
        EXPECT_EQ(loaded.GetTreeHash(), reference.GetTreeHash());
    }

    // Stores records a tree cannot place: without a parent, with a component
    // that is no name.
    void SaveUnplaceable(FolderDbStore& store, SQLiteStatement& holder) {
        for (const std::vector<std::string>& names :
             std::vector<std::vector<std::string>>{{"ghost", "child"}, {"a", ".."}, {"a", ""}}) {
            SyncFileEntry bad(*key_, PathVector(names, '/'), dir_ + "/folder", kEntryFile);
            ByteVector record;
            bad.Serialize(record);
            ASSERT_TRUE(store.GetDb()->SaveEntryRecord(names[0] + "/" + names[1], record, holder));
        }
    }
};

TEST_F(FolderDbLoadTest, EveryKindOfRecordLoadsAsRowByRow) {
    {
        std::unique_ptr<SyncFileEntryTree> tree = NewTree();
        std::unique_ptr<FolderDbStore> store = NewStore(0);
        ASSERT_TRUE(store->ReadDB(*tree, 1));
        // Siblings whose names sort between a folder and its children ("b c"
        // and "b-" before "b/"), so that consecutive rows change parents.
        for (const char* folder : {"a", "a/b", "a/b c", "a/b/d", "a/b/d/e", "top", "a/b-"})
            Add(*tree, folder, kEntryFolder);
        for (const char* file : {"a/b c/x", "a/b/x", "a/b/d/e/deep", "a/b/y", "a/b-/z", "a/b/d/f",
                                 "root.txt", "top/t"})
            Add(*tree, file, kEntryFile, 7);
        // Entries that keep an extra record or a name on disk.
        SyncFileEntry* described = tree->FindNode("a/b/x");
        described->SetPVInfo(SyncFileEntry::PVInfo(kEntryFile, 7, 1700000007));
        described->SetETag("etag-1");
        SyncFileEntry* link = Add(*tree, "a/b/link", kEntrySymlink);
        link->SetLinkContent("../x");
        tree->FindNode("top")->SetNameOnDisk("TOP");
        tree->FindNode("a/b/y")->SetNameOnDisk("Y");
        SyncFileEntry* signedEntry = tree->FindNode("root.txt");
        signedEntry->SetSig(ByteVector(SyncFileEntry::kSigSize, 0x5A));
        signedEntry->SetPlaceholderExtension(".vtlsq");
        ASSERT_TRUE(store->SaveFiles(*tree, true, 0, 0));
        // A damaged folder record takes the folder's content with it.
        SQLiteStatement holder;
        ASSERT_TRUE(store->GetDb()->SaveEntryRecord("a/b/d", ByteVector(7, 0xFF), holder));
        SaveUnplaceable(*store, holder);
    }

    uint64_t referenceRead = 0;
    std::unique_ptr<SyncFileEntryTree> reference =
        ReadByRows(SyncFileEntryTree::Memory::kAllocator, &referenceRead);
    EXPECT_EQ(referenceRead, 12u);

    entrytest::NewLogLines();
    std::unique_ptr<SyncFileEntryTree> loaded = NewTree();
    std::unique_ptr<FolderDbStore> store = NewStore(0);
    ASSERT_TRUE(store->ReadDB(*loaded, 1));
    EXPECT_EQ(store->GetRecordsRead(), referenceRead);
    EXPECT_TRUE(LogHasLine("7 records of the DB left out"));
    EXPECT_EQ(loaded->FindNode("a/b/d/e/deep"), nullptr);
    EXPECT_NE(loaded->FindNode("a/b/y"), nullptr);
    EXPECT_TRUE(loaded->HasNamesOnDisk());
    ExpectSameTree(*loaded, *reference);
}

// Thousands of rows pass through the loader's batches again and again, with
// records to drop and records with names on disk scattered among them; trees
// in their allocator and on the general heap.
TEST_F(FolderDbLoadTest, ManyBatchesLoadAsRowByRow) {
    {
        std::unique_ptr<SyncFileEntryTree> tree = NewTree();
        std::unique_ptr<FolderDbStore> store = NewStore(0);
        ASSERT_TRUE(store->ReadDB(*tree, 1));
        for (int folder = 0; folder < 40; ++folder) {
            const std::string name = std::string("f").append(std::to_string(folder));
            Add(*tree, name, kEntryFolder);
            for (int file = 0; file < 120; ++file) {
                SyncFileEntry* entry =
                    Add(*tree, name + "/" + std::to_string(file), kEntryFile, file + 1);
                if (file % 37 == 5)
                    entry->SetNameOnDisk(std::string("N").append(std::to_string(file)));
                if (file % 11 == 3) entry->SetSig(ByteVector(SyncFileEntry::kSigSize, 0x11));
            }
        }
        ASSERT_TRUE(store->SaveFiles(*tree, true, 0, 0));
        SQLiteStatement holder;
        for (int folder = 7; folder < 40; folder += 9)
            ASSERT_TRUE(store->GetDb()->SaveEntryRecord(
                std::string("f").append(std::to_string(folder)).append("/50"), ByteVector(9, 0xEE),
                holder));
        ASSERT_TRUE(store->GetDb()->SaveEntryRecord("f13", ByteVector(9, 0xEE), holder));
        SaveUnplaceable(*store, holder);
    }

    // The database's size as the loader is told it: one worker; several
    // workers; several workers and the tree's memory reserved and faulted in
    // first.
    const uint64_t sizes[] = {0, 32u << 20, 96u << 20};
    for (SyncFileEntryTree::Memory memory :
         {SyncFileEntryTree::Memory::kAllocator, SyncFileEntryTree::Memory::kHeap}) {
        for (uint64_t databaseBytes : sizes) {
            SCOPED_TRACE(memory == SyncFileEntryTree::Memory::kHeap ? "heap" : "allocator");
            SCOPED_TRACE(databaseBytes);
            uint64_t referenceRead = 0;
            std::unique_ptr<SyncFileEntryTree> reference = ReadByRows(memory, &referenceRead);
            // Four damaged files, and one damaged folder with its 120 files.
            EXPECT_EQ(referenceRead, 40u * 121 - 4 - 121);

            auto loaded =
                std::make_unique<SyncFileEntryTree>(&key_->GetHashProvider(), nullptr, '/', memory);
            loaded->CreateRoot(dir_ + "/folder");
            SQLiteDB db(files_path_);
            ASSERT_TRUE(db.Open());
            FolderDbLoader::Counts counts;
            {
                SQLiteQuery rows(&db, "SELECT data FROM files ORDER BY path");
                counts = FolderDbLoader::Load(rows, *loaded, 1, key_.get(), databaseBytes);
            }
            EXPECT_FALSE(db.HasError());
            EXPECT_EQ(counts.read, referenceRead);
            EXPECT_EQ(counts.dropped, 4u + 121 + 3);
            ExpectSameTree(*loaded, *reference);
            // What the reserve held beyond the tree's need went back.
            if (auto* allocator = dynamic_cast<TreeAllocator*>(loaded->GetAllocator())) {
                EXPECT_LE(allocator->GetSlabCount(), 1u);
            }
        }
    }
}

// An empty table, or a query of a connection that holds a failure, loads
// nothing and makes nothing.
TEST_F(FolderDbLoadTest, NoRowsLoadNothing) {
    std::unique_ptr<SyncFileEntryTree> tree = NewTree();
    SQLiteQuery none(nullptr, "");
    const FolderDbLoader::Counts counts = FolderDbLoader::Load(none, *tree, 1, key_.get());
    EXPECT_EQ(counts.read, 0u);
    EXPECT_EQ(counts.dropped, 0u);
    EXPECT_EQ(tree->GetNodeCount(), 1u);
    EXPECT_EQ(tree->GetAllocatedBytes(), tree->GetAllocator()->GetChunkSize());
}

// The ways a database stops working under a running folder.
// A few hundred changes are written on the caller's thread; tens of
// thousands go through the saver's walking thread.
TEST_F(FolderDbStoreTest, AFailingDatabaseIsReportedAndLosesNothing) {
    enum class Fault { kFull, kReadOnly };
    for (const int added : {200, 17000})
        for (Fault fault : {Fault::kFull, Fault::kReadOnly}) {
            SCOPED_TRACE(fault == Fault::kFull ? "full" : "read-only");
            SCOPED_TRACE(added);
            const uint64_t changed = static_cast<uint64_t>(added) + 1;
            std::filesystem::remove(files_path_);
            std::filesystem::remove(path_);
            handler_->calls.clear();
            CoreLock lock;
            std::unique_ptr<SyncFileEntryTree> tree = NewTree();
            std::unique_ptr<FolderDbStore> store = NewStore(0);
            ASSERT_TRUE(store->ReadDB(*tree, 1));
            Fill(*tree);
            ASSERT_TRUE(store->SaveFiles(*tree, true, 0, 0));
            const Records before = StoredRecordsWhileOpen(*store);

            // Changes of many entries, so that the pass writes some before it
            // fails; and metadata waiting for the same save.
            for (int i = 0; i < added; ++i)
                Add(*tree, "docs/new-" + std::string(300, 'n') + std::to_string(i), kEntryFile, i);
            tree->FindNode("docs/a.txt")->SetSize(99);
            ASSERT_TRUE(store->GetDb()->PutMetadata(ByteVector(20, 7), ByteVector(100, 1)));
            const uint64_t pending = store->GetDb()->GetPendingBytes();

            if (fault == Fault::kFull) {
                SQLiteDB* files = store->GetDb()->GetFilesConnection();
                int64_t pages = 0;
                {
                    SQLiteQuery count(files, "PRAGMA page_count");
                    count.Row() >> pages;
                }
                ASSERT_TRUE(files->Exec("PRAGMA max_page_count = " + std::to_string(pages + 4)));
            } else {
                store->GetDb()->Close();
                if (!SetImmutable(files_path_, true)) GTEST_SKIP() << "no immutable files here";
                store->GetDb()->Open(false, *settings_);
            }

            EXPECT_FALSE(store->SaveFiles(*tree, true, changed, 10));
            EXPECT_EQ(handler_->calls.back(), "add 4 110");
            EXPECT_FALSE(AllSaved(*tree));
            uint64_t marked = 0;
            for (SyncNode* node = tree->begin(); node != tree->end(); node = node->GetNext())
                if (node->GetEntry()->HasFlag(SyncFileEntry::kChangedSinceSaved)) ++marked;
            EXPECT_EQ(marked, changed) << "no mark cleared for a rolled-back pass";
            EXPECT_EQ(store->GetDb()->GetPendingBytes(), pending);
            EXPECT_FALSE(store->SaveFiles(*tree, true, changed, 20)) << "refused while latched";

            // The database works again once reopened; everything is written.
            if (fault == Fault::kReadOnly) {
                store->GetDb()->Close();
                ASSERT_TRUE(SetImmutable(files_path_, false));
            }
            ASSERT_TRUE(store->Reopen());
            EXPECT_EQ(handler_->calls.back(), "remove 4");
            EXPECT_EQ(StoredRecordsWhileOpen(*store), before) << "the rolled-back rows are gone";
            EXPECT_TRUE(store->SaveFiles(*tree, true, changed, 30));
            EXPECT_TRUE(AllSaved(*tree));
            EXPECT_EQ(store->GetDb()->GetPendingBytes(), 0u);
            EXPECT_EQ(store->GetDb()->LoadMetadata(ByteVector(20, 7)), ByteVector(100, 1));
            store.reset();
            // Every entry's row holds its own record.
            const Records expected = RecordsOf(*tree);
            EXPECT_EQ(expected.size(), 8u + static_cast<size_t>(added));
            EXPECT_TRUE(StoredRecords() == expected);
        }
}

TEST_F(FolderDbStoreTest, ADamagedEntryDatabaseIsReportedAndKept) {
    Put(files_path_, std::string(4096, 'x'));
    CoreLock lock;
    std::unique_ptr<SyncFileEntryTree> tree = NewTree();
    for (int mode : {1, 0}) {
        SCOPED_TRACE(mode);
        handler_->calls.clear();
        std::unique_ptr<FolderDbStore> store = NewStore(mode);
        EXPECT_FALSE(store->ReadDB(*tree, 1));
        EXPECT_EQ(handler_->calls.back(), "add 4 110");
        Fill(*tree);
        EXPECT_FALSE(store->SaveFiles(*tree, true, 8, 0));
        EXPECT_FALSE(AllSaved(*tree));
        tree = NewTree();
    }
    EXPECT_EQ(Get(files_path_), std::string(4096, 'x'));
}

TEST_F(FolderDbStoreTest, SavesComeWhenTheFolderLimitsSaySo) {
    ASSERT_TRUE(settings_->Set<int>(TS_db_save_files_count_limit, 5));
    ASSERT_TRUE(settings_->Set<int>(TS_db_save_cache_size_limit, 1));
    ASSERT_TRUE(settings_->Set<int>(TS_db_save_interval, 60));
    std::unique_ptr<SyncFileEntryTree> tree = NewTree();
    std::unique_ptr<FolderDbStore> store = NewStore(0);
    ASSERT_TRUE(store->ReadDB(*tree, 1));
    Add(*tree, "f", kEntryFile, 1);

    const struct {
        const char* label;
        bool force;
        uint64_t changed;
        uint64_t metadataBytes;
        int64_t now;
        bool saves;
    } cases[] = {
        {"first call starts the interval", false, 1, 0, 1000, false},
        {"below every limit", false, 4, 0, 1059, false},
        {"count limit", false, 5, 0, 1059, true},
        {"forced", true, 0, 0, 1060, true},
        {"size limit", false, 0, 1048576, 1061, true},
        {"interval with something pending", false, 1, 0, 1121, true},
        {"interval with nothing pending", false, 0, 0, 1300, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        tree->FindNode("f")->SetSize(tree->FindNode("f")->GetSize() + 1);
        if (c.metadataBytes) {
            ASSERT_TRUE(
                store->GetDb()->PutMetadata(ByteVector(1, 1), ByteVector(c.metadataBytes, 0)));
        }
        const uint64_t saved = store->GetEntriesSaved();
        EXPECT_TRUE(store->SaveFiles(*tree, c.force, c.changed, c.now));
        EXPECT_EQ(store->GetEntriesSaved() > saved, c.saves);
        if (c.saves) {
            EXPECT_EQ(store->GetDb()->GetPendingBytes(), 0u);
        }
    }
}

TEST_F(FolderDbStoreTest, ARemovedFolderTakesItsDatabasesAlong) {
    std::unique_ptr<SyncFileEntryTree> tree = NewTree();
    {
        std::unique_ptr<FolderDbStore> store = NewStore(0);
        ASSERT_TRUE(store->ReadDB(*tree, 1));
        Fill(*tree);
        ASSERT_TRUE(store->SaveFiles(*tree, true, 0, 0));
        store->CleanupSyncFolder(true);
    }
    for (const std::string& file : {path_, files_path_, SyncedFilesDB::GetDbName(path_)})
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
}

}  // namespace
