// The entry browser over a real files controller whose folder holds two
// subfolders and three files: listings and their orders, the entry records'
// sync state, the once-a-second refresh of the watched node, the watched
// entries, forgetting a folder, renames through the files controller and the
// lookups across folders.
#include "sync/transfer/entry_controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/sync_files_controller_mobile_backup.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/base64.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/controller_thread_test.h"
#include "tests/fs/log_lines.h"
#include "tests/support/soft_assert.h"
#include "tests/transfer/test_folder.h"

namespace {

// A folder whose mode the test sets through plain fields. It is writable only with a key that can
// write, so a folder without a key counts as read-only.
class BrowseFolder : public TestFolder {
public:
    bool CanWrite() const override { return key && key->CanWrite(); }
    bool IsSelectiveSync() const override { return selective; }
    bool IsServiceFolder() const override { return service; }

    bool selective = false;
    bool service = false;
};

// The core as the browser sees it; posted refreshes wait for the test.
class FakeHost : public EntryControllerHost {
public:
    std::vector<BaseTransfer*> GetFolders() override { return folders; }
    // In this fake every transfer is a folder, so both lookups give the same answer.
    BaseTransfer* FindTransferById(uint64_t id) override { return FindFolderById(id); }
    BaseTransfer* FindFolderById(uint64_t id) override {
        for (BaseTransfer* folder : folders)
            if (folder->GetTransferId() == id) return folder;
        return nullptr;
    }
    // Only stores the call and reports success. A test can therefore tell a refresh that was
    // posted from one that has run.
    bool PostToCoreThread(std::function<void()> call) override {
        posted.push_back(std::move(call));
        return true;
    }
    // Runs what was posted so far, as a later pass of the core thread would.
    void RunPosted() {
        std::vector<std::function<void()>> calls;
        // The list is swapped out before the calls run. A call that posts again then adds to the
        // emptied list, not to the one being walked, and its work waits for the next RunPosted.
        calls.swap(posted);
        for (auto& call : calls) call();
    }

    std::vector<BaseTransfer*> folders;
    std::vector<std::function<void()>> posted;
};

// Writes down each callback as one element, so the size of a vector is the number of calls and the
// element holds the paths of that call in their reported order.
class RecordingListener : public EntryListener {
public:
    void OnEntriesChanged(const std::vector<Entry>& entries) override {
        changed.push_back(Paths(entries));
    }
    void OnEntriesListed(const std::vector<Entry>& entries) override {
        listed.push_back(Paths(entries));
    }
    void OnEntryRenamed(BaseTransfer& folder, const Entry& old_entry,
                        const Entry& new_entry) override {
        renamed.push_back({&folder, old_entry.path, new_entry.path});
    }
    void OnRenameFailed(BaseTransfer& folder, const std::string& old_path) override {
        // A failed rename has no new path, so the last field stays empty.
        failed.push_back({&folder, old_path, std::string()});
    }
    static std::vector<std::string> Paths(const std::vector<Entry>& entries) {
        std::vector<std::string> paths;
        for (const Entry& entry : entries) paths.push_back(entry.path);
        return paths;
    }

