// What the files controller makes of a file-system event, with the real
// controller, its strategy and its jobs on a temporary folder: new, changed
// and removed files become entries and removals, a path of unknown type or one
// that cannot be read changes nothing, a rename onto an ignored name is a
// removal, and nothing is removed or even looked at while the folder's marker
// or database is in error. A session of steps (create, change, rename and
// delete of a file, rename of a folder of three files) checks each step's
// lines and that a renamed folder moves its entries with their identifiers
// and is scanned once at its new place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/core/scheduled_task.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/folder_watch.h"
#include "sync/fs/fs_path_context.h"
#include "sync/fs/jobs/scan_folder_job.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/scan_history.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/sync_error.h"
#include "sync/util/base64.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/controller_thread_test.h"
#include "tests/fs/jobs/entry_job_fixture.h"
#include "tests/fs/log_lines.h"
#include "tests/support/temp_folder.h"

namespace {

constexpr uint64_t kHashBudget = uint64_t{64} << 20;

// The folder scans the controller queues, noted by path.
class EventScanNotes : public EntryJobWatch {
public:
    bool OnJobSetUp(int32_t, std::unique_ptr<FilesControllerJob>& job,
                    const EntryJobOptions&) override {
        if (const auto* scan = dynamic_cast<const ScanFolderJob*>(job.get())) {
            std::lock_guard<std::mutex> hold(jobs_mutex);
            scans_queued.push_back(scan->GetFolderPath());
        }
        return false;
    }
    std::mutex jobs_mutex;
    std::vector<std::string> scans_queued;
};

// Writes the folder's marker as a first set-up does.
void WriteEventMarker(SyncFilesController& controller) {
    const std::string root = controller.GetRootPath();
    mkdir((root + "/.sync").c_str(), 0755);
    controller.GetMarkerFile().Init(root, ByteVector(std::string(16, '\x05').data(), 16), 0, true,
                                    {}, true);
}

class ControllerEventsTest : public ControllerThreadTest {
protected:
    void SetUp() override {
        ControllerThreadTest::SetUp();
        now_ = GetCachedSteadySeconds();
        settings_ = PrivateDriveSettings();
        key_ = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x0b').data(), 20))));
        ASSERT_TRUE(key_);
        // The real controller with a hashing budget.
        controller_ = std::make_shared<SyncFilesController>(settings_, context_);
        auto scans = std::make_unique<EventScanNotes>();
        scans_ = scans.get();
        controller_->SetJobWatch(std::move(scans));
        hashing_ = std::make_shared<TorrentHashController>(context_, kHashBudget);
        context_->hash_controller = hashing_;
        ASSERT_TRUE(InitController(*controller_, key_));
        ASSERT_TRUE(WaitIdle());
    }
    void TearDown() override {
        StopController(controller_);
        ControllerThreadTest::TearDown();
    }

