#include "sync/fs/storage/global_file_storage.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/core/run_context.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/disk_io_buffer.h"
#include "sync/fs/folder_copy_source.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/file_index_folders.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/files/folder_root.h"
#include "tests/fs/entry_test_util.h"
#include "tests/mocks/fake_folder.h"
#include "tests/support/temp_folder.h"

namespace {

using entrytest::Digest;
using entrytest::KeyOf;

ByteVector Bytes(const std::string& text) {
    return ByteVector(text.data(), text.size());
}
std::string GlobalFileStorageText(const ByteVector& bytes) {
    return entrytest::Text(bytes);
}

// SQLite's default file system with writes that fail on demand, as a full or
// failing disk makes them fail. Installed as the default for one test.
class FailingWrites {
public:
    FailingWrites() {
        base_ = sqlite3_vfs_find(nullptr);
        vfs_ = *base_;
        vfs_.zName = "failing-writes";
        vfs_.xOpen = &Open;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~FailingWrites() {
        sqlite3_vfs_register(base_, 1);
        sqlite3_vfs_unregister(&vfs_);
        fail_.store(false);
    }
    void Fail(bool on) { fail_.store(on); }

private:
    // The file keeps the default system's layout; only its method table is
    // swapped for a copy whose write can fail.
    static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                    int* out_flags) {
        const int result = base_->xOpen(base_, name, file, flags, out_flags);
        if (result == SQLITE_OK && file->pMethods) {
            std::lock_guard<std::mutex> lock(mutex_);
            auto& wrapped = tables_[file->pMethods];
            if (!wrapped.copy) {
                wrapped.copy = std::make_unique<sqlite3_io_methods>(*file->pMethods);
                wrapped.original = file->pMethods;
                wrapped.copy->xWrite = &Write;
                originals_[wrapped.copy.get()] = file->pMethods;
            }
            file->pMethods = wrapped.copy.get();
        }
        return result;
    }
    static int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
        if (fail_.load()) return SQLITE_IOERR_WRITE;
        const sqlite3_io_methods* original = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            original = originals_[file->pMethods];
        }
        return original->xWrite(file, data, amount, offset);
    }

    struct Table {
        std::unique_ptr<sqlite3_io_methods> copy;
        const sqlite3_io_methods* original = nullptr;
    };
    static inline sqlite3_vfs* base_ = nullptr;
    static inline std::atomic<bool> fail_{false};
    static inline std::mutex mutex_;
    static inline std::map<const sqlite3_io_methods*, Table> tables_;
    static inline std::map<const sqlite3_io_methods*, const sqlite3_io_methods*> originals_;
    sqlite3_vfs vfs_{};
};

// Records what the index reports, as a folder's state would.
class RecordingHandler final : public ErrorHandler {
public:
    void AddError(const std::shared_ptr<BaseTransferError>& error) override {
        auto record = std::dynamic_pointer_cast<TransferError>(error);
        events.push_back(
            record ? Describe(record->GetScope(), record->GetCode(), record->GetDescription())
                   : "?");
        active = true;
    }
    void RemoveError(ErrorScope, SYNC_ERROR) override {}
    void RemoveErrors(ErrorScope scope) override {
        events.push_back(std::string("cleared ").append(std::to_string(scope)));
        active = false;
    }
    static std::string Describe(ErrorScope scope, SYNC_ERROR code, const std::string& text) {
        return std::to_string(scope)
            .append(" ")
            .append(std::to_string(code))
            .append(" ")
            .append(text);
    }
    std::vector<std::string> events;
    bool active = false;
};

// A folder held at a root, as the index reads a copy through one; bound to
// no drive yet.
class HeldCopySource final : public FolderCopySource {
public:
    explicit HeldCopySource(std::shared_ptr<FolderRoot> folder_root)
        : root(std::move(folder_root)) {}
    std::shared_ptr<FolderRoot> GetFolderRoot() const override { return root; }
    uint64_t GetDriveId() const override { return ~0ULL; }
    std::shared_ptr<FolderRoot> root;
};