    struct Rename {
        BaseTransfer* folder;
        std::string from;
        std::string to;
    };
    std::vector<std::vector<std::string>> changed;
    std::vector<std::vector<std::string>> listed;
    std::vector<Rename> renamed;
    std::vector<Rename> failed;
};

using Paths = std::vector<std::string>;

class EntryControllerTest : public ScannedFolderTest {
protected:
    // Builds the scene from the bottom up: clock, hash controller, key, files on disk, scanned
    // files controller, folder, and last the browser on a fake host. The files must exist before
    // the scan starts, because the tests look their nodes up in the tree without waiting again.
    void SetUp() override {
        ScannedFolderTest::SetUp();
        steady_ = GetCachedSteadySeconds();
        // Holds the cached clock at 5000, so a new second begins for the browser only when a test
        // sets one. The refresh limit of one per second could not be checked reliably with a
        // running clock.
        SetCachedSteadySeconds(5000);
        hash_ = std::make_shared<TorrentHashController>(context_);
        context_->hash_controller = hash_;
        key_ = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x44').data(), 20))));
        ASSERT_TRUE(key_);
        ASSERT_TRUE(key_->CanWrite());
        root_ = dir_ + "/folder";
        // The empty string makes the root itself and has to come first, since mkdir does not
        // create missing parents.
        for (const char* folder : {"", "/docs", "/alpha"})
            ASSERT_EQ(mkdir((root_ + folder).c_str(), 0755), 0);
        // The sizes serve the tests: a.txt and b.txt are equal at 300 bytes, c.txt is the smallest
        // of the three at 10, and inner.txt has 5.
        Put(root_ + "/b.txt", std::string(300, 'b'));
        Put(root_ + "/a.txt", std::string(300, 'a'));
        Put(root_ + "/c.txt", std::string(10, 'c'));
        Put(root_ + "/docs/inner.txt", "inner");
        settings_ = PrivateDriveSettings();
        controller_ = MakeController();
        ASSERT_TRUE(StartScanned(*controller_, root_, key_, "/docs/inner.txt"));
        folder_ = MakeFolder(controller_);
        auto host = std::make_unique<FakeHost>();
        // The browser takes ownership of the host in the lines below; this raw pointer stays
        // usable only until TearDown resets the browser.
        host_ = host.get();
        host_->folders.push_back(folder_.get());
        browser_ = std::make_unique<EntryController>(std::move(host));
        browser_->SetListener(&listener_);
    }
    // Takes things down in the reverse order. The browser goes before the folders it points to,
    // both on the controller thread, and the files controller is stopped only after them.
    void TearDown() override {
        RunOnThread([&] {
            browser_.reset();
            extra_.clear();
            folder_.reset();
        });
        StopController(controller_);
        context_->hash_controller.reset();
        hash_.reset();
        // The cached clock is shared beyond this fixture, so the value found at the start is put
        // back for later tests.
        SetCachedSteadySeconds(steady_);
        ScannedFolderTest::TearDown();
    }

    // The folder's own controller, made before its scan.
    virtual std::shared_ptr<SyncFilesController> MakeController() {
        // SetUp calls this after construction is complete, so an override in a derived fixture is
        // the one that runs.
        return std::make_shared<SyncFilesController>(settings_, context_);
    }
    std::unique_ptr<BrowseFolder> MakeFolder(std::shared_ptr<SyncFilesController> controller) {
        auto folder = std::make_unique<BrowseFolder>();
        folder->key = key_;
        folder->settings = settings_;
        // Gives each folder its own id. Several tests put more than one folder on the same files
        // controller, where the id is what tells their entries apart.
        folder->SetTransferId(BaseTransfer::NextTransferId());
        folder->SetFilesController(std::move(controller));
        return folder;
    }
    // Takes a path with a leading slash, such as "/docs/inner.txt", whereas the path in an entry
    // record has none: "docs/inner.txt".
    SyncNode* Node(const std::string& rooted) { return controller_->GetTree()->Find(rooted); }
    // The path must be in the tree, as the node is used without a null check.
    SyncFileEntry* File(const std::string& rooted) { return Node(rooted)->GetEntry(); }
    // Call on the controller thread.
    Paths List(SyncNode* node, bool files_only, bool recursive, bool watch = false) {
        std::vector<Entry> out;
        browser_->GetEntries(folder_.get(), out, node, files_only, recursive, watch);
        return RecordingListener::Paths(out);
    }
    // For use from the test's own thread: runs List on the controller thread and carries the paths
    // back.
    Paths ListRoot(bool files_only, bool recursive) {
        Paths paths;
        RunOnThread([&] { paths = List(Node("/"), files_only, recursive); });
        return paths;
    }
    // A rename and the wait for its outcome.
    void Rename(const std::string& from, const std::string& to) {
        // A rename ends later, in either OnEntryRenamed or OnRenameFailed. Counting both before
        // the call lets the wait end on either outcome, and the idle job queue makes sure no work
        // is left over when the next step looks at the disk.
        const size_t before = listener_.renamed.size() + listener_.failed.size();
        RunOnThread([&] { browser_->RenameEntry(folder_.get(), from, to); });
        ASSERT_TRUE(WaitUntil([&] {
            return listener_.renamed.size() + listener_.failed.size() > before &&
                   controller_->GetJobQueue().IsIdle();
        }));
    }