    // Under the core lock, as the core message thread runs its messages.
    void RunOnThread(const std::function<void()>& call) {
        ControllerThreadTest::RunOnThread([&] {
            CoreLock lock;
            call();
        });
    }
    // The initialisation and the periodic tasks' first jobs are done, and
    // every job queued since.
    bool WaitIdle() {
        return WaitUntil([this] {
            if (!controller_->IsInitialized()) return false;
            for (const char* name :
                 {"CheckMutex", "RecheckLockedFiles", "FixFSErrors", "CleanupLocalFiles"}) {
                ScheduledTask* task = controller_->GetUpkeep().FindTask(name);
                if (task && task->IsRequested()) return false;
            }
            return controller_->GetJobQueue().IsIdle();
        });
    }
    std::string Abs(const std::string& relative) const { return dir_ + "/" + relative; }
    void Write(const std::string& relative, const std::string& text) {
        std::ofstream(Abs(relative), std::ios::binary) << text;
    }
    // The event as the folder scanner hands it on, run to its end.
    bool Event(const std::string& relative) {
        bool taken = false;
        RunRefreshed([&] { taken = controller_->ScanPathNow(Abs(relative), false); });
        EXPECT_TRUE(WaitIdle());
        return taken;
    }
    void RunRefreshed(const std::function<void()>& call) {
        RunOnThread([&] {
            RefreshCachedClocks();
            call();
        });
    }
    // The entry's state on this device: -1 without entry, 1 present, 0 not.
    int Present(const std::string& relative) {
        int state = -1;
        RunOnThread([&] {
            SyncFileEntry* entry = controller_->Trees().FindEntry(relative);
            if (entry != nullptr) state = entry->IsDownloaded(false) ? 1 : 0;
        });
        return state;
    }
    int64_t SizeOf(const std::string& relative) {
        int64_t size = -1;
        RunOnThread([&] {
            if (SyncFileEntry* entry = controller_->Trees().FindEntry(relative))
                size = static_cast<int64_t>(entry->GetSize());
        });
        return size;
    }
    std::string Tag() const { return "FC[" + key_->ToTString() + "]: "; }

    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<TorrentHashController> hashing_;
    std::shared_ptr<SyncFilesController> controller_;
    EventScanNotes* scans_ = nullptr;
};

TEST_F(ControllerEventsTest, CreatedChangedAndDeletedFilesBecomeEntriesAndARemoval) {
    Write("doc.txt", "first");
    EXPECT_TRUE(Event("doc.txt"));
    ASSERT_EQ(Present("doc.txt"), 1);
    EXPECT_EQ(SizeOf("doc.txt"), 5);
    EXPECT_TRUE(LogHasLine(Tag() + "fs event for entry \"" + Abs("doc.txt") + "\" t:"));

    Write("doc.txt", "a longer second text");
    EXPECT_TRUE(Event("doc.txt"));
    EXPECT_EQ(SizeOf("doc.txt"), 20);

    // An event for an unchanged file queues no indexing.
    const int lines = LogLineCount(Tag() + "fs event for entry \"" + Abs("doc.txt") + "\" t:");
    EXPECT_TRUE(Event("doc.txt"));
    EXPECT_EQ(LogLineCount(Tag() + "fs event for entry \"" + Abs("doc.txt") + "\" t:"), lines);

    ASSERT_EQ(unlink(Abs("doc.txt").c_str()), 0);
    EXPECT_TRUE(Event("doc.txt"));
    EXPECT_EQ(Present("doc.txt"), 0);
}

TEST_F(ControllerEventsTest, AFifoIsSkippedAsUnknownTypeAndNeverIndexed) {
    ASSERT_EQ(mkfifo(Abs("pipe").c_str(), 0644), 0);
    EXPECT_TRUE(Event("pipe"));
    EXPECT_EQ(Present("pipe"), -1);
    EXPECT_TRUE(LogHasLine(Tag() + "skip fs event for entry \"" + Abs("pipe") +
                           "\" due to unknown file type"));
}

TEST_F(ControllerEventsTest, APathThatCannotBeReadIsLockedAndKeepsItsEntry) {
    Write("locked", "data");
    EXPECT_TRUE(Event("locked"));
    ASSERT_EQ(Present("locked"), 1);
    RunRefreshed([&] {
        FSPathContext context(Abs("locked"), *controller_);
        // The read failed with a permission error: the item is still there.
        context.info = std::make_shared<SyncFileInfo>(SyncFileInfo::Create(Abs("locked")));
        context.info->SetError(EACCES);
        controller_->ProcessFSEvent(context, nullptr, true, ScanRequest());
    });
    EXPECT_TRUE(WaitIdle());
    EXPECT_TRUE(
        LogHasLine(Tag() + "fs event for locked entry \"" + Abs("locked") + "\", skipping"));
    EXPECT_EQ(Present("locked"), 1);
}

TEST_F(ControllerEventsTest, ARenameOntoAnIgnoredNameIsARemoval) {
    Write("keep.txt", "content");
    EXPECT_TRUE(Event("keep.txt"));
    ASSERT_EQ(Present("keep.txt"), 1);
    mkdir(Abs(".sync").c_str(), 0755);
    Write(".sync/IgnoreList", "*.bak\n");
    // The list file's own event rebuilds the list and indexes nothing.
    Event(".sync/IgnoreList");
    ASSERT_EQ(rename(Abs("keep.txt").c_str(), Abs("keep.bak").c_str()), 0);
    RunRefreshed([&] {
        EXPECT_TRUE(controller_->Policy().IsPathIgnored(Abs("keep.bak")));
        FSPathContext context(Abs("keep.txt"), *controller_);
        context.info = std::make_shared<SyncFileInfo>(SyncFileInfo::Create(Abs("keep.txt")));
        auto target = std::make_shared<SyncFileInfo>(SyncFileInfo::Create(Abs("keep.bak")));
        controller_->ProcessFSEvent(context, target, false, ScanRequest());
    });
    EXPECT_TRUE(WaitIdle());
    EXPECT_TRUE(LogHasLine(Tag() + "looks like entry \"" + Abs("keep.txt") +
                           "\" was renamed to \"" + Abs("keep.bak") +
                           "\", but is in ignore list, considering as remove"));
    EXPECT_EQ(Present("keep.txt"), 0);
    EXPECT_EQ(Present("keep.bak"), -1);
    // The ignored name's own event indexes nothing.
    Event("keep.bak");
    EXPECT_EQ(Present("keep.bak"), -1);
}

TEST_F(ControllerEventsTest, WithTheMarkerInErrorEventsAreDroppedAndNothingIsRemoved) {
    Write("a", "1");
    EXPECT_TRUE(Event("a"));
    ASSERT_EQ(Present("a"), 1);
    ASSERT_EQ(unlink(Abs("a").c_str()), 0);
    RunOnThread(
        [&] { controller_->GetMarkerFile().SetError(SE_FS_NOT_MOUNTED_FOLDER, "marker gone"); });
    EXPECT_FALSE(Event("a"));
    EXPECT_EQ(Present("a"), 1);
}

TEST_F(ControllerEventsTest, WithTheMarkerFileGoneAVanishedFileIsNotRemoved) {
    Write("a", "1");
    ASSERT_EQ(mkdir(Abs("sub").c_str(), 0755), 0);
    Write("sub/b", "2");
    EXPECT_TRUE(Event("a"));
    EXPECT_TRUE(Event("sub"));
    EXPECT_TRUE(Event("sub/b"));
    ASSERT_EQ(Present("a"), 1);
    ASSERT_EQ(Present("sub/b"), 1);
    std::string marker;
    RunOnThread([&] {
        WriteEventMarker(*controller_);
        marker = controller_->GetMarkerFile().GetMarkerPath();
    });
    ASSERT_EQ(unlink(marker.c_str()), 0);
    ASSERT_EQ(unlink(Abs("a").c_str()), 0);
    ASSERT_EQ(unlink(Abs("sub/b").c_str()), 0);
    Event("a");
    Event("sub/b");
    EXPECT_EQ(Present("a"), 1);
    EXPECT_EQ(Present("sub/b"), 1);
}

TEST_F(ControllerEventsTest, AChildOfAnUnknownFolderPostsTheFolderFirst) {
    ASSERT_EQ(mkdir(Abs("new").c_str(), 0755), 0);
    Write("new/inner", "x");
    Event("new/inner");
    EXPECT_TRUE(LogHasLine(Tag() + "got fs event for path \"" + Abs("new/inner") +
                           "\", but its parent is unknown. repost fs event for parent, "
                           "self_repost = 1"));
    EXPECT_EQ(Present("new"), 1);
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Two local names that differ only in their Unicode form name one entry: the
// name that has it keeps it, whatever order later events come in, and the
// other is refused with its conflict line each time; neither file changes.
TEST_F(ControllerEventsTest, NamesDifferingOnlyInUnicodeFormLeaveTheEntryWithItsFirstName) {
    const std::string composed = "caf\xC3\xA9";
    const std::string decomposed = "cafe\xCC\x81";
    const std::string composed2 = "na\xC3\xAFve";
    const std::string decomposed2 = "nai\xCC\x88ve";
    struct Case {
        std::string first, second, tree_name;
    };
    for (const Case& c :
         {Case{composed, decomposed, composed}, Case{decomposed2, composed2, composed2}}) {
        SCOPED_TRACE(c.first);
        Write(c.first, "the first one");
        Write(c.second, "the other, longer one");
        ASSERT_TRUE(Event(c.first));
        ASSERT_EQ(SizeOf(c.tree_name), 13);
        const std::string refused =
            Tag() + "Won't process entry with path \"" + Abs(c.second) + "\" - it conflicts with";
        for (int round = 1; round <= 3; ++round) {
            // Both names in one batch, in either order.
            RunRefreshed([&] {
                controller_->ScanPathNow(Abs(round == 2 ? c.first : c.second), false);
                controller_->ScanPathNow(Abs(round == 2 ? c.second : c.first), false);
            });
            ASSERT_TRUE(WaitIdle());
            EXPECT_EQ(LogLineCount(refused), round);
            EXPECT_EQ(SizeOf(c.tree_name), 13);
            std::string spelled;
            RunOnThread(
                [&] { spelled = controller_->Trees().FindEntry(c.tree_name)->GetNameOnDisk(); });
            EXPECT_EQ(spelled, c.first);
        }
        EXPECT_EQ(ReadAll(Abs(c.first)), "the first one");
        EXPECT_EQ(ReadAll(Abs(c.second)), "the other, longer one");
    }
}

// Both names found in one pass: their jobs run one after the other, the one
// that got the entry keeps it, and the entry holds that file's bytes.
TEST_F(ControllerEventsTest, NamesDifferingOnlyInUnicodeFormFoundTogetherGiveOneEntry) {
    const std::string composed = "r\xC3\xA9sum\xC3\xA9";
    const std::string decomposed = "re\xCC\x81sume\xCC\x81";
    Write(composed, "seven b");
    Write(decomposed, "eleven byte");
    const std::string tag = Tag() + "Won't process entry with path \"";
    for (int round = 1; round <= 3; ++round) {
        RunRefreshed([&] {
            controller_->ScanPathNow(Abs(composed), false);
            controller_->ScanPathNow(Abs(decomposed), false);
        });
        ASSERT_TRUE(WaitIdle());
        std::string spelled;
        RunOnThread([&] { spelled = controller_->Trees().FindEntry(composed)->GetNameOnDisk(); });
        ASSERT_TRUE(spelled == composed || spelled == decomposed) << spelled;
        const std::string other = spelled == composed ? decomposed : composed;
        EXPECT_EQ(SizeOf(composed), static_cast<int64_t>(ReadAll(Abs(spelled)).size()));
        EXPECT_EQ(LogLineCount(tag + Abs(other) + "\" - it conflicts with"), round);
        EXPECT_EQ(LogLineCount(tag + Abs(spelled) + "\" - it conflicts with"), 0);
    }
    EXPECT_EQ(ReadAll(Abs(composed)), "seven b");
    EXPECT_EQ(ReadAll(Abs(decomposed)), "eleven byte");
}

TEST_F(ControllerEventsTest, TheRootFolderEventIsLoggedAndPassedOn) {
    RunOnThread([&] { controller_->GetWatch().OnRootFolderEvent(); });
    EXPECT_TRUE(LogHasLine(Tag() + "got fs event for root folder, maybe it was moved"));
}

}  // namespace

namespace {

// One step of a session on the folder: a change on disk, the paths the folder
// watcher posts for it (a move's new path first, then its old one), and what
// the controller must log for it. The lines are built once the events ran,
// from what the disk and the tree then hold.
struct SessionStep {
    std::string what;
    std::function<void()> change;
    std::vector<std::string> posted;
    std::function<std::vector<std::string>()> logged;
    std::vector<std::string> never_logged;
};

class ControllerSessionTest : public ControllerEventsTest {
protected:
    // "t:<mtime> s:<size>" of the item on disk.
    std::string TimeAndSize(const std::string& relative) {
        struct stat st {};
        EXPECT_EQ(stat(Abs(relative).c_str(), &st), 0) << relative;
        return "t:" + std::to_string(static_cast<int32_t>(st.st_mtime)) +
               " s:" + std::to_string(static_cast<uint64_t>(st.st_size));
    }
    SyncFileInfo::FileID IdOf(const std::string& relative) {
        SyncFileInfo::FileID id;
        RunOnThread([&] {
            if (SyncFileEntry* entry = controller_->Trees().FindEntry(relative))
                id = entry->GetFileId();
        });
        return id;
    }
    // The whole event line of a file present on disk, with the identifier
    // its entry holds.
    std::string FileEventLine(const std::string& relative, const char* kind = "fs event") {
        return Tag() + kind + " for entry \"" + Abs(relative) + "\" " + TimeAndSize(relative) +
               " id:" + IdOf(relative).ToTString() + " type:1";
    }
    // The start of the event line of any path.
    std::string EventLine(const std::string& relative, const char* kind = "fs event") {
        return Tag() + kind + " for entry \"" + Abs(relative) + "\" t:";
    }
    std::string RenameLine(const std::string& from, const std::string& to,
                           const std::string& outcome) {
        return Tag() + "looks like entry \"" + Abs(from) + "\" was renamed to \"" + Abs(to) +
               "\", " + outcome;
    }
    std::string MoveLine(const std::string& from, const std::string& to) {
        return Tag() + "processing file renaming \"" + from + "\" -> \"" + to + "\"";
    }
    uint32_t StateOf(const std::string& relative) {
        uint32_t state = SyncFileEntry::kStateInvalid;
        RunOnThread([&] {
            if (SyncFileEntry* entry = controller_->Trees().FindEntry(relative))
                state = entry->GetState(false);
        });
        return state;
    }
    int ScansQueuedFor(const std::string& relative) {
        std::lock_guard<std::mutex> hold(scans_->jobs_mutex);
        int count = 0;
        for (const std::string& path : scans_->scans_queued) count += path == Abs(relative);
        return count;
    }