// A folder as the index sees one: its id and kind.
std::unique_ptr<FakeFolder> MakeFolder(uint64_t id, int32_t kind) {
    auto folder = std::make_unique<FakeFolder>();
    folder->SetTransferId(id);
    folder->kind = kind;
    return folder;
}

class GlobalFileStorageTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        disk_ = std::make_shared<DiskIO>(std::weak_ptr<RunContext>{});
        queue_ = disk_->RegisterCompletionQueue([this] {
            std::lock_guard<std::mutex> lock(wake_mutex_);
            woken_ = true;
            wake_.notify_all();
        });
        context_ = std::make_shared<RunContext>();
        handler_ = std::make_shared<RecordingHandler>();
        root_ = std::make_unique<SyncRootNode>(dir_, '/');
        key_ = KeyOf(SyncSecret::GenerateA());
        folders_[7] = MakeFolder(7, 0);
        folders_[8] = MakeFolder(8, 0);
        folders_[9] = MakeFolder(9, 1);
        // Each folder is held at the test folder, through a root of its own.
        for (const auto& entry : folders_) {
            std::shared_ptr<FolderRoot> root = FolderRoot::Open(dir_);
            ASSERT_NE(root, nullptr);
            sources_[entry.first] = std::make_shared<HeldCopySource>(std::move(root));
        }
    }

    void TearDown() override {
        Close();
        for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) delete *it;
        nodes_.clear();
        root_.reset();
        disk_->Stop();
        disk_->UnregisterCompletionQueue(queue_);
        TempFolderTest::TearDown();
    }

    std::string DbPath() const { return dir_ + "/storage.db"; }

    GlobalFileStorage::Environment Env() {
        GlobalFileStorage::Environment env;
        env.path = DbPath();
        env.now = [this] { return now_.load(); };
        env.add_listener = [this](const CoreListenerEntry& entry) {
            listeners_.push_back(entry.GetName());
            return true;
        };
        env.remove_listener = [this](SyncCoreListener*) {
            listeners_.push_back("removed");
            return true;
        };
        env.completion_queue = [this] { return static_cast<int32_t>(queue_); };
        env.context = context_;
        env.error_handler = handler_;
        SetFileIndexFolderQueries(env);
        env.files_controller = [this](BaseTransfer* folder) -> std::shared_ptr<FolderCopySource> {
            auto it = sources_.find(folder->GetTransferId());
            return it == sources_.end() ? nullptr : it->second;
        };
        env.find_transfer = [this](uint64_t id) -> BaseTransfer* {
            auto it = folders_.find(id);
            return it == folders_.end() ? nullptr : it->second.get();
        };
        env.find_entry = [this](BaseTransfer* folder,
                                const std::string& path) -> const SyncFileEntry* {
            auto it = entries_.find({folder->GetTransferId(), path});
            return it == entries_.end() ? nullptr : it->second;
        };
        env.archive_prefix = [](BaseTransfer*) { return std::string(".sync/Archive/"); };
        return env;
    }

    void Open() {
        CoreLock lock;
        storage_ = std::make_shared<GlobalFileStorage>(Env(), disk_);
    }

    // Stops the index and lets its last job release it: the final commit.
    void Close() {
        if (!storage_) return;
        Drain();
        {
            CoreLock lock;
            storage_->Stop();
        }
        std::weak_ptr<GlobalFileStorage> gone = storage_;
        storage_.reset();
        Pump([&] { return gone.expired(); });
    }

    // Completes finished jobs on this thread, standing in for the core thread,
    // until the condition holds.
    template <class Condition>
    void Pump(Condition done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (true) {
            {
                CoreLock lock;
                disk_->ProcessCompleted(queue_);
            }
            if (done()) return;
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "index jobs did not finish";
            std::unique_lock<std::mutex> lock(wake_mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return woken_; });
            woken_ = false;
        }
    }

    // One block of a lookup as its asker heard it.
    struct Block {
        uint64_t offset = 0;
        std::string data;
        bool has_buffer = false;
        ByteVector hash;
        int32_t error = 0;
    };
    // Every block a lookup hands out while the asker wants `wanted` of them
    // (the asker's answer is false at the last one).
    // `keep` (may be null) holds on to every buffer handed out.
    std::vector<Block> LookupBlocks(const ByteVector& hash, uint64_t block_size, size_t wanted,
                                    std::vector<std::shared_ptr<DiskBuffer>>* keep = nullptr) {
        std::vector<Block> blocks;
        bool finished = false;
        {
            CoreLock lock;
            storage_->LookupFile(
                hash, block_size, [] { return CreateSha1(); },
                [&](uint64_t offset, const std::shared_ptr<DiskBuffer>& buffer,
                    const ByteVector& block_hash, int32_t error) {
                    Block block;
                    block.offset = offset;
                    block.has_buffer = buffer != nullptr;
                    if (buffer && keep) keep->push_back(buffer);
                    if (buffer) {
                        block.data.assign(reinterpret_cast<const char*>(buffer->GetMemory()),
                                          static_cast<size_t>(buffer->GetSize()));
                    }
                    block.hash = block_hash;
                    block.error = error;
                    blocks.push_back(block);
                    const bool more = buffer && error == 0 && blocks.size() < wanted;
                    if (!more) finished = true;
                    return more;
                });
        }
        Pump([&] { return finished; });
        return blocks;
    }

    // What a lookup of the content yields as an asker that checks it takes
    // it: the copy's data when its one block hashes to the content's hash,
    // or empty.
    std::string Lookup(const ByteVector& hash) {
        const std::vector<Block> blocks = LookupBlocks(hash, 1 << 20, 1);
        if (blocks.size() != 1) {
            ADD_FAILURE() << "a lookup hands out its first block, or none";
            return std::string();
        }
        const Block& block = blocks[0];
        if (!block.has_buffer) return std::string();
        EXPECT_EQ(block.hash, Sha1(block.data)) << "each block comes with its own hash";
        return block.hash == hash ? block.data : std::string();
    }

    // Every job queued so far has run and completed.
    void Drain() { Lookup(Bytes("no such content in the index")); }

    void Tick() {
        CoreLock lock;
        storage_->OnSecondsTick(0);
    }

    // A downloaded file of the folder with the content on disk; its hash.
    SyncFileEntry* AddFile(uint64_t folder, const std::string& name, const std::string& content) {
        Put(std::string(dir_).append("/").append(name), content);
        auto* node = new SyncNode(root_.get(), name);
        nodes_.push_back(node);
        node->SetEntry(new SyncFileEntry(*key_, node, kEntryFile));
        SyncFileEntry* entry = node->GetEntry();
        entry->SetSize(static_cast<int64_t>(content.size()));
        entry->SetTotalPieces(1);
        entry->SetHaveCount(1, -1);
        FileHash hash;
        hash.Assign(Sha1(content));
        entry->SetFileHash(hash);
        entries_[{folder, name}] = entry;
        return entry;
    }

    static ByteVector Sha1(const std::string& content) { return Digest(EVP_sha1(), content); }

    void Record(uint64_t folder, const std::string& path, const ByteVector& hash) {
        CoreLock lock;
        storage_->OnFileAdded(folders_[folder].get(), path, hash, 0);
    }

    // The rows a crash now would leave: a copy of the files opened afresh, so
    // only what was committed counts.
    std::map<std::string, std::pair<int64_t, std::string>> CommittedRows() {
        if (storage_) Drain();
        const std::string snapshot = dir_ + "/snapshot";
        std::filesystem::remove_all(snapshot);
        std::filesystem::create_directory(snapshot);
        for (const char* suffix : {"", "-wal"}) {
            const std::string from = DbPath() + suffix;
            if (std::filesystem::exists(from))
                std::filesystem::copy_file(from, snapshot + "/storage.db" + suffix);
        }
        std::map<std::string, std::pair<int64_t, std::string>> rows;
        SQLiteDB db(snapshot + "/storage.db");
        EXPECT_TRUE(db.Open());
        if (!db.TableExists("files")) return rows;
        for (SQLiteQuery q(&db, "SELECT hash, folder_id, path FROM files"); q != SQLiteQuery::End();
             q.Next()) {
            ByteVector hash;
            int64_t folder = 0;
            std::string path;
            q.Row() >> hash >> folder >> path;
            rows[GlobalFileStorageText(hash)] = {folder, path};
        }
        EXPECT_FALSE(db.HasError());
        return rows;
    }

    std::shared_ptr<DiskIO> disk_;
    uint32_t queue_ = 0;
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
    std::atomic<int64_t> now_{1000};
    std::shared_ptr<RunContext> context_;
    std::shared_ptr<RecordingHandler> handler_;
    std::vector<std::string> listeners_;
    std::map<uint64_t, std::unique_ptr<FakeFolder>> folders_;
    // What each folder lends its copies through, by transfer id.
    std::map<uint64_t, std::shared_ptr<HeldCopySource>> sources_;
    std::map<std::pair<uint64_t, std::string>, const SyncFileEntry*> entries_;
    std::shared_ptr<FolderKey> key_;
    std::unique_ptr<SyncRootNode> root_;
    std::vector<SyncNode*> nodes_;
    std::shared_ptr<GlobalFileStorage> storage_;
};