    int64_t steady_ = 0;
    std::shared_ptr<TorrentHashController> hash_;
    std::shared_ptr<FolderKey> key_;
    std::string root_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<SyncFilesController> controller_;
    std::unique_ptr<BrowseFolder> folder_;
    std::vector<std::unique_ptr<BrowseFolder>> extra_;
    FakeHost* host_ = nullptr;
    RecordingListener listener_;
    std::unique_ptr<EntryController> browser_;
};

// ---- orders ------------------------------------------------------------------------

Entry Made(const std::string& path, int32_t type, uint64_t size, int64_t mtime, bool downloaded) {
    // Fills in just the fields that sorting looks at, so the order tests need neither a folder nor
    // a tree.
    Entry entry;
    entry.path = path;
    entry.type = type;
    entry.size = size;
    entry.mtime = mtime;
    entry.downloaded = downloaded;
    return entry;
}

TEST(EntryOrderTest, FoldersComeFirstAndTiesGoByPathAscending) {
    // The values are picked to make ties: a and b share size 5, a and e share time 20. Folder z is
    // bigger and older than d, yet d stays ahead of it in each row, because folders are ordered by
    // path whatever the key is.
    const std::vector<Entry> entries = {
        Made("z", kEntryFolder, 900, 1, false), Made("d", kEntryFolder, 1, 99, true),
        Made("b", kEntryFile, 5, 30, false),    Made("a", kEntryFile, 5, 20, true),
        Made("c", kEntryFile, 1, 10, false),    Made("e", kEntryFile, 7, 20, false),
    };
    // In each row the braces of the order hold three things: downloaded entries first, the key (0
    // name, 1 size, 2 time) and descending. With size descending, e (7) leads, a and b tie at 5
    // and go by path, and c (1) ends the list. With downloaded first and size, a (5) moves ahead
    // of c (1), since it is the only downloaded file.
    struct Row {
        const char* label;
        SortOrder order;
        Paths expected;
    };
    const Row rows[] = {
        {"name", {false, 0, false}, {"d", "z", "a", "b", "c", "e"}},
        {"name descending stays ascending", {false, 0, true}, {"d", "z", "a", "b", "c", "e"}},
        {"size", {false, 1, false}, {"d", "z", "c", "a", "b", "e"}},
        {"size descending, equal sizes by path", {false, 1, true}, {"d", "z", "e", "a", "b", "c"}},
        {"time", {false, 2, false}, {"d", "z", "c", "a", "e", "b"}},
        {"time descending", {false, 2, true}, {"d", "z", "b", "a", "e", "c"}},
        {"another key orders by time", {false, 7, true}, {"d", "z", "b", "a", "e", "c"}},
        {"downloaded first", {true, 1, false}, {"d", "z", "a", "c", "b", "e"}},
    };
    // An empty host is enough here: no folder is looked up and no listener is set, as only the
    // comparator is used.
    EntryController browser(std::make_unique<FakeHost>());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        browser.SetSortOrder(row.order);
        std::vector<Entry> sorted = entries;
        // The comparator is created anew for each row, after SetSortOrder, so it belongs to the
        // order of that row.
        std::sort(sorted.begin(), sorted.end(), browser.CreateComparator());
        EXPECT_EQ(RecordingListener::Paths(sorted), row.expected);
    }
}

// ---- listings ----------------------------------------------------------------------

