/*
 * Runs the desktop logic against a fake host that answers from plain fields and records each
 * request as text. The tests set those fields to play the core's state, call an action, and
 * compare its code with the recorded calls, routes, clipboard and notifications. Actions that come
 * before the state is loaded and the first-run window shown wait in a queue, which a later pass or
 * tick runs. A selected file leaves a second kind of task, which waits for its download. The last
 * test joins the logic to the link handover and follows one link from the start of the program to
 * the page.
 */
#include "sync/desktop/desktop_tasks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sync/desktop/link_handover.h"
#include "sync/desktop/sync_notification.h"
#include "tests/support/soft_assert.h"

namespace {

// Folders and entries are only handed back to the host, so any distinct
// addresses stand for them.
struct FakeFolder {
    std::string root;
    // These facts decide whether a selection is allowed. A case changes one of them and leaves the
    // rest.
    DesktopFolderFacts facts;
    // When this is false a selection still goes through but answers 406, unless the clock has
    // barely started.
    bool peer_has_entries = true;
    bool select_refused = false;
};

// Holds one folder with two entries. Answers come from the public fields, which a test may change
// between calls, and requests land in separate lists. Order can therefore be compared within one
// list but not across two.
class FakeHost : public DesktopTaskHost {
public:
    FakeHost() {
        folder.root = "/home/u/Docs";
        // With these defaults a selection succeeds: the "ok" case changes nothing and gets 0.
        folder.facts = {true, true, false, true, "/home/u/Docs"};
        entries["/home/u/Docs/a.txt"] = &entry_a;
        entries["/home/u/Docs/b.txt"] = &entry_b;
    }

    bool IsStateLoaded() override { return loaded; }
    // A key that was not set is added as false, so a setting counts as off until a test turns it
    // on.
    bool GetBoolSetting(const char* key) override { return settings[key]; }
    int64_t GetCoreSeconds() override { return seconds; }
    std::string GetDownloadsFolder() override { return "/home/u/Downloads"; }
    bool RegisterListener(SyncCoreListener*, const char* name) override {
        registered = name;
        return true;
    }
    void UnregisterListener(SyncCoreListener*) override { registered.clear(); }

    // There are three outcomes. A path outside the root gives back the lookup as constructed, a
    // path inside without an entry gives the folder and kDesktopTaskNoSyncPath, and a known path
    // gives folder, entry and 0.
    DesktopEntryLookup FindEntryForPath(const std::string& path) override {
        looked_up.push_back(path);
        DesktopEntryLookup found;
        if (path.compare(0, folder.root.size(), folder.root) != 0) return found;
        found.folder = Folder();
        auto it = entries.find(path);
        found.entry = it == entries.end() ? nullptr : Entry(it->second);
        found.code = found.entry ? 0 : kDesktopTaskNoSyncPath;
        return found;
    }
    DesktopFolderFacts GetFolderFacts(BaseTransfer*) override { return folder.facts; }
    // Searches the map backwards by address, since the entry pointer has nothing in it to read. An
    // unknown entry gives an empty path.
    std::string GetEntryPath(const SyncFileEntry* entry) override {
        for (const auto& [path, address] : entries)
            if (Entry(address) == entry) return path;
        return "";
    }
    std::string GetEntryName(const SyncFileEntry* entry) override {
        const std::string path = GetEntryPath(entry);
        // For an empty path the search yields npos, and adding 1 wraps it to 0, so the name is
        // empty too.
        return path.substr(path.find_last_of('/') + 1);
    }
    bool SelectForDownload(BaseTransfer*, SyncFileEntry* entry) override {
        // The refusal comes before the recording, so the list holds accepted selections and
        // nothing else.
        if (folder.select_refused) return false;
        selected.push_back(GetEntryPath(entry));
        return true;
    }
    bool AnyConnectedPeerHasEntry(BaseTransfer*, const SyncFileEntry*) override {
        return folder.peer_has_entries;
    }
    void RemoveEntry(BaseTransfer*, SyncFileEntry* entry, bool all) override {
        calls.push_back((all ? "remove all " : "remove ") + GetEntryPath(entry));
    }
    void CancelDownloading(BaseTransfer*, SyncFileEntry* entry) override {
        calls.push_back("stop " + GetEntryPath(entry));
    }
    void SendFileActionEvent(const char* action) override { file_actions.push_back(action); }
    bool FindFolderByPath(const std::string& path, DesktopSharedFolder* out) override {
        if (path != folder.root) return false;
        *out = shared;
        // The shared record is declared with a null transfer, and the pointer is filled in on the
        // copy handed out.
        out->transfer = Folder();
        return true;
    }
    DesktopTransferFacts GetTransferFacts(BaseTransfer*) override { return transfer; }
    bool IsShareFilesLink(const std::string& link) override {
        return link.find("#f=") != std::string::npos;
    }
    // The result is a reference, so the null form is a member that lives as long as the host. A
    // test takes the jobs away by setting the pointer back to null.
    DesktopShareJobs& ShareJobs() override { return jobs ? *jobs : null_jobs; }
    void NotifyNewShareAdded(BaseTransfer* transfer, int32_t code, bool read_only) override {
        calls.push_back("share added " + std::to_string(code) + (transfer ? " folder" : "") +
                        (read_only ? " ro" : ""));
    }
    void NotifyLinkShareAdded(int32_t code) override {
        calls.push_back("link added " + std::to_string(code));
    }
    void ShowRoute(int32_t code, const std::string& f, const std::string& file) override {
        routes.push_back(std::to_string(code) + " " + f + "|" + file);
    }
    void PostFolderPathEvent(const std::string& path) override {
        calls.push_back("event 42 " + path);
    }
    void ShowShareWindow(uint64_t id) override {
        calls.push_back("share window " + std::to_string(id));
    }
    void OpenLinkInUI(const std::string& link) override {
        calls.push_back("ui link " + link);
        // Calling an empty std::function throws, and most tests leave this one unset.
        if (ui_link) ui_link(link);
    }
    void CopyToClipboard(const std::string& text) override { clipboard = text; }
    void OpenFile(const std::string& path) override { calls.push_back("open " + path); }
    void ShowNotification(const std::shared_ptr<SyncNotification>& n) override {
        notifications.push_back(n);
    }