TEST_F(GlobalFileStorageTest, AddedFilesAreFoundAndReadFromTheirLocalCopy) {
    Open();
    EXPECT_EQ(listeners_, std::vector<std::string>{"GlobalFileStorage"});
    SyncFileEntry* a = AddFile(7, "a.txt", "alpha content");
    // A file indexed lazily is recorded once its transfer stored its hash.
    SyncFileEntry* b = AddFile(7, "b.txt", "beta content");
    {
        CoreLock lock;
        storage_->OnFileDownloaded(a, folders_[7].get(), false);
        storage_->OnLocalFileUpdated(b, folders_[7].get());
    }
    EXPECT_EQ(Lookup(Sha1("alpha content")), std::string("alpha content"));
    EXPECT_EQ(Lookup(Sha1("beta content")), std::string("beta content"));
    EXPECT_EQ(Lookup(Sha1("never recorded")), "");
    Close();
    EXPECT_EQ(listeners_.back(), "removed");
    // The last reference commits.
    auto rows = CommittedRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[GlobalFileStorageText(Sha1("alpha content"))],
              std::make_pair(int64_t{7}, std::string("a.txt")));
    EXPECT_EQ(rows[GlobalFileStorageText(Sha1("beta content"))],
              std::make_pair(int64_t{7}, std::string("b.txt")));
}