TEST_F(EntryControllerTest, ListingsLeaveOutWhatTheUserDoesNotBrowse) {
    // Folders come before files even though "docs" sorts after "a.txt" by path.
    EXPECT_EQ(ListRoot(false, false), (Paths{"alpha", "docs", "a.txt", "b.txt", "c.txt"}));
    EXPECT_EQ(ListRoot(true, false), (Paths{"a.txt", "b.txt", "c.txt"}));
    // A recursive listing is one flat list sorted by the whole path, so "docs/inner.txt" follows
    // "c.txt".
    EXPECT_EQ(ListRoot(true, true), (Paths{"a.txt", "b.txt", "c.txt", "docs/inner.txt"}));
    // An empty folder gives an empty list: the listed node itself is not one of its entries.
    RunOnThread([&] { EXPECT_TRUE(List(Node("/alpha"), false, false).empty()); });

    // Ignored and deleted entries go; earlier contents of the list stay and
    // are sorted with the rest.
    RunOnThread([&] {
        File("/c.txt")->SetFlag(SyncFileEntry::kIgnored, true);
        // An entry that is already in the list before the call. Its name starts with "0" and so
        // belongs at the front, which shows that the call keeps it and sorts old and new entries
        // together.
        std::vector<Entry> out = {Made("0-first", kEntryFile, 1, 1, true)};
        browser_->GetEntries(folder_.get(), out, Node("/"), true, true, false);
        EXPECT_EQ(RecordingListener::Paths(out),
                  (Paths{"0-first", "a.txt", "b.txt", "docs/inner.txt"}));
        File("/c.txt")->SetFlag(SyncFileEntry::kIgnored, false);
    });

    // Listing with watch watches the node: "/" is the root.
    RunOnThread([&] {
        // The last argument asks for the watch. It covers the root alone here, without what lies
        // in the subfolders, so "/docs" and the file inside it do not count as watched.
        List(Node("/"), false, false, true);
        EXPECT_TRUE(browser_->HasWatchedNode());
        EXPECT_TRUE(browser_->IsWatchedPath(folder_.get(), "/"));
        EXPECT_FALSE(browser_->IsWatchedPath(folder_.get(), "/docs"));
        EXPECT_TRUE(browser_->IsWatchedNode(folder_.get(), Node("/")));
        EXPECT_FALSE(browser_->IsWatchedNode(folder_.get(), Node("/docs/inner.txt")));
        // The last argument now makes the watch recursive, so the same two checks turn true.
        ASSERT_TRUE(browser_->WatchNode(folder_.get(), "/", true));
        EXPECT_TRUE(browser_->IsWatchedPath(folder_.get(), "/docs"));
        EXPECT_TRUE(browser_->IsWatchedNode(folder_.get(), Node("/docs/inner.txt")));
        // A new watch takes the place of the old one.
        ASSERT_TRUE(browser_->WatchNode(folder_.get(), "/docs", true));
        // This path does not exist in the tree: for a recursive watch the comparison is made on
        // the text of the path.
        EXPECT_TRUE(browser_->IsWatchedPath(folder_.get(), "/docs/x/y"));
        // The match has to end at a slash. A bare prefix comparison would take "/docsx" for
        // something inside "/docs".
        EXPECT_FALSE(browser_->IsWatchedPath(folder_.get(), "/docsx"));
        EXPECT_FALSE(browser_->IsWatchedPath(nullptr, "/docs"));
    });
}

TEST_F(EntryControllerTest, FailuresAreLoggedAndChangeNothing) {
    RunOnThread([&] {
        // A folder that was never given a files controller, for the "fc is null" cases.
        BrowseFolder without_files;
        // A valid watch is set first, so the checks below can show that the failing calls, which
        // also ask for a watch, leave it alone.
        ASSERT_TRUE(browser_->WatchNode(folder_.get(), "/docs", false));
        // The list starts with one entry, so a failing call that cleared or extended it would be
        // noticed.
        std::vector<Entry> out = {Made("kept", kEntryFile, 1, 1, true)};
        browser_->GetEntries(nullptr, out, Node("/"), false, false, true);
        browser_->GetEntries(&without_files, out, Node("/"), false, false, true);
        browser_->GetEntries(folder_.get(), out, nullptr, false, false, true);
        EXPECT_EQ(RecordingListener::Paths(out), Paths{"kept"});
        EXPECT_FALSE(browser_->WatchNode(nullptr, "/", false));
        EXPECT_FALSE(browser_->WatchNode(&without_files, "/", false));
        EXPECT_FALSE(browser_->WatchNode(folder_.get(), "/nowhere", false));
        EXPECT_TRUE(browser_->IsWatchedPath(folder_.get(), "/docs")) << "the old watch stays";
    });
    // One line for each of the six failing calls above, so every kind of failure can be told apart
    // in the log.
    for (const char* line :
         {"Failed to get entries: transfer is null", "Failed to get entries: fc is null",
          "Failed to get entries: node not found", "Failed to watch node: transfer is null",
          "Failed to watch node: fc is null", "Failed to watch node: node not found"}) {
        EXPECT_TRUE(LogHasLine(line)) << line;
    }
}

// ---- entry records -----------------------------------------------------------------