    // The pointer is an identity to compare and pass on. It must not be dereferenced as a
    // transfer, because a FakeFolder lies behind it.
    BaseTransfer* Folder() { return reinterpret_cast<BaseTransfer*>(&folder); }
    static SyncFileEntry* Entry(int* address) { return reinterpret_cast<SyncFileEntry*>(address); }

    bool loaded = true;
    // The first-run window counts as shown from the start, so tests that are not about waiting run
    // their actions at once.
    std::map<std::string, bool> settings{{"is_firstrun_window_shown", true}};
    // Far enough from zero that the peers are asked; one selection case lowers it to 20 to see
    // them left out.
    int64_t seconds = 1000000;
    std::string registered;
    FakeFolder folder;
    // The values of these two are not used. They exist so that each entry has an address of its
    // own.
    int entry_a = 0;
    int entry_b = 0;
    std::map<std::string, int*> entries;
    // An unmanaged, owned folder that is not pending, with 12 as its id. The two keys differ, so
    // the clipboard shows which of them was copied.
    DesktopSharedFolder shared{nullptr, 12, false, false, true, "Docs", "ASECRET", "BROSECRET"};
    DesktopTransferFacts transfer;
    NullDesktopShareJobs null_jobs;
    DesktopShareJobs* jobs = nullptr;