TEST_F(GlobalFileStorageTest, RemovalsRenamesAndFoldersChangeTheRows) {
    Open();
    SyncFileEntry* a = AddFile(7, "a.txt", "same content");
    SyncFileEntry* b = AddFile(8, "b.txt", "same content");
    SyncFileEntry* c = AddFile(8, "c.txt", "other content");
    {
        CoreLock lock;
        storage_->OnLocalFileAdded(a, folders_[7].get());
        // The same content in a second folder takes the row over.
        storage_->OnLocalFileAdded(b, folders_[8].get());
        storage_->OnLocalFileAdded(c, folders_[8].get());
    }
    EXPECT_EQ(Lookup(Sha1("same content")), "same content");

    // Removing the content from either folder removes the row.
    {
        CoreLock lock;
        storage_->OnLocalFileRemoved(a, folders_[7].get());
    }
    EXPECT_EQ(Lookup(Sha1("same content")), "");

    // A rename records the content under its new name.
    SyncFileEntry* renamed = AddFile(8, "renamed.txt", "other content");
    {
        CoreLock lock;
        storage_->OnEntryRenamed(c, renamed, folders_[8].get());
    }
    EXPECT_EQ(Lookup(Sha1("other content")), "other content");

    // A removed folder takes its rows along, and only its own.
    {
        CoreLock lock;
        storage_->OnLocalFileAdded(a, folders_[7].get());
        storage_->OnTransferRemoved(folders_[8].get(), false);
    }
    EXPECT_EQ(Lookup(Sha1("other content")), "");
    EXPECT_EQ(Lookup(Sha1("same content")), "same content");
}