TEST_F(EntryControllerTest, RecordsCarryTheSyncStateOfEachEntry) {
    RunOnThread([&] {
        // Records are built from a folder and a node. The checks below build a new one after each
        // change, so that it shows the present state.
        const Entry folder(*folder_, *Node("/docs"));
        EXPECT_EQ(folder.type, kEntryFolder);
        EXPECT_EQ(folder.progress, 0);
        EXPECT_TRUE(folder.available && folder.remote);
        EXPECT_EQ(folder.full_path, root_ + "/docs");

        const Entry file(*folder_, *Node("/docs/inner.txt"));
        EXPECT_EQ(file.path, "docs/inner.txt");
        EXPECT_EQ(file.size, 5u);
        EXPECT_TRUE(file.downloaded && file.selected && file.available);
        EXPECT_EQ(file.progress, 100);
        // Outside selective sync the folder's selection holds for every entry.
        EXPECT_TRUE(file.select_children);
        EXPECT_FALSE(file.own_selection);
        // The same node gives another answer once the folder is selective, so the record takes
        // this from the folder and not just from the entry. The flag is put back before the lambda
        // ends.
        folder_->selective = true;
        const Entry selective(*folder_, *Node("/docs/inner.txt"));
        EXPECT_TRUE(selective.own_selection);
        folder_->selective = false;
    });

    // A file not held here is available once a connected peer has pieces.
    std::shared_ptr<SyncPeer> peer;
    RunOnThread([&] {
        SyncFileEntry* entry = File("/a.txt");
        // Without any pieces the next line would take nothing away and the checks for a missing
        // file would mean nothing.
        ASSERT_GT(entry->GetTotalPieces(), 0u);
        // Marks the file as not held here although it lies on the disk: zero pieces are recorded
        // as present.
        ASSERT_TRUE(entry->SetHavePieces(0, nullptr));
        const Entry missing(*folder_, *Node("/a.txt"));
        EXPECT_FALSE(missing.downloaded || missing.available);
        EXPECT_EQ(missing.progress, 0);
        PeerID id;
        // The test's peers have the same first byte and differ in the last one.
        id.bytes[0] = 0x40;
        id.bytes[PeerID::kSize - 1] = 7;
        folder_->OnPeerFound(id, SockAddr::FromIPv4(0x0A000007, 4000), TRANSPORT_TCP, 0x03010002,
                             ByteVector(), false);
        peer = folder_->FindSyncPeer(id);
        ASSERT_TRUE(peer && peer->IsOnline());
        EXPECT_FALSE(Entry(*folder_, *Node("/a.txt")).available) << "the peer has nothing yet";
        // Reports the peer as holding as many pieces as the file has in total. Being online was
        // not enough above; it is this report that makes the file available.
        controller_->Trees().Availability().UpdatePeerFile(
            peer->index(), entry->GetSerial(), static_cast<int32_t>(entry->GetTotalPieces()),
            nullptr, 0, entry->GetTotalPieces(), &key_->GetHashProvider());
        EXPECT_TRUE(Entry(*folder_, *Node("/a.txt")).available);
    });
}

// The same folder on a mobile-backup controller.
class BackupEntryControllerTest : public EntryControllerTest {
protected:
    std::shared_ptr<SyncFilesController> MakeController() override {
        // The base SetUp picks this up, so keys, files and scan are the same as in the other tests
        // and only the kind of controller differs.
        return std::make_shared<SyncFilesControllerMobileBackup>(settings_, context_);
    }
};

// In backup mode a file that only this device has shows how much of it the
// best peer holds.
TEST_F(BackupEntryControllerTest, ABackupFolderShowsWhatTheBestPeerHoldsOfItsOwnFiles) {
    RunOnThread([&] {
        SyncFileEntry* entry = File("/b.txt");
        // With a single piece the progress can only be 0 or 100, which keeps the numbers below
        // exact.
        ASSERT_EQ(entry->GetTotalPieces(), 1u);
        // The backup view of progress is for files without a remote copy. The flag must be clear
        // at the start or the first check would show this device's own progress of 100.
        ASSERT_FALSE(entry->HasFlag(SyncFileEntry::kHasRemoteCopy));
        EXPECT_TRUE(entry->IsDownloaded(true)) << "this device holds it all";
        const Entry alone(*folder_, *Node("/b.txt"));
        EXPECT_EQ(alone.progress, 0) << "no peer holds it";
        EXPECT_TRUE(alone.available);

        // Makes a peer whose id and address both follow from one number, so calls with 1 and 2
        // give two separate peers.
        auto add_peer = [&](uint8_t last) {
            PeerID id;
            id.bytes[0] = 0x40;
            id.bytes[PeerID::kSize - 1] = last;
            folder_->OnPeerFound(id, SockAddr::FromIPv4(0x0A000000 + last, 4000), TRANSPORT_TCP,
                                 0x03010002, ByteVector(), false);
            return folder_->FindSyncPeer(id);
        };
        const std::shared_ptr<SyncPeer> without = add_peer(1);
        const std::shared_ptr<SyncPeer> holder = add_peer(2);
        ASSERT_TRUE(without && holder);
        EXPECT_EQ(Entry(*folder_, *Node("/b.txt")).progress, 0);
        // Only the second peer is given the piece, 1 of 1. The result of 100 shows that the best
        // peer counts: an average over both would be 50, and the first peer alone would give 0.
        controller_->Trees().Availability().UpdatePeerFile(holder->index(), entry->GetSerial(), 1,
                                                           nullptr, 0, 1, &key_->GetHashProvider());
        EXPECT_EQ(Entry(*folder_, *Node("/b.txt")).progress, 100) << "the best peer has it all";
        // A file peers have too shows its own progress again.
        entry->SetFlag(SyncFileEntry::kHasRemoteCopy, true);
        controller_->Trees().Availability().UpdatePeerFile(holder->index(), entry->GetSerial(), 0,
                                                           nullptr, 0, 1, &key_->GetHashProvider());
        // The holder was just set back to 0 pieces, so the 100 can only come from the pieces on
        // this device.
        EXPECT_EQ(Entry(*folder_, *Node("/b.txt")).progress, 100);
    });
}