    std::vector<std::string> looked_up;
    std::vector<std::string> selected;
    std::vector<std::string> calls;
    std::vector<std::string> routes;
    std::vector<std::string> file_actions;
    std::string clipboard;
    std::vector<std::shared_ptr<SyncNotification>> notifications;
    std::function<void(const std::string&)> ui_link;
};

// Records what it is asked to share or join. The refuse flag turns sharing into a failure with
// code 9 and leaves joining alone.
class FakeJobs : public DesktopShareJobs {
public:
    bool CreateShareFilesJob(const std::vector<std::string>& paths, DesktopShareJob* out,
                             int32_t* code) override {
        // Recorded before the refusal is looked at, so the paths are kept even when sharing fails.
        shared_paths = paths;
        if (refuse) {
            *code = 9;
            return false;
        }
        // The code is not written on success. The sharing test starts its result at -1 and expects
        // 0, so that 0 has to come from the logic.
        out->id = 7;
        out->link = "https://link.example/x#f=two&t=2&i=ABC";
        return true;
    }
    bool CreateFromLink(const std::string& link, const std::string& folder,
                        int32_t* code) override {
        // Link and folder go into one string, so a single comparison covers where the link was
        // joined.
        joined.push_back(link + " -> " + folder);
        *code = 0;
        return true;
    }
    bool refuse = false;
    std::vector<std::string> shared_paths;
    std::vector<std::string> joined;
};

TEST(DesktopTasksTest, RegistersAsACoreListenerUnderItsName) {
    FakeHost host;
    {
        // The inner scope ends the logic's life before the host's, so the name can be seen to
        // disappear when the destructor runs.
        SyncDesktopLogic logic(host);
        EXPECT_EQ(host.registered, "SyncDesktopLogic");
    }
    EXPECT_EQ(host.registered, "");
}

TEST(DesktopTasksTest, ActionsBeforeTheStateLoadsAnswer402AndRunLaterInTheirOrder) {
    FakeHost host;
    FakeJobs jobs;
    host.jobs = &jobs;
    host.loaded = false;
    SyncDesktopLogic logic(host);
    // No expected code is -1, so a result that was never written would stand out.
    int32_t result = -1;
    // The five actions are queued as stop, remove, share, select and open. The pass must later
    // show stop, remove and the link in that same order. Sharing and selecting are recorded in
    // lists of their own.
    logic.StopDownloadingFile("/home/u/Docs/b.txt");
    EXPECT_EQ(logic.RemoveSyncFile("/home/u/Docs/a.txt", true), kDesktopTaskDelayed);
    logic.ShareFiles({"/home/u/Docs/a.txt"}, &result);
    EXPECT_EQ(result, kDesktopTaskDelayed);
    EXPECT_EQ(logic.SelectiveSyncPath("/home/u/Docs/b.txt", false, ""), kDesktopTaskDelayed);
    EXPECT_TRUE(logic.OpenURL("https://link.example/y", &result));
    EXPECT_EQ(result, kDesktopTaskDelayed);
    EXPECT_EQ(logic.delayed_task_count(), 5u);
    EXPECT_TRUE(host.selected.empty());
    // One thing reaches the host while the actions wait, the notice with code 402. No stop,
    // removal or link has been passed on yet.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"link added 402"}));

    // Loaded, but the first-run window not yet shown: they wait.
    host.loaded = true;
    host.settings["is_firstrun_window_shown"] = false;
    // False means that tasks are still waiting, and the count confirms that none was dropped.
    EXPECT_FALSE(logic.RunDelayedTasks());
    EXPECT_EQ(logic.delayed_task_count(), 5u);

    host.settings["is_firstrun_window_shown"] = true;
    // Drops the earlier 402 notice, so that the comparison below sees what the pass itself did.
    host.calls.clear();
    // The tick runs the waiting tasks by itself; nothing else has to call RunDelayedTasks.
    logic.OnSecondsTick(0);
    EXPECT_EQ(logic.delayed_task_count(), 0u);
    EXPECT_EQ(host.calls,
              (std::vector<std::string>{"stop /home/u/Docs/b.txt", "remove all /home/u/Docs/a.txt",
                                        "ui link https://link.example/y"}));
    EXPECT_EQ(jobs.shared_paths, (std::vector<std::string>{"/home/u/Docs/a.txt"}));
    EXPECT_EQ(host.selected, (std::vector<std::string>{"/home/u/Docs/b.txt"}));
    // Nothing is left: the next pass runs nothing and says so.
    EXPECT_TRUE(logic.RunDelayedTasks());
}

TEST(DesktopTasksTest, APassRunsEachTaskOnceAndWhatTheyQueueAgainWaitsForTheNext) {
    FakeHost host;
    host.loaded = false;
    SyncDesktopLogic logic(host);
    // Three equal requests stay three tasks. They are not merged, as two selections of one file
    // are.
    for (int i = 0; i < 3; ++i) logic.StopDownloadingFile("/home/u/Docs/a.txt");
    // Still not loaded while the pass runs: each task queues itself again.
    {
        ExpectSoftAssert queued_again("sync/desktop/desktop_tasks");
        // A pass has to stop after the tasks it started with. As each one queues itself again
        // while the state is not loaded, a pass that ran until the queue was empty would not end.
        EXPECT_FALSE(logic.RunDelayedTasks());
        // One soft assert for each of the three tasks queued again. The inner scope ends the
        // expectation before the pass that should succeed.
        EXPECT_EQ(queued_again.count(), 3);
        EXPECT_EQ(queued_again.last_line(), 402);
    }
    EXPECT_EQ(logic.delayed_task_count(), 3u);
    host.loaded = true;
    EXPECT_TRUE(logic.RunDelayedTasks());
    EXPECT_EQ(host.calls.size(), 3u);
    EXPECT_EQ(logic.delayed_task_count(), 0u);
}

// One row of the selection table. The answer and the selected flag are separate because a code
// other than 0 does not always mean that nothing was selected.
struct SelectCase {
    const char* name;
    std::function<void(FakeHost&)> setup;
    const char* path;
    int32_t answer;
    const char* route;  // "" when none
    bool selected;
};

TEST(DesktopTasksTest, SelectingAPathAnswersItsCodeShowsItsPageAndSelectsOnlyWhereItMay) {
    // Routes read as code, folder, bar, file, and the folder part stays empty for 406 and 410.
    // Codes 408 and 406 are warnings: the file is selected all the same. An unknown entry and a
    // path outside the folder end in the same 410, although the host's lookup tells them apart. A
    // refused selection has a code but shows no page.
    const std::vector<SelectCase> cases = {
        {"ok", [](FakeHost&) {}, "/home/u/Docs/a.txt", 0, "", true},
        {"a placeholder stands for its file", [](FakeHost&) {}, "/home/u/Docs/a.txt.vtls", 0, "",
         true},
        {"outside every folder", [](FakeHost&) {}, "/etc/passwd", kDesktopTaskUnknownPlaceholder,
         "410 |/etc/passwd", false},
        {"no such entry", [](FakeHost&) {}, "/home/u/Docs/none.txt", kDesktopTaskUnknownPlaceholder,
         "410 |/home/u/Docs/none.txt", false},
        {"no files controller", [](FakeHost& h) { h.folder.facts.has_files_controller = false; },
         "/home/u/Docs/a.txt", kDesktopTaskUnknownPlaceholder, "410 |/home/u/Docs/a.txt", false},
        {"not active", [](FakeHost& h) { h.folder.facts.active = false; }, "/home/u/Docs/a.txt",
         kDesktopTaskDenied, "407 /home/u/Docs|/home/u/Docs/a.txt", false},
        {"paused still selects", [](FakeHost& h) { h.folder.facts.paused = true; },
         "/home/u/Docs/a.txt", kDesktopTaskFolderPaused, "408 /home/u/Docs|/home/u/Docs/a.txt",
         true},
        {"syncs everything", [](FakeHost& h) { h.folder.facts.selective = false; },
         "/home/u/Docs/a.txt", kDesktopTaskFolderSyncsAll, "409 /home/u/Docs|/home/u/Docs/a.txt",
         false},
        {"selection refused", [](FakeHost& h) { h.folder.select_refused = true; },
         "/home/u/Docs/a.txt", kDesktopTaskNoSyncPath, "", false},
        {"no peer online has it", [](FakeHost& h) { h.folder.peer_has_entries = false; },
         "/home/u/Docs/a.txt", kDesktopTaskNoOnlineCopies, "406 |/home/u/Docs/a.txt", true},
        {"near the clock's start the peers are not asked",
         [](FakeHost& h) {
             // The same lack of peers gives 406 at the default clock. At 20 seconds the answer is
             // 0 and no page is shown.
             h.folder.peer_has_entries = false;
             h.seconds = 20;
         },
         "/home/u/Docs/a.txt", 0, "", true},
    };
    for (const SelectCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        // The host is changed before the logic is made, so the logic sees the case's state from
        // the beginning.
        c.setup(host);
        SyncDesktopLogic logic(host);
        EXPECT_EQ(logic.SelectiveSyncPath(c.path, false, ""), c.answer);
        // Tests the first character, which is zero for the empty string that stands for no route.
        if (*c.route)
            EXPECT_EQ(host.routes, (std::vector<std::string>{c.route}));
        else
            EXPECT_TRUE(host.routes.empty());
        EXPECT_EQ(!host.selected.empty(), c.selected);
        // A selection leaves a task waiting for the download even when the answer was 408 or 406.
        EXPECT_EQ(logic.downloaded_task_count(), c.selected ? 1u : 0u);
        // Every selection made is one file action of the statistics.
        EXPECT_EQ(host.file_actions,
                  c.selected ? std::vector<std::string>{"select"} : std::vector<std::string>{});
    }
}

TEST(DesktopTasksTest, APlaceholderArrivingWithinAMinuteOpensLaterItIsAnnounced) {
    FakeHost host;
    // Without this the finished download would run no task, as in the folders that sync
    // everything.
    host.transfer.selective = true;
    SyncDesktopLogic logic(host);
    SyncFileEntry* a = FakeHost::Entry(&host.entry_a);
    SyncFileEntry* b = FakeHost::Entry(&host.entry_b);
    // Selected twice: one task waits, the newer one.
    EXPECT_EQ(logic.SelectiveSyncPath("/home/u/Docs/a.txt.vtls", false, ""), 0);
    // This call names the same file as the one before, so the count of two below is one task for
    // a.txt and one for b.txt.
    EXPECT_EQ(logic.SelectiveSyncPath("/home/u/Docs/a.txt.vtls", true, ""), 0);
    EXPECT_EQ(logic.SelectiveSyncPath("/home/u/Docs/b.txt", true, ""), 0);
    EXPECT_EQ(logic.downloaded_task_count(), 2u);

    // Both files were selected at second 1000000, so a.txt arrives after exactly 60 seconds, which
    // still counts as within the minute and opens it.
    host.seconds += 60;
    logic.OnFileDownloaded(a, host.Folder(), true);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"open /home/u/Docs/a.txt"}));
    EXPECT_TRUE(host.notifications.empty());
    // Once run, the task is gone.
    logic.OnFileDownloaded(a, host.Folder(), true);
    // A second report of the same file leaves the count at one, so the file is not opened twice.
    EXPECT_EQ(host.calls.size(), 1u);

    // At 61 seconds the minute is over. The file b.txt is announced with its path as the argument
    // and is not opened.
    host.seconds += 1;
    logic.OnFileDownloaded(b, host.Folder(), true);
    EXPECT_EQ(host.calls.size(), 1u);
    ASSERT_EQ(host.notifications.size(), 1u);
    EXPECT_EQ(host.notifications[0]->GetHeading(), "File received");
    EXPECT_EQ(host.notifications[0]->GetText(), "b.txt is now available on your device.");
    EXPECT_EQ(host.notifications[0]->GetArgument(), "/home/u/Docs/b.txt");
    EXPECT_EQ(logic.downloaded_task_count(), 0u);
}