TEST_F(GlobalFileStorageTest, EventsOfTransferJobsOnlyCountWhereEveryTransferCounts) {
    Open();
    SyncFileEntry* f = AddFile(9, "job.bin", "job content");
    const ByteVector hash = Sha1("job content");
    {
        CoreLock lock;
        storage_->OnLocalFileAdded(f, folders_[9].get());
        storage_->OnLocalFileChanged(f, folders_[9].get());
        storage_->OnLocalFileUpdated(f, folders_[9].get());
        storage_->OnFileRenamed(f, nullptr, folders_[9].get());
    }
    EXPECT_EQ(Lookup(hash), "");
    {
        CoreLock lock;
        storage_->OnFileDownloaded(f, folders_[9].get(), true);
    }
    EXPECT_NE(Lookup(hash), "");
    {
        CoreLock lock;
        storage_->OnLocalFileRemoved(f, folders_[9].get());
        storage_->OnRemoteFileRemoved(f, folders_[9].get(), PeerID());
    }
    EXPECT_NE(Lookup(hash), "");
    {
        CoreLock lock;
        storage_->OnRemoteFileChanged(f, folders_[9].get());
    }
    EXPECT_EQ(Lookup(hash), "");
}

TEST_F(GlobalFileStorageTest, NothingIsRecordedWithoutAHashOrWithTheSwitchOff) {
    Open();
    AddFile(7, "a.txt", "alpha");
    Record(7, "a.txt", ByteVector());
    context_->features->feature1 = false;
    Record(7, "a.txt", Sha1("alpha"));
    EXPECT_EQ(Lookup(Sha1("alpha")), "");
    context_->features->feature1 = true;
    Record(7, "a.txt", Sha1("alpha"));
    EXPECT_NE(Lookup(Sha1("alpha")), "");
    // With the switch off nothing is removed by hash either, but a removed
    // folder still loses its rows.
    context_->features->feature1 = false;
    {
        CoreLock lock;
        storage_->OnFileRemoved(nullptr, Sha1("alpha"));
    }
    EXPECT_NE(Lookup(Sha1("alpha")), "");
    {
        CoreLock lock;
        storage_->OnTransferRemoved(folders_[7].get(), false);
    }
    EXPECT_EQ(Lookup(Sha1("alpha")), "");
    context_->features->feature1 = true;
}