// ---- the watched node --------------------------------------------------------------

TEST_F(EntryControllerTest, EventsInOneSecondMakeOneRefreshAndOneMoreAtTheNextTick) {
    // The whole test runs in one call on the controller thread, so the clock and the posted calls
    // change only where the test changes them.
    RunOnThread([&] {
        // Watches the root without its subfolders: a.txt is a child of the watched node, inner.txt
        // is not.
        List(Node("/"), false, false, true);
        // Below the watched node but not a child of it: only marks.
        browser_->OnLocalFileChanged(File("/docs/inner.txt"), folder_.get());
        EXPECT_TRUE(host_->posted.empty());
        // Another folder's event never refreshes this listing.
        BrowseFolder other;
        browser_->OnLocalFileAdded(File("/a.txt"), &other);
        EXPECT_TRUE(host_->posted.empty());

        // The first event posts the refresh, which a later pass runs; the
        // nine others of the same second only leave one pending.
        browser_->OnLocalFileAdded(File("/a.txt"), folder_.get());
        ASSERT_EQ(host_->posted.size(), 1u);
        EXPECT_TRUE(listener_.listed.empty()) << "never run inside the event";
        host_->RunPosted();
        ASSERT_EQ(listener_.listed.size(), 1u);
        EXPECT_EQ(listener_.listed[0], (Paths{"alpha", "docs", "a.txt", "b.txt", "c.txt"}));
        // The first event already used up the refresh for second 5000, so these nine are folded
        // into a single pending one.
        for (int i = 0; i < 9; ++i) browser_->OnLocalFileAdded(File("/a.txt"), folder_.get());
        EXPECT_TRUE(host_->posted.empty()) << "one posted refresh for the second";
        EXPECT_TRUE(browser_->IsRefreshPending());

        browser_->SecondsTick();
        EXPECT_EQ(listener_.listed.size(), 1u) << "still the same second";
        // Moves on to the next second, in which the pending refresh may run.
        SetCachedSteadySeconds(5001);
        browser_->SecondsTick();
        // The tick makes the listing itself and does not go through the host, which is why nothing
        // is posted afterwards.
        EXPECT_EQ(listener_.listed.size(), 2u) << "the pending refresh at the next tick";
        EXPECT_FALSE(browser_->IsRefreshPending());
        EXPECT_TRUE(host_->posted.empty());

        // The last refresh was at 5001, so at 5003 no refresh stands in the way and the event
        // posts one straight away without waiting for a tick.
        SetCachedSteadySeconds(5003);
        browser_->OnLocalFileRemoved(File("/b.txt"), folder_.get());
        EXPECT_EQ(host_->posted.size(), 1u) << "a later second posts again";
        host_->RunPosted();
        EXPECT_EQ(listener_.listed.size(), 3u);
    });
}