TEST(DesktopTasksTest, DownloadsOfJobsAndOfFoldersThatSyncEverythingRunNoTask) {
    FakeHost host;
    SyncDesktopLogic logic(host);
    EXPECT_EQ(logic.SelectiveSyncPath("/home/u/Docs/a.txt", true, ""), 0);
    SyncFileEntry* a = FakeHost::Entry(&host.entry_a);
    // The task is made first and then the two kinds of download that must not use it up are
    // reported. The count of one at the end shows that it still waits for a download that fits.
    host.transfer.selective = false;
    logic.OnFileDownloaded(a, host.Folder(), true);
    host.transfer.selective = true;
    host.transfer.is_job = true;
    logic.OnFileDownloaded(a, host.Folder(), true);
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(logic.downloaded_task_count(), 1u);
}

TEST(DesktopTasksTest, RemoveAndStopAnswerTheLookupsCode) {
    FakeHost host;
    SyncDesktopLogic logic(host);
    EXPECT_EQ(logic.RemoveSyncFile("/home/u/Docs/a.txt", false), 0);
    // The longer ending ".vtlsd" is cut off like ".vtls", so the entry found is b.txt.
    EXPECT_EQ(logic.RemoveSyncFile("/home/u/Docs/b.txt.vtlsd", true), 0);
    EXPECT_EQ(logic.StopDownloadingFile("/home/u/Docs/b.txt"), 0);
    // The path lies inside the folder but has no entry, so the code differs from that of /tmp/x,
    // which lies in no folder. Neither failure reaches the host as a removal or a stop.
    EXPECT_EQ(logic.StopDownloadingFile("/home/u/Docs/none"), kDesktopTaskNoSyncPath);
    EXPECT_EQ(logic.RemoveSyncFile("/tmp/x", false), kDesktopTaskNoSyncFolder);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"remove /home/u/Docs/a.txt",
                                                    "remove all /home/u/Docs/b.txt",
                                                    "stop /home/u/Docs/b.txt"}));
    // Only what was done is a file action of the statistics.
    EXPECT_EQ(host.file_actions, (std::vector<std::string>{"remove", "remove all", "cancel"}));
}