TEST_F(GlobalFileStorageTest, AStaleRowOrAChangedCopyGivesAnEmptyLookup) {
    Open();
    SyncFileEntry* a = AddFile(7, "a.txt", "alpha content");
    const ByteVector hash = Sha1("alpha content");
    Record(7, "a.txt", hash);
    ASSERT_NE(Lookup(hash), "");

    std::unique_ptr<FakeFolder> parked;
    const struct {
        const char* name;
        std::function<void()> spoil;
        std::function<void()> mend;
    } cases[] = {
        {"the entry holds other content now",
         [&] {
             FileHash other;
             other.Assign(Sha1("beta"));
             a->SetFileHash(other);
         },
         [&] {
             FileHash same;
             same.Assign(hash);
             a->SetFileHash(same);
         }},
        {"the entry is not downloaded", [&] { a->SetHaveCount(0, -1); },
         [&] { a->SetHaveCount(1, -1); }},
        {"the folder lost the entry",
         [&] {
             entries_.erase({7, "a.txt"});
         },
         [&] {
             entries_[{7, "a.txt"}] = a;
         }},
        {"the folder is gone",
         [&] {
             parked = std::move(folders_[7]);
             folders_.erase(7);
         },
         [&] { folders_[7] = std::move(parked); }},
        // The entry still says the old content, the disk does not.
        {"the file changed on disk without an event",
         [&] { Put(dir_ + "/a.txt", "alpha CONTENT"); },
         [&] { Put(dir_ + "/a.txt", "alpha content"); }},
        {"the file vanished", [&] { std::filesystem::remove(dir_ + "/a.txt"); },
         [&] { Put(dir_ + "/a.txt", "alpha content"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        EXPECT_EQ(Lookup(hash), "");
        c.mend();
        EXPECT_NE(Lookup(hash), "");
    }
}

TEST_F(GlobalFileStorageTest, ArchivedCopiesAreUsedOnlyWhenTheirContentMatches) {
    Open();
    std::filesystem::create_directories(dir_ + "/.sync/Archive");
    Put(dir_ + "/.sync/Archive/old.txt", "archived content");
    const ByteVector hash = Sha1("archived content");
    Record(7, ".sync/Archive/old.txt", hash);
    EXPECT_EQ(Lookup(hash), "archived content");
    Put(dir_ + "/.sync/Archive/old.txt", "replaced content");
    EXPECT_EQ(Lookup(hash), "");
}

TEST_F(GlobalFileStorageTest, ACopyIsReadInBlocksInFileOrderWhileTheAskerWantsMore) {
    Open();
    std::string content(10240, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
    AddFile(7, "big.bin", content);
    const ByteVector hash = Sha1(content);
    Record(7, "big.bin", hash);

    // An asker that wants more than the copy holds hears of its end.
    std::vector<Block> blocks = LookupBlocks(hash, 4096, 10);
    ASSERT_EQ(blocks.size(), 4u);
    const uint64_t offsets[] = {0, 4096, 8192};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(blocks[i].offset, offsets[i]);
        EXPECT_EQ(blocks[i].error, 0);
        EXPECT_EQ(blocks[i].data, content.substr(offsets[i], 4096));
        EXPECT_EQ(blocks[i].hash, Sha1(blocks[i].data));
    }
    EXPECT_FALSE(blocks[3].has_buffer);
    EXPECT_EQ(blocks[3].offset, 10240u);
    EXPECT_EQ(blocks[3].error, ENODATA);

    // The next block is read only when the asker says so.
    blocks = LookupBlocks(hash, 4096, 2);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].offset, 4096u);

    // A buffer the asker still holds is never read into again.
    std::string longer;
    for (int i = 0; i < 40; ++i) longer.append(content);
    AddFile(7, "longer.bin", longer);
    Record(7, "longer.bin", Sha1(longer));
    std::vector<std::shared_ptr<DiskBuffer>> kept;
    blocks = LookupBlocks(Sha1(longer), 4096, 1000, &kept);
    ASSERT_EQ(kept.size(), 100u);
    for (size_t i = 0; i < kept.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept[i]->GetMemory()),
                              static_cast<size_t>(kept[i]->GetSize())),
                  longer.substr(i * 4096, 4096));
    }

    // Nothing indexed: one call with nothing in it.
    blocks = LookupBlocks(Sha1("not indexed"), 4096, 10);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].offset, 0u);
    EXPECT_FALSE(blocks[0].has_buffer);
    EXPECT_TRUE(blocks[0].hash.empty());
    EXPECT_EQ(blocks[0].error, 0);
}

TEST_F(GlobalFileStorageTest, ALinkInPlaceOfTheCopyIsNeverFollowed) {
    Open();
    AddFile(7, "a.txt", "alpha content");
    const ByteVector hash = Sha1("alpha content");
    Record(7, "a.txt", hash);
    ASSERT_EQ(Lookup(hash), "alpha content");
    // The same bytes outside the folder, reached through a link at the path.
    const std::string outside = dir_ + "-outside.txt";
    Put(outside, "alpha content");
    std::filesystem::remove(dir_ + "/a.txt");
    std::filesystem::create_symlink(outside, dir_ + "/a.txt");
    const std::vector<Block> blocks = LookupBlocks(hash, 4096, 10);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_FALSE(blocks[0].has_buffer);
    EXPECT_NE(blocks[0].error, 0);
    std::filesystem::remove(outside);
}