TEST_F(EntryControllerTest, AWatchedFolderIsForgottenWithItsFolder) {
    // The second folder uses the same files controller, hence the same nodes. Only the transfer id
    // tells whose entry is watched, so forgetting a folder has to go by the folder and not by the
    // node.
    auto other = MakeFolder(controller_);
    BrowseFolder* second = other.get();
    // The fixture takes ownership, so the folder outlives the test body and is destroyed on the
    // controller thread in TearDown. The raw pointer stays valid until then.
    extra_.push_back(std::move(other));
    host_->folders.push_back(second);
    RunOnThread([&] {
        ASSERT_TRUE(browser_->WatchNode(folder_.get(), "/", false));
        browser_->SetWatchedEntries({{Node("/a.txt"), folder_->GetTransferId()},
                                     {Node("/b.txt"), second->GetTransferId()},
                                     {Node("/c.txt"), 424242}});
        EXPECT_EQ(browser_->GetWatchedEntryCount(), 2u) << "an unknown id is skipped";
        // Drops the watched entry b.txt, which was given with the second folder's id. The watched
        // node and a.txt belong to the first folder and stay.
        browser_->OnTransferRemoved(second, false);
        EXPECT_EQ(browser_->GetWatchedEntryCount(), 1u);
        EXPECT_TRUE(browser_->HasWatchedNode());
        browser_->OnTransferRemoved(folder_.get(), false);
        EXPECT_FALSE(browser_->HasWatchedNode());
        EXPECT_EQ(browser_->GetWatchedEntryCount(), 0u);
    });
}

// A folder that let its files controller go no longer has the watched tree:
// the next refresh drops the watch instead of listing it.
TEST_F(EntryControllerTest, AWatchInATreeTheFolderLetGoEndsAtTheNextRefresh) {
    RunOnThread([&] {
        ASSERT_TRUE(browser_->WatchNode(folder_.get(), "/", false));
        folder_->SetFilesController(nullptr);
        // The watch still points into the old tree here. The refresh has to notice that the folder
        // no longer has that tree before it lists anything.
        browser_->UpdateNode(true);
        EXPECT_FALSE(browser_->HasWatchedNode());
        EXPECT_TRUE(listener_.listed.empty());
        // Hands the controller back, so that the folder is whole again when the fixture is taken
        // down.
        folder_->SetFilesController(controller_);
    });
}

// ---- watched entries ---------------------------------------------------------------

TEST_F(EntryControllerTest, WatchedEntriesAreReportedWhenTheirStateChanges) {
    RunOnThread([&] {
        // The watched node is "/docs", while the watched entries lie in the root. Their changes
        // therefore do not touch the watched listing and come out as single reports.
        ASSERT_TRUE(browser_->WatchNode(folder_.get(), "/docs", false));
        const uint64_t id = folder_->GetTransferId();
        browser_->SetWatchedEntries({{Node("/a.txt"), id}, {Node("/c.txt"), id}});
        // Newly set entries have not been reported yet, so the first tick reports both. The clock
        // stands still in this test: watched entries are compared at every tick, unlike the
        // listing, which is limited by the second.
        browser_->SecondsTick();
        ASSERT_EQ(listener_.changed.size(), 1u);
        EXPECT_EQ(listener_.changed[0], (Paths{"a.txt", "c.txt"})) << "new entries are reported";
        browser_->SecondsTick();
        EXPECT_EQ(listener_.changed.size(), 1u) << "nothing changed";

        // Two different changes before one tick: c.txt gets a later time, a.txt grows from 300 to
        // 301 bytes. Only the first is reported.
        File("/c.txt")->SetMTime(File("/c.txt")->GetMTime() + 60);
        File("/a.txt")->SetSize(301);
        browser_->SecondsTick();
        ASSERT_EQ(listener_.changed.size(), 2u);
        EXPECT_EQ(listener_.changed[1], Paths{"c.txt"}) << "a size alone is not a change";
    });
}

TEST_F(EntryControllerTest, AChangeThatReordersTheListingMakesANewListing) {
    RunOnThread([&] {
        // With the order by size, a size decides the place in the listing, so a change of size
        // matters here even though it is not reported on its own.
        browser_->SetSortOrder({false, SortOrder::kSize, false});
        ASSERT_TRUE(browser_->WatchNode(folder_.get(), "/", false));
        browser_->SetWatchedEntries({{Node("/c.txt"), folder_->GetTransferId()}});
        browser_->SecondsTick();
        ASSERT_EQ(listener_.changed.size(), 1u);
        // c.txt goes from 10 bytes, the first of the files, to 5000, behind the two files of 300.
        File("/c.txt")->SetSize(5000);
        browser_->SecondsTick();
        EXPECT_EQ(listener_.changed.size(), 1u) << "no single report";
        // The tick asks for a new listing through the host in place of the single report, so the
        // listener hears nothing until the posted call runs.
        ASSERT_EQ(host_->posted.size(), 1u);
        host_->RunPosted();
        ASSERT_EQ(listener_.listed.size(), 1u);
        EXPECT_EQ(listener_.listed[0].back(), "c.txt") << "now the largest";
    });
}