TEST(DesktopTasksTest, SharingFilesPutsTheLinkOnTheClipboardAndOffersMore) {
    FakeHost host;
    FakeJobs jobs;
    host.jobs = &jobs;
    SyncDesktopLogic logic(host);
    int32_t result = -1;
    logic.ShareFiles({"/home/u/a", "/home/u/b"}, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(host.clipboard, "https://link.example/x#f=two&t=2&i=ABC");
    ASSERT_EQ(host.notifications.size(), 1u);
    // The host keeps notifications by their base type, and the callback id belongs to the derived
    // one. The cast also checks that the right kind was made.
    auto* offer = dynamic_cast<SyncNotificationJSCallback*>(host.notifications[0].get());
    ASSERT_NE(offer, nullptr);
    EXPECT_EQ(offer->GetHeading(), "Offer");
    EXPECT_EQ(offer->GetTitle(), "Link copied to clipboard");
    EXPECT_EQ(offer->GetText(), "Tap for more share options");
    EXPECT_EQ(offer->GetCallbackId(), 49);
    // The id 7 is written as a JSON string, not as a number.
    EXPECT_EQ(offer->GetArgument(),
              "{\"value\":{\"id\":\"7\",\"link\":\"https://link.example/x#f=two&t=2&i=ABC\"}}");

    // The jobs refuse: their code, nothing copied, nothing shown.
    jobs.refuse = true;
    // Emptied first, so an empty clipboard afterwards proves that the refused share copied
    // nothing. The one notification counted below is still the offer from the first share.
    host.clipboard.clear();
    logic.ShareFiles({"/home/u/a"}, &result);
    EXPECT_EQ(result, 9);
    EXPECT_EQ(host.clipboard, "");
    EXPECT_EQ(host.notifications.size(), 1u);

    // Without jobs (the null form) sharing fails too.
    host.jobs = nullptr;
    // With the pointer null the host hands out its null jobs, so the logic meets a refusal and not
    // a null pointer.
    logic.ShareFiles({"/home/u/a"}, &result);
    EXPECT_EQ(result, NullDesktopShareJobs::kUnavailable);
}

TEST(DesktopTasksTest, SharingAFolderAnswersByWhatItIs) {
    // The template is a writable array because mkdtemp puts the real name in place of the X
    // characters.
    char temp[] = "/tmp/desktop-tasks-XXXXXX";
    ASSERT_NE(mkdtemp(temp), nullptr);
    const std::string dir = temp;
    // This directory exists but is not the host's folder, which is what the case without a synced
    // folder needs.
    mkdir((dir + "/other").c_str(), 0700);
    struct Case {
        const char* name;
        std::function<void(FakeHost&)> setup;
        std::string path;
        bool copy_key;
        bool read_only;
        int32_t result;
        std::vector<std::string> calls;
        std::vector<std::string> routes;
        std::string clipboard;
        std::string notice;
    };
    // The missing path is no synced folder either, yet it answers 401, so the directory check wins
    // over the folder lookup. A pending folder and one that is managed but not owned are refused
    // although the key was asked for. A managed folder that is owned opens its share window and
    // copies no key, even with copy_key set. Copying takes an unmanaged folder, and read_only then
    // picks the key.
    const std::vector<Case> cases = {
        {"not a directory",
         [](FakeHost&) {},
         dir + "/none",
         false,
         false,
         kDesktopTaskNotADirectory,
         {"share added 401"},
         {"401 " + dir + "/none|"},
         "",
         ""},
        {"no synced folder there",
         [](FakeHost&) {},
         dir + "/other",
         false,
         false,
         0,
         {"event 42 " + dir + "/other"},
         {},
         "",
         ""},
        {"pending",
         [](FakeHost& h) { h.shared.pending = true; },
         dir,
         true,
         false,
         kDesktopTaskPendingFolder,
         {"share added 403"},
         {"403 " + dir + "|"},
         "",
         ""},
        {"managed, not owned",
         [](FakeHost& h) {
             // Both flags are needed for the refusal, since a managed folder that is still owned
             // opens the share window in the next case.
             h.shared.managed = true;
             h.shared.owned = false;
         },
         dir,
         true,
         false,
         kDesktopTaskNotOwner,
         {"share added 5"},
         {"5 " + dir + "|"},
         "",
         ""},
        {"managed and owned opens the share page",
         [](FakeHost& h) { h.shared.managed = true; },
         dir,
         true,
         false,
         0,
         {"share added 0 folder", "share window 12"},
         {},
         "",
         ""},
        {"without copying the key",
         [](FakeHost&) {},
         dir,
         false,
         false,
         0,
         {"share added 0 folder", "share window 12"},
         {},
         "",
         ""},
        {"the read-only key",
         [](FakeHost&) {},
         dir,
         true,
         true,
         0,
         {"share added 0 folder ro"},
         {},
         "BROSECRET",
         "\"Docs\" - Read-Only"},
        {"the full key",
         [](FakeHost&) {},
         dir,
         true,
         false,
         0,
         {"share added 0 folder"},
         {},
         "ASECRET",
         "\"Docs\" - Read & Write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        // The folder is moved to the temporary directory, because the host finds it by comparing
        // the whole path with this root.
        host.folder.root = dir;
        c.setup(host);
        SyncDesktopLogic logic(host);
        int32_t result = -1;
        logic.ShareFolder(c.path, &result, c.copy_key, c.read_only);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(host.calls, c.calls);
        EXPECT_EQ(host.routes, c.routes);
        EXPECT_EQ(host.clipboard, c.clipboard);
        // An empty notice stands for no notification at all, not for one without text.
        if (c.notice.empty()) {
            EXPECT_TRUE(host.notifications.empty());
        } else {
            ASSERT_EQ(host.notifications.size(), 1u);
            EXPECT_EQ(host.notifications[0]->GetTitle(), "Key copied to clipboard");
            EXPECT_EQ(host.notifications[0]->GetText(), c.notice);
        }
    }
    // The inner directory goes first, as rmdir removes nothing but empty directories.
    rmdir((dir + "/other").c_str());
    rmdir(temp);
}

TEST(DesktopTasksTest, AShareFilesLinkJoinsInTheDownloadsFolderUnlessThePagesAskFirst) {
    FakeHost host;
    FakeJobs jobs;
    host.jobs = &jobs;
    SyncDesktopLogic logic(host);
    int32_t result = -1;
    // True means that the link was handed to the pages. False means that it was dealt with here,
    // and then the result tells how that went.
    EXPECT_TRUE(logic.OpenURL("https://link.example/folder#k=1", &result));
    EXPECT_FALSE(logic.OpenURL("https://link.example/x#f=two", &result));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(jobs.joined,
              (std::vector<std::string>{"https://link.example/x#f=two -> /home/u/Downloads"}));
    // With the dialog on, the same kind of link goes to the pages and the list of joined links
    // stays at one.
    host.settings["show_share_file_dialog"] = true;
    EXPECT_TRUE(logic.OpenURL("https://link.example/x#f=three", &result));
    EXPECT_EQ(host.calls, (std::vector<std::string>{"ui link https://link.example/folder#k=1",
                                                    "ui link https://link.example/x#f=three"}));
    EXPECT_EQ(jobs.joined.size(), 1u);
    // Without the jobs: handled here, and failed.
    host.settings["show_share_file_dialog"] = false;
    host.jobs = nullptr;
    // The answer is still false, as the link was not passed to the pages. The failure shows in the
    // result alone.
    EXPECT_FALSE(logic.OpenURL("https://link.example/x#f=four", &result));
    EXPECT_EQ(result, NullDesktopShareJobs::kUnavailable);
}

TEST(DesktopTasksTest, ReceivingJobsAreAnnouncedAndAFinishedShareFilesDownloadShown) {
    FakeHost host;
    SyncDesktopLogic logic(host);
    // A receiving job with 77 as its id, the folder where its files land and the names of two
    // items.
    host.transfer = {true, false, 5, 3, 77, false, "/home/u/Downloads/two", {"a", "b"}};
    logic.OnTransferAdded(host.Folder());
    ASSERT_EQ(host.notifications.size(), 1u);
    auto* started = dynamic_cast<SyncNotificationJSCallback*>(host.notifications[0].get());
    ASSERT_NE(started, nullptr);
    // Callback 48 announces a started download and carries just the id. The offer after sharing
    // uses 49 and carries the link as well.
    EXPECT_EQ(started->GetCallbackId(), 48);
    EXPECT_EQ(started->GetTitle(), "Download started");
    EXPECT_EQ(started->GetArgument(), "{\"value\":{\"id\":\"77\"}}");

    // Not in SEEDING: nothing.
    logic.OnTransferCompleted(host.Folder());
    EXPECT_EQ(host.notifications.size(), 1u);
    // The same call that showed nothing a moment ago now announces the download, so the state
    // makes the difference.
    host.transfer.state = 7;
    logic.OnTransferCompleted(host.Folder());
    ASSERT_EQ(host.notifications.size(), 2u);
    // This kind of notification holds a path to open and the item names, where the first one held
    // a callback for the pages.
    auto* done = dynamic_cast<SyncNotificationOpenPath*>(host.notifications[1].get());
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->GetTitle(), "Download completed");
    EXPECT_EQ(done->GetArgument(), "/home/u/Downloads/two");
    EXPECT_EQ(done->GetItems(), (std::vector<std::string>{"a", "b"}));

    // The sending side, a folder, or with the dialog on: no announcement.
    host.transfer.is_master = true;
    logic.OnTransferAdded(host.Folder());
    // Each condition is put back before the next one is set, so each has to silence the
    // announcement on its own.
    host.transfer.is_master = false;
    host.transfer.is_job = false;
    logic.OnTransferAdded(host.Folder());
    host.transfer.is_job = true;
    host.settings["show_share_file_dialog"] = true;
    logic.OnTransferAdded(host.Folder());
    EXPECT_EQ(host.notifications.size(), 2u);
}

// A link given at the start goes through the link opening like any other: it
// waits for the core's tasks, then for the first-run window, then for the
// main window's page to load again for the core.
TEST(DesktopTasksTest, ALinkGivenAtTheStartReachesThePageOnceTheFirstRunWindowWasShown) {
    FakeHost host;
    FakeJobs jobs;
    host.jobs = &jobs;
    host.loaded = false;
    host.settings["is_firstrun_window_shown"] = false;
    SyncDesktopLogic logic(host);
    bool core_has_tasks = false;
    std::vector<int32_t> codes;
    std::vector<std::string> page;
    // The first function tries to give a link to the core, and its false answer makes the handover
    // keep the link. The second is the page's end, where links arrive that the page can take.
    DesktopLinkHandover links(
        [&](const std::string& link) {
            if (!core_has_tasks) return false;
            int32_t code = -1;
            logic.OpenURL(link, &code);
            codes.push_back(code);
            return true;
        },
        [&page](const std::string& link) { page.push_back(link); });
    // Closes the circle: the logic passes a link to the host, the host passes it here, and the
    // handover either gives it to the page or holds it until the page has loaded.
    host.ui_link = [&links](const std::string& link) { links.ForPage(link); };

    // Before the core: only the latest link is kept, and nothing is opened.
    links.HandOver("https://link.example/first");
    links.HandOver("https://link.example/start");
    EXPECT_TRUE(links.holds_link_for_core());
    // Must be set before CoreReady, which offers the kept link again. With the flag still false
    // the link would be refused and kept once more.
    core_has_tasks = true;
    links.CoreReady();
    // From here on links for the page are held back until PageReloaded, which is why the page is
    // still empty after the second tick.
    links.PageReloading();
    EXPECT_FALSE(links.holds_link_for_core());
    // A single code shows that the first link was replaced by the second and not opened after it.
    // The state is not loaded yet, so the logic delays the link.
    EXPECT_EQ(codes, (std::vector<int32_t>{kDesktopTaskDelayed}));
    EXPECT_EQ(logic.delayed_task_count(), 1u);

    // Loaded, the first-run window not shown yet: the link waits.
    host.loaded = true;
    logic.OnSecondsTick(0);
    EXPECT_EQ(logic.delayed_task_count(), 1u);
    EXPECT_TRUE(page.empty());

    // Shown (or skipped): the next tick sends it, and the page takes it once
    // it has loaded again.
    host.settings["is_firstrun_window_shown"] = true;
    // The waiting task passes the link straight to the host, not through the opening function
    // above, so this adds nothing to the codes.
    logic.OnSecondsTick(0);
    EXPECT_EQ(logic.delayed_task_count(), 0u);
    EXPECT_TRUE(page.empty());
    EXPECT_TRUE(links.holds_link_for_page());
    links.PageReloaded();
    EXPECT_EQ(page, (std::vector<std::string>{"https://link.example/start"}));

    // Later links go at once: a folder's to the page, a share-files link
    // joins in the downloads folder without the page.
    links.HandOver("https://link.example/later");
    // The dialog setting was not turned on, so this link is joined by the jobs and does not show
    // up among the page's links.
    links.HandOver("https://link.example/x#f=two");
    EXPECT_EQ(page, (std::vector<std::string>{"https://link.example/start",
                                              "https://link.example/later"}));
    EXPECT_EQ(jobs.joined,
              (std::vector<std::string>{"https://link.example/x#f=two -> /home/u/Downloads"}));
    // Three links reached the opening function: the delayed one from the start and the two later
    // ones, which were answered at once with 0.
    EXPECT_EQ(codes, (std::vector<int32_t>{kDesktopTaskDelayed, 0, 0}));
}

}  // namespace