TEST_F(GlobalFileStorageTest, CommitsAfterAThousandWritesOrTenQuietSeconds) {
    Open();
    // The first write finds the last commit long past: the empty transaction
    // is committed and the write opens the next one.
    Record(7, "first", Bytes("h-first"));
    EXPECT_TRUE(CommittedRows().empty());
    now_ = 1009;
    Tick();
    EXPECT_TRUE(CommittedRows().empty());
    now_ = 1010;
    Tick();
    EXPECT_EQ(CommittedRows().size(), 1u);
    // A tick with nothing counted commits nothing.
    now_ = 1030;
    Tick();

    // Within ten seconds of a commit, 999 further writes wait...
    now_ = 1040;
    Record(7, "opens", Bytes("h-opens"));  // commits the empty transaction at 1040
    for (int i = 1; i <= 999; ++i) {
        Record(7, "p", Bytes(std::string("h-").append(std::to_string(i))));
    }
    EXPECT_EQ(CommittedRows().size(), 1u);
    // ...the 1000th commits them before it is written itself.
    Record(7, "last", Bytes("h-last"));
    auto rows = CommittedRows();
    EXPECT_EQ(rows.size(), 1001u);
    EXPECT_EQ(rows.count("h-last"), 0u);
    EXPECT_EQ(rows.count("h-opens"), 1u);
    now_ = 1045;
    Tick();
    EXPECT_EQ(CommittedRows().size(), 1001u);
}

// Files recorded one after another reach the database pool together; when
// the pool stops before it took them (its queued jobs are dropped unrun),
// they are saved as the index goes, none lost.
TEST_F(GlobalFileStorageTest, WritesWaitingWhenThePoolStopsAreSavedAsTheIndexGoes) {
    Open();
    Record(7, "first", Bytes("h-first"));
    Drain();
    // The database pool's one worker is held while more files come.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool release = false;
    struct HoldingJob : Worker::Job {
        explicit HoldingJob(std::function<void()> run) : run_(std::move(run)) {}
        bool Run() override {
            run_();
            return true;
        }
        void Complete() override {}
        std::function<void()> run_;
    };
    auto holder = std::make_unique<HoldingJob>([&] {
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    holder->SetCompletionQueue(static_cast<int32_t>(queue_));
    ASSERT_TRUE(disk_->QueueJob(std::move(holder), DiskIO::kDatabaseDrive, true));
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return held; });
    }
    for (int i = 0; i < 5; ++i) {
        Record(8, std::string("waiting ").append(std::to_string(i)),
               Bytes(std::string("h-").append(std::to_string(i))));
    }
    std::thread stopper([this] { disk_->Stop(); });
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    stopper.join();
    {
        CoreLock lock;
        storage_->Stop();
    }
    // Whether the pool ran the job before it ended or dropped it, the index
    // goes once the last completion let go of it.
    std::weak_ptr<GlobalFileStorage> gone = storage_;
    storage_.reset();
    Pump([&] { return gone.expired(); });
    auto rows = CommittedRows();
    EXPECT_EQ(rows.size(), 6u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(rows[std::string("h-").append(std::to_string(i))],
                  std::make_pair(int64_t{8}, std::string("waiting ").append(std::to_string(i))));
    }
}

TEST_F(GlobalFileStorageTest, ValuesAreBoundNeverPartOfTheStatement) {
    Open();
    const std::string path = "it's \"quoted\"'); DROP TABLE files; --.txt";
    ByteVector hash = Bytes(std::string("\0'x\0--", 6));
    Record(7, path, hash);
    Record(8, "plain", Bytes("plain hash"));
    Close();
    auto rows = CommittedRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[GlobalFileStorageText(hash)], std::make_pair(int64_t{7}, path));
}