TEST_F(EntryControllerTest, MarksFollowTheWatchedFoldersThatHoldAChange) {
    RunOnThread([&] {
        const uint64_t id = folder_->GetTransferId();
        browser_->SetWatchedEntries({{Node("/docs"), id}, {Node("/alpha"), id}});
        // Uses up the first report that new entries get, so the next one can only come from the
        // event.
        browser_->SecondsTick();
        ASSERT_EQ(listener_.changed.size(), 1u);
        // Nothing is watched as a node: the event marks the folders.
        browser_->OnLocalFileChanged(File("/docs/inner.txt"), folder_.get());
        browser_->SecondsTick();
        ASSERT_EQ(listener_.changed.size(), 2u);
        // The changed file is in docs, so the mark goes to that folder; alpha holds no change and
        // is left out.
        EXPECT_EQ(listener_.changed[1], Paths{"docs"});
    });
}

// ---- renames -----------------------------------------------------------------------

TEST_F(EntryControllerTest, RenamesGoThroughTheFilesController) {
    // The paths are relative to the folder and have no leading slash. The result is checked on the
    // disk as well as in the callback.
    Rename("a.txt", "renamed.txt");
    ASSERT_EQ(listener_.renamed.size(), 1u);
    EXPECT_EQ(listener_.renamed[0].folder, folder_.get());
    EXPECT_EQ(listener_.renamed[0].to, "renamed.txt");
    EXPECT_TRUE(FileExists(root_ + "/renamed.txt"));
    EXPECT_FALSE(FileExists(root_ + "/a.txt"));

    // Onto a live entry: refused, nothing moves.
    Rename("b.txt", "c.txt");
    ASSERT_EQ(listener_.failed.size(), 1u);
    EXPECT_EQ(listener_.failed[0].from, "b.txt");
    // c.txt still has its own ten bytes, so the refused rename did not overwrite the target.
    EXPECT_EQ(Get(root_ + "/c.txt"), std::string(10, 'c'));
    EXPECT_TRUE(FileExists(root_ + "/b.txt"));

    // Out of the folder: refused.
    Rename("c.txt", "../escaped.txt");
    ASSERT_EQ(listener_.failed.size(), 2u);
    EXPECT_EQ(listener_.failed[1].from, "c.txt");
    // Relative to the folder's root the target would lie in the temporary directory above it, so
    // that is where the check looks.
    EXPECT_FALSE(FileExists(dir_ + "/escaped.txt"));
    EXPECT_TRUE(FileExists(root_ + "/c.txt"));

    RunOnThread([&] {
        // A missing folder raises a soft assert in the named source file, which this object
        // expects. The call is made directly because the Rename helper passes the fixture's folder
        // and waits for an outcome.
        ExpectSoftAssert no_folder("entry_controller.cc");
        browser_->RenameEntry(nullptr, "c.txt", "d.txt");
    });
}

// ---- lookups -----------------------------------------------------------------------

TEST_F(EntryControllerTest, LookupsTakeTheFirstFolderThatIsNotAServiceFolder) {
    auto service = MakeFolder(controller_);
    service->service = true;
    auto later = MakeFolder(controller_);
    // All three folders show the same files, so only the folder id in the result tells which was
    // chosen. The service folder stands first and must be passed over; the third would also match
    // but comes too late.
    host_->folders = {service.get(), folder_.get(), later.get()};
    RunOnThread([&] {
        std::unique_ptr<Entry> found = browser_->GetEntryByPath("docs/inner.txt");
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->folder_id, folder_->GetTransferId());
        EXPECT_EQ(found->path, "docs/inner.txt");
        EXPECT_EQ(browser_->GetEntryByPath("docs/none.txt"), nullptr);

        // The temporary name looked up here is the path hash of the file as text, and the lookup
        // leads back to the entry with its real path.
        const std::string hash = File("/b.txt")->GetPathHashString();
        std::unique_ptr<Entry> temp = browser_->GetEntryByTempPath(hash);
        ASSERT_NE(temp, nullptr);
        EXPECT_EQ(temp->path, "b.txt");
        EXPECT_EQ(temp->folder_id, folder_->GetTransferId());
        EXPECT_EQ(browser_->GetEntryByTempPath("no such temporary file"), nullptr);
    });
    // The list is shortened before the two extra folders are destroyed, so the host never holds
    // pointers to folders that are gone. They are destroyed on the controller thread, as in
    // TearDown.
    host_->folders = {folder_.get()};
    RunOnThread([&] {
        service.reset();
        later.reset();
    });
}

}  // namespace