    void Run(const SessionStep& step) {
        SCOPED_TRACE(step.what);
        NewLogLines();
        step.change();
        for (const std::string& path : step.posted) Event(path);
        const std::vector<std::string> lines = NewLogLines();
        ASSERT_FALSE(lines.empty());
        for (const std::string& line : step.logged())
            EXPECT_EQ(CountLines(lines, line), 1) << "not once: " << line;
        for (const std::string& line : step.never_logged)
            EXPECT_EQ(CountLines(lines, line), 0) << "logged: " << line;
    }
};

TEST_F(ControllerSessionTest, EachLocalChangeGivesItsDecisionAndItsLines) {
    const std::vector<std::string> no_removal{Tag() + "processing removal for",
                                              "considering as remove", "falling to remove + create",
                                              "will scan newly created folder"};
    const std::vector<std::string> moved{"d", "d/1", "d/2", "d/3"};
    std::map<std::string, SyncFileInfo::FileID> ids;
    int d_scans = 0;

    const std::vector<SessionStep> steps = {
        {"a new file is indexed",
         [&] { Write("a.txt", "first"); },
         {"a.txt"},
         [&] { return std::vector<std::string>{FileEventLine("a.txt")}; },
         no_removal},
        {"a changed file is indexed again with its new size",
         [&] { Write("a.txt", "a longer second text"); },
         {"a.txt"},
         [&] { return std::vector<std::string>{FileEventLine("a.txt")}; },
         no_removal},
        {"a folder of three files is indexed",
         [&] {
             ASSERT_EQ(mkdir(Abs("d").c_str(), 0755), 0);
             for (const char* name : {"d/1", "d/2", "d/3"}) Write(name, name);
         },
         {"d", "d/1", "d/2", "d/3"},
         [&] {
             return std::vector<std::string>{
                 EventLine("d"), Tag() + "will scan newly created folder \"d\"",
                 FileEventLine("d/1"), FileEventLine("d/2"), FileEventLine("d/3")};
         },
         {Tag() + "processing removal for"}},
        {"a renamed file keeps its entry",
         [&] {
             ids["a.txt"] = IdOf("a.txt");
             ASSERT_EQ(rename(Abs("a.txt").c_str(), Abs("b.txt").c_str()), 0);
         },
         {"b.txt", "a.txt"},
         [&] {
             return std::vector<std::string>{
                 FileEventLine("b.txt"),
                 RenameLine("a.txt", "b.txt",
                            "will repost fs event for src to grab additional info"),
                 EventLine("a.txt"), FileEventLine("b.txt", "fs event(2)"),
                 MoveLine("a.txt", "b.txt")};
         },
         no_removal},
        {"a deleted file is a removal",
         [&] { ASSERT_EQ(unlink(Abs("b.txt").c_str()), 0); },
         {"b.txt"},
         [&] {
             return std::vector<std::string>{EventLine("b.txt"),
                                             Tag() + "processing removal for \"b.txt\""};
         },
         {"looks like entry"}},
        {"a renamed folder moves with its three files",
         [&] {
             for (const std::string& path : moved) ids[path] = IdOf(path);
             d_scans = ScansQueuedFor("e");
             ASSERT_EQ(rename(Abs("d").c_str(), Abs("e").c_str()), 0);
         },
         {"e", "d"},
         [&] {
             std::vector<std::string> lines{
                 EventLine("e"),
                 RenameLine("d", "e",
                            "will repost fs event for src to grab "
                            "additional info"),
                 EventLine("d"), EventLine("e", "fs event(2)"),
                 Tag() + "will scan renamed folder \"" + Abs("e") + "\""};
             for (const std::string& path : moved) {
                 const std::string to = "e" + path.substr(1);
                 lines.push_back(MoveLine(path, to));
             }
             return lines;
         },
         [&] {
             // The files are found where they moved to and are not indexed
             // again.
             std::vector<std::string> lines = no_removal;
             for (const char* path : {"e/1", "e/2", "e/3"}) lines.push_back(EventLine(path));
             return lines;
         }()},
    };
    for (const SessionStep& step : steps) {
        Run(step);
        if (HasFatalFailure()) return;
    }

    // The file: one entry moved with its identifier, then removed.
    EXPECT_TRUE(ids["a.txt"].IsValid());
    EXPECT_EQ(StateOf("a.txt"), SyncFileEntry::kStateDeleted);
    EXPECT_EQ(StateOf("b.txt"), SyncFileEntry::kStateDeleted);
    EXPECT_EQ(Present("b.txt"), 0);

    // The folder: four entries moved with their old identifiers, the four old
    // ones deleted, one scan of the new folder, nothing else removed.
    for (const std::string& path : moved) {
        const std::string to = "e" + path.substr(1);
        EXPECT_TRUE(ids[path].IsValid()) << path;
        EXPECT_EQ(Present(to), 1) << to;
        EXPECT_EQ(StateOf(to), SyncFileEntry::kStateCreated) << to;
        EXPECT_EQ(IdOf(to), ids[path]) << to;
        EXPECT_EQ(StateOf(path), SyncFileEntry::kStateDeleted) << path;
    }
    EXPECT_EQ(ScansQueuedFor("e") - d_scans, 1);
}

}  // namespace