TEST_F(GlobalFileStorageTest, AFailedCommitIsReportedAndItsWritesAreSavedOnceTheDiskWorks) {
    FailingWrites disk;
    Open();
    Record(7, "a", Bytes("h-a"));  // commits the empty first transaction
    Record(7, "b", Bytes("h-b"));
    Drain();
    disk.Fail(true);
    now_ = 1010;
    Tick();
    Drain();
    ASSERT_EQ(handler_->events.size(), 1u);
    EXPECT_EQ(handler_->events[0].rfind("4 110 ", 0), 0u) << handler_->events[0];
    EXPECT_TRUE(handler_->active);
    // Writes while the index is down are kept as well.
    Record(7, "c", Bytes("h-c"));
    disk.Fail(false);
    now_ = 1010 + GlobalFileStorage::kRetrySeconds - 1;
    Tick();
    Drain();
    EXPECT_TRUE(handler_->active);
    now_ = 1010 + GlobalFileStorage::kRetrySeconds;
    Tick();
    Drain();
    EXPECT_FALSE(handler_->active);
    EXPECT_EQ(handler_->events.back(), "cleared 4");
    now_ += GlobalFileStorage::kCommitSeconds;
    Tick();
    auto rows = CommittedRows();
    // The connection goes before the failing file system it was opened on.
    Close();
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows["h-c"], std::make_pair(int64_t{7}, std::string("c")));
}

TEST_F(GlobalFileStorageTest, WritesOfAnIndexThatStaysDownGetALastChanceAtShutdown) {
    FailingWrites disk;
    Open();
    Record(7, "a", Bytes("h-a"));
    Record(7, "b", Bytes("h-b"));
    Drain();
    disk.Fail(true);
    now_ = 1010;
    Tick();
    Drain();
    EXPECT_TRUE(handler_->active) << testing::PrintToString(handler_->events);
    disk.Fail(false);
    Close();
    EXPECT_EQ(CommittedRows().size(), 2u);
}

TEST_F(GlobalFileStorageTest, ADamagedIndexIsKeptAsideAndReportedBeforeANewOneStarts) {
    const std::string garbage(8192, 'x');
    Put(DbPath(), garbage);
    Open();
    Drain();
    ASSERT_FALSE(handler_->events.empty());
    EXPECT_EQ(handler_->events[0].rfind("4 110 ", 0), 0u);
    std::vector<std::string> copies;
    for (const auto& item : std::filesystem::directory_iterator(dir_)) {
        const std::string name = item.path().filename().string();
        if (name.find(".damaged") != std::string::npos) copies.push_back(item.path().string());
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(Get(copies[0]), garbage);
    // The new index works.
    AddFile(7, "a.txt", "alpha");
    Record(7, "a.txt", Sha1("alpha"));
    EXPECT_NE(Lookup(Sha1("alpha")), "");
}

TEST_F(GlobalFileStorageTest, AnIndexThatCannotBeOpenedIsLeftAloneAndTriedAgain) {
    // Something that is no database file at all and cannot be copied aside.
    std::filesystem::create_directory(DbPath());
    Put(DbPath() + "/keep", "user data");
    Open();
    Drain();
    ASSERT_FALSE(handler_->events.empty());
    EXPECT_TRUE(handler_->active);
    AddFile(7, "a.txt", "alpha");
    Record(7, "a.txt", Sha1("alpha"));
    EXPECT_EQ(Lookup(Sha1("alpha")), "");
    EXPECT_EQ(Get(DbPath() + "/keep"), "user data");

    std::filesystem::remove_all(DbPath());
    now_ += GlobalFileStorage::kRetrySeconds;
    Tick();
    Drain();
    EXPECT_FALSE(handler_->active);
    EXPECT_NE(Lookup(Sha1("alpha")), "");
}

}  // namespace
