// The history reporter: core events become records with their types,
// levels, codes, texts and data, stamped with their second and their place
// in it, and reach the handlers that registered in time.
#include "sync/management/history_reporter.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/base_error.h"
#include "sync/core/core_listener_list.h"
#include "sync/core/run_context.h"
#include "sync/folder_status/file_entry_error.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/folder_status/transfer_warning.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/peer_id.h"
#include "sync/net/data_pipe.h"
#include "sync/settings/folder_config.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/transfer_job_facts.h"
#include "sync/util/base64.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/net/server_address_list.h"
#include "tests/mocks/fake_folder.h"
#include "tests/support/soft_assert.h"

namespace {

// The two lists grow together, so ids[i] belongs to events[i]. A test that clears only events
// gives up that pairing: ids then still begins with the first id ever recorded.
class Recorder : public HistoryEventHandler {
public:
    void HandleEvent(const std::shared_ptr<const HistoryEvent>& event,
                     uint64_t transfer_id) override {
        events.push_back(event);
        ids.push_back(transfer_id);
    }
    std::vector<std::shared_ptr<const HistoryEvent>> events;
    std::vector<uint64_t> ids;
};

void ExpectRecord(const HistoryEvent& event, int32_t type, int32_t level, int32_t code,
                  const std::string& message, const std::string& source) {
    EXPECT_EQ(event.type, type);
    EXPECT_EQ(event.level, level);
    EXPECT_EQ(event.code, code);
    EXPECT_EQ(event.message, message);
    EXPECT_EQ(event.source, source);
}

class HistoryReporterTest : public ::testing::Test {
protected:
    // The clock is a lambda that reads the fixture's now on each call, so a test steps time by
    // assigning to that member.
    HistoryReporterTest() : reporter([this] { return now; }) {
        EXPECT_TRUE(reporter.AddHandler(&recorder));
    }
    // The handler is a raw pointer and recorder is destroyed before reporter, so it is taken out
    // here while both still exist. The result is not checked because a test may already have
    // removed it.
    ~HistoryReporterTest() override { reporter.RemoveHandler(&recorder); }

    int64_t now = 1700000000;
    HistoryReporter reporter;
    Recorder recorder;
};

TEST_F(HistoryReporterTest, CoreEventsBecomeTheirRecords) {
    FakeFolder folder("photos");
    struct Case {
        const char* what;
        std::function<void()> raise;
        int32_t type;
        int32_t level;
        int32_t code;
        const char* message;
        const char* source;
        // Exact JSON text of the record's data; nullptr leaves the data unchecked.
        const char* data;
    };
    const Case cases[] = {
        {"startup", [&] { reporter.OnConfigLoaded(); }, 1, 3, 1, "Startup", "App", nullptr},
        {"shutdown", [&] { reporter.OnShuttingDown(); }, 2, 3, 1, "Shutdown", "App", nullptr},
        {"renamed", [&] { reporter.OnDeviceNameChanged("box"); }, 5, 3, 1, "Device name changed",
         "App", "{\"name\":\"box\"}"},
        {"added", [&] { reporter.OnTransferAdded(&folder); }, 12, 3, 1, "Added", "photos", "{}"},
        {"paused", [&] { reporter.OnTransferPaused(&folder); }, 13, 3, 1, "Paused", "photos",
         "{\"global\":false}"},
        {"resumed", [&] { reporter.OnTransferResumed(&folder); }, 14, 3, 1, "Resumed", "photos",
         "{\"global\":false}"},
        {"removed", [&] { reporter.OnTransferRemoved(&folder, false); }, 15, 3, 1, "Removed",
         "photos", "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.events.clear();
        recorder.ids.clear();
        // The table only stores lambdas, so nothing is raised until this call, after the recorder
        // has been emptied. The assertion that follows also keeps the index into events valid.
        c.raise();
        ASSERT_EQ(recorder.events.size(), 1u);
        const HistoryEvent& event = *recorder.events[0];
        ExpectRecord(event, c.type, c.level, c.code, c.message, c.source);
        EXPECT_EQ(event.seconds, now);
        if (c.data != nullptr) {
            EXPECT_EQ(BencEntity::ToJsonString(event.data), c.data);
        }
        // Records about the application itself carry transfer id 0, and those about a folder carry
        // that folder's id.
        EXPECT_EQ(recorder.ids[0], std::string(c.source) == "App" ? 0u : folder.GetTransferId());
    }
    // What needs a transfer or a file reports nothing without one.
    recorder.events.clear();
    reporter.OnTransferAdded(nullptr);
    reporter.OnLocalFileAdded(nullptr, &folder);
    reporter.OnFileDownloaded(nullptr, &folder, false);
    reporter.OnFileStateChanged(&folder, nullptr, 1);
    EXPECT_TRUE(recorder.events.empty());
}

TEST_F(HistoryReporterTest, RecordsOfOneSecondAreNumberedInOrder) {
    BencodedDict data;
    // The clock stands still in this loop, so the three records share a second and take ticks 0, 1
    // and 2. Moving the clock on by one second starts the count again at 0.
    for (int i = 0; i < 3; ++i)
        reporter.ReportEvent(
            std::make_shared<HistoryEvent>(3, now, 4, 1, "Apply policy", "App", data), 0);
    ++now;
    // A record made with another second takes the current one.
    reporter.ReportEvent(std::make_shared<HistoryEvent>(3, now - 100, 4, 1, "x", "App", data), 0);
    ASSERT_EQ(recorder.events.size(), 4u);
    EXPECT_EQ(recorder.events[0]->tick, 0);
    EXPECT_EQ(recorder.events[1]->tick, 1);
    EXPECT_EQ(recorder.events[2]->tick, 2);
    EXPECT_EQ(recorder.events[3]->tick, 0);
    // The record was made with now - 100, so this shows that the reporter puts its own second in
    // place of the one it was given.
    EXPECT_EQ(recorder.events[3]->seconds, now);
}

TEST_F(HistoryReporterTest, OnlyHandlersRegisteredInTimeHearAndEachOnce) {
    Recorder late;
    EXPECT_FALSE(reporter.AddHandler(&recorder));  // already there
    // From here on no handler can join, not even one that was registered before: the last check
    // adds recorder again after its removal and is refused.
    reporter.CloseRegistration();
    EXPECT_FALSE(reporter.AddHandler(&late));
    reporter.OnDeviceNameChanged("d");
    // A single record shows that the refused second registration did not make the handler hear the
    // event twice.
    EXPECT_EQ(recorder.events.size(), 1u);
    EXPECT_TRUE(late.events.empty());
    EXPECT_TRUE(reporter.RemoveHandler(&recorder));
    EXPECT_FALSE(reporter.RemoveHandler(&recorder));
    reporter.OnDeviceNameChanged("e");
    EXPECT_EQ(recorder.events.size(), 1u);
    EXPECT_TRUE(reporter.AddHandler(&recorder) == false);
}

// A file's failure of one kind.
class Failure : public BaseFileEntryError {
public:
    explicit Failure(int32_t kind) : BaseFileEntryError(kind, 0) {}
    std::string GetDescription() const override { return "failed"; }
};

// A folder with a files controller (never started: the records read only
// that there is one) and detached entries of it.
class FolderWithFiles : public FakeFolder {
public:
    FolderWithFiles() : FakeFolder("docs") {
        auto context = std::make_shared<RunContext>();
        SetFilesController(std::make_shared<SyncFilesController>(
            std::make_shared<TransferSettings>(context->settings), context));
        // Twenty bytes are 160 bits, which Base32 writes as exactly 32 characters without padding,
        // so the text handed over is 33 characters long with the leading "A". Fixed bytes give the
        // same key on each run.
        key = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x3d').data(), 20))));
    }
    SyncFileEntry File(const std::string& path, const ByteVector& hash, uint32_t pieces,
                       int64_t size) const {
        // The key is dereferenced here, so a test has to check that it was created before it asks
        // for an entry.
        return SyncFileEntry(*key, PathVector(path, '/'), "/srv/docs", hash, pieces, size,
                             kEntryFile);
    }
    std::shared_ptr<FolderKey> key;
};

TEST_F(HistoryReporterTest, FileEventsBecomeTheirRecordsWithTheFileKeys) {
    FolderWithFiles folder;
    ASSERT_TRUE(folder.key);
    // Twenty bytes of 0xAB, which the records show as 40 uppercase hex digits.
    const ByteVector hash(std::string(20, '\xab').data(), 20);
    const SyncFileEntry report = folder.File("sub/report.pdf", hash, 4, 4096);
    // Same hash, piece count and size as report; only the path differs, as it would after a
    // rename.
    const SyncFileEntry old_name = folder.File("sub/draft.pdf", hash, 4, 4096);
    const SyncFileEntry no_hash = folder.File("empty.txt", ByteVector(), 0, 0);
    struct Case {
        const char* what;
        std::function<void()> raise;
        int32_t type;
        int32_t level;
        int32_t code;
        // An owned string, because several messages are put together from the entry's disk path
        // while the table is being built.
        std::string message;
        const char* state;
    };
    const Case cases[] = {
        {"renamed", [&] { reporter.OnFileRenamed(&report, &old_name, &folder); }, 37, 5, 1,
         "Renamed file \"draft.pdf\" to \"report.pdf\"", "Renamed"},
        {"conflict", [&] { reporter.OnFileRenamedOnDisk(&report, &folder); }, 39, 1, 0,
         "Conflict file created for \"report.pdf\" (\"" + report.GetRelativeDiskPath() + "\")",
         "Conflict"},
        {"modified", [&] { reporter.OnFileModified(&report, &folder); }, 40, 1, 0,
         "File \"" + report.GetRelativeDiskPath() + "\" is modified", "Modified"},
        {"too big", [&] { reporter.OnFileTooLarge(&report, &folder); }, 41, 1, SE_FS_TOO_BIG_FILE,
         "Cannot download \"" + report.GetRelativeDiskPath() +
             "\": it exceeds size limitations of filesystem",
         "Too big"},
        {"invalidated", [&] { reporter.OnFileInvalidated(&folder, &report); }, 42, 1, 0,
         "File \"" + report.GetRelativeDiskPath() +
             "\" was changed on Read-Only agent, it won't be synced",
         "Invalidated"},
        {"bad hash: no piece verified yet",
         [&] {
             // None of the entry's four pieces has been verified, so the message counts all of
             // them as failed: "4 of 4".
             reporter.OnBadHash(&folder, &report, std::make_shared<Failure>(ERROR_BAD_FILE_HASH));
         },
         43, 1, 0,
         "Failed to verify 4 of 4 file \"" + report.GetRelativeDiskPath() +
             "\" pieces after downloading",
         "Bad hash"},
        {"downloaded", [&] { reporter.OnFileDownloaded(&report, &folder, false); }, 38, 5, 1,
         "Downloaded file \"report.pdf\"", "Downloaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.events.clear();
        c.raise();
        ASSERT_EQ(recorder.events.size(), 1u);
        const HistoryEvent& event = *recorder.events[0];
        ExpectRecord(event, c.type, c.level, c.code, c.message, "docs");
        // "path" is the whole path inside the folder and "name" its last part. For a rename both
        // describe the new entry, which is why report is the expected value in that row too.
        EXPECT_EQ(event.data.GetText("path"), "sub/report.pdf");
        EXPECT_EQ(event.data.GetText("name"), "report.pdf");
        EXPECT_EQ(event.data.GetInt64("size", -1), 4096);
        EXPECT_EQ(event.data.GetText("state"), c.state);
        EXPECT_EQ(event.data.GetText("hash"), "ABABABABABABABABABABABABABABABABABABABAB");
    }
    // The recorder still holds the record of the table's last row, the download, and this shows
    // that a record other than a rename has no "from_path". A row added after it would change what
    // is checked here.
    EXPECT_EQ(recorder.events[0]->data.Find("from_path"), nullptr);
    recorder.events.clear();
    reporter.OnFileRenamed(&report, &old_name, &folder);
    ASSERT_EQ(recorder.events.size(), 1u);
    EXPECT_EQ(recorder.events[0]->data.GetText("from_path"), "sub/draft.pdf");

    // An entry without a hash has no "hash"; a failure of another kind than
    // a bad file hash is no record.
    recorder.events.clear();
    reporter.OnLocalFileAdded(&no_hash, &folder);
    ASSERT_EQ(recorder.events.size(), 1u);
    EXPECT_EQ(recorder.events[0]->data.Find("hash"), nullptr);
    EXPECT_EQ(recorder.events[0]->message, "Added file \"empty.txt\"");
    // The recorder is not cleared before these two calls, so a count that stays at 1 shows that
    // neither the other kind of failure nor the missing file added a record.
    reporter.OnBadHash(&folder, &report, std::make_shared<Failure>(ERROR_BAD_PIECE_HASH));
    reporter.OnBadHash(&folder, nullptr, std::make_shared<Failure>(ERROR_BAD_FILE_HASH));
    EXPECT_EQ(recorder.events.size(), 1u);
    // Without a files controller a folder's file events are no records.
    FakeFolder bare("bare");
    // The entry is the one that gave records above, so the folder's missing files controller is
    // the only thing that can keep this one out.
    reporter.OnFileModified(&report, &bare);
    EXPECT_EQ(recorder.events.size(), 1u);
}

TEST_F(HistoryReporterTest, CoreErrorsBecomeRecordsOfTheirCodesType) {
    struct Case {
        SYNC_ERROR code;
        // How this text is used depends on the code. For SE_BIND_PORT_BUSY it replaces the code's
        // standard text; for SE_NO_NETWORK and SE_SETTINGS_NO_ACCESS it follows that text in
        // parentheses. When it is empty the standard text stands alone.
        const char* own_text;
        int32_t type;
        std::string message;
    };
    const Case cases[] = {
        {SE_NO_NETWORK, "", 56, SyncErrorToText(SE_NO_NETWORK)},
        {SE_NO_NETWORK, "eth0 down", 56, SyncErrorToText(SE_NO_NETWORK) + " (eth0 down)"},
        {SE_BIND_PORT_BUSY, "Port 4000 is taken", 11, "Port 4000 is taken"},
        {SE_BIND_PORT_BUSY, "", 11, SyncErrorToText(SE_BIND_PORT_BUSY)},
        {SE_NOT_ENOUGH_MEMORY, "", 59, SyncErrorToText(SE_NOT_ENOUGH_MEMORY)},
        {SE_NO_MANAGEMENT_SERVER_CONNECTION, "", 57,
         SyncErrorToText(SE_NO_MANAGEMENT_SERVER_CONNECTION)},
        {SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT, "", 58,
         SyncErrorToText(SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT)},
        {SE_SETTINGS_NO_ACCESS, "sync.dat", 6,
         SyncErrorToText(SE_SETTINGS_NO_ACCESS) + " (sync.dat)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.own_text);
        recorder.events.clear();
        reporter.OnCoreErrorAdded(std::make_shared<CoreError>(c.code, c.own_text, 0));
        ASSERT_EQ(recorder.events.size(), 1u);
        const HistoryEvent& event = *recorder.events[0];
        // These records are all of level 1, and their code field holds the sync error itself, not
        // one of the small category codes that the ordinary events use.
        ExpectRecord(event, c.type, 1, c.code, c.message, "App");
        EXPECT_EQ(event.data.GetCount(), 0u);
        // Only events is cleared between rows, so the newest id is the last element and not the
        // first.
        EXPECT_EQ(recorder.ids[recorder.ids.size() - 1], 0u);
    }
    // A warning is no record.
    recorder.events.clear();
    {
        // The reporter complains about a warning through a soft assert, which is expected here.
        // The block limits that expectation to this one call.
        ExpectSoftAssert expected("history_reporter.cc");
        reporter.OnCoreErrorAdded(std::make_shared<CoreWarning>(SE_NO_NETWORK, "", 0));
    }
    EXPECT_TRUE(recorder.events.empty());
}

TEST_F(HistoryReporterTest, FolderErrorsAndActivityBecomeTheirRecords) {
    FakeFolder folder("photos");
    struct Case {
        const char* what;
        std::function<void()> raise;
        int32_t type;  // 0: no record
        int32_t level;
        int32_t code;
        const char* message;
        const char* data;
    };
    // The error's own text, "gone", is expected as the record's message unchanged, with nothing
    // added from the code.
    const auto error = std::make_shared<TransferError>(kSavedErrorScope, SE_FS_NO_FOLDER, "gone");
    const auto locked = std::make_shared<TransferWarningFileLocked>();
    const auto invalidated = std::make_shared<TransferWarningInvalidatedFiles>(nullptr);
    // Adding and removing are treated in opposite ways: an added error gives a record and an added
    // warning does not, while a removed error gives none and removed invalidated files give type
    // 24. Indexing that starts for the first time has no totals to tell, so "total" appears only
    // when initial is false.
    const Case cases[] = {
        {"an error", [&] { reporter.OnFolderErrorAdded(&folder, error); }, 17, 1, SE_FS_NO_FOLDER,
         "gone", "{}"},
        {"a warning added", [&] { reporter.OnFolderErrorAdded(&folder, locked); }, 0, 0, 0, "", ""},
        {"an error removed", [&] { reporter.OnFolderErrorRemoved(&folder, error); }, 0, 0, 0, "",
         ""},
        {"invalidated files removed", [&] { reporter.OnFolderErrorRemoved(&folder, invalidated); },
         24, 4, 1, "Changed files are overwritten.", "{}"},
        {"indexing starts", [&] { reporter.OnIndexingStarted(&folder, true); }, 20, 4, 4,
         "Start indexing", "{\"initial\":true}"},
        {"a later indexing starts", [&] { reporter.OnIndexingStarted(&folder, false); }, 20, 4, 4,
         "Start indexing", "{\"initial\":false,\"total\":{\"files\":0,\"size\":0}}"},
        {"indexing ends", [&] { reporter.OnIndexingFinished(&folder, false); }, 21, 4, 4,
         "Finish indexing", "{\"initial\":false,\"total\":{\"files\":0,\"size\":0}}"},
        {"data moves", [&] { reporter.OnDataTransferStarted(&folder); }, 22, 4, 4,
         "Start data transfer",
         "{\"local\":{\"files\":0,\"size\":0},\"total\":{\"files\":0,\"size\":0}}"},
        {"data stops", [&] { reporter.OnDataTransferFinished(&folder); }, 23, 4, 4,
         "Finish data transfer",
         "{\"local\":{\"files\":0,\"size\":0},\"total\":{\"files\":0,\"size\":0}}"},
        {"a script starts", [&] { reporter.OnScriptStarted(&folder); }, 18, 4, 4, "Start script",
         "{}"},
        {"a script ends", [&] { reporter.OnScriptFinished(&folder, 3); }, 19, 4, 4, "Finish script",
         "{\"code\":3}"},
        {"a peer unknown to the folder",
         [&] { reporter.OnFolderPeerEvent(&folder, PeerID(), 0, 0); }, 0, 0, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.events.clear();
        c.raise();
        // Rows with type 0 stop here, so their remaining columns are placeholders that are never
        // compared.
        if (c.type == 0) {
            EXPECT_TRUE(recorder.events.empty());
            continue;
        }
        ASSERT_EQ(recorder.events.size(), 1u);
        const HistoryEvent& event = *recorder.events[0];
        ExpectRecord(event, c.type, c.level, c.code, c.message, "photos");
        // The comparison is of exact text, so the expected strings list their keys in alphabetical
        // order, the order bencoding gives a dictionary. A new key has to be put in its sorted
        // place.
        EXPECT_EQ(BencEntity::ToJsonString(event.data), c.data);
        EXPECT_EQ(recorder.ids[0], folder.GetTransferId());
    }
}

TEST_F(HistoryReporterTest, TheNetworkRecordListsTheInterfaces) {
    reporter.OnNetworkChanged();
    ASSERT_EQ(recorder.events.size(), 1u);
    const HistoryEvent& event = *recorder.events[0];
    EXPECT_EQ(event.type, 4);
    EXPECT_EQ(event.level, 4);
    EXPECT_EQ(event.code, 2);
    EXPECT_EQ(event.message, "Apply network settings");
    // The interfaces depend on the machine, so the test checks the shape of each item and exact
    // values only for loopback.
    const BencodedList* interfaces = event.data.GetList("interfaces");
    ASSERT_NE(interfaces, nullptr);
    // Loopback is on every machine the tests run on.
    bool loopback = false;
    for (size_t i = 0; i < interfaces->GetCount(); ++i) {
        const BencodedDict* item = interfaces->GetDictAt(i);
        ASSERT_NE(item, nullptr);
        const std::string type = item->GetText("type");
        EXPECT_TRUE(type == "wired" || type == "wireless") << type;
        // Asserted and not just expected, because the address list is dereferenced further down
        // for loopback.
        ASSERT_NE(item->GetList("addrs"), nullptr);
        // The checks above apply to each interface; those below need a known name and address.
        if (item->GetText("name") != "lo") continue;
        loopback = true;
        EXPECT_GT(item->GetInt64("id", 0), 0);
        bool has_127 = false;
        for (size_t j = 0; j < item->GetList("addrs")->GetCount(); ++j)
            has_127 = has_127 || item->GetList("addrs")->GetTextAt(j) == "127.0.0.1";
        EXPECT_TRUE(has_127);
    }
    // Without this the test would also pass on an empty list, since the loop would check nothing.
    EXPECT_TRUE(loopback);
}

// A transfer job as the management layer sees it: its state's end, its
// running script's name.
class FakeHistoryJob : public FakeFolder, public TransferJobFacts {
public:
    explicit FakeHistoryJob(std::string name) : FakeFolder(std::move(name)) {}
    bool IsJobCompleted() const override { return completed; }
    // The completion record is expected to carry the fixture's current time as "etime", not this
    // 0.
    int64_t GetJobFinishTime() const override { return 0; }
    std::string GetRunningScriptName() const override { return script; }

    bool completed = false;
    std::string script;
};

TEST_F(HistoryReporterTest, AJobsEndAndItsScriptsBecomeRecordsWithTheScriptsName) {
    FakeHistoryJob job("nightly");
    FakeFolder folder("photos");
    struct Case {
        const char* what;
        std::function<void()> raise;
        int32_t type;  // 0: no record
        int32_t level;
        int32_t code;
        const char* message;
        // An owned string, because the last row builds its text from the clock's value.
        std::string data;
    };
    // The rows share one job and depend on their order. The first needs the job to be unfinished,
    // the script's name set in the third is still there when the fourth ends it, the fifth clears
    // it, and the last marks the job completed. The second row uses a plain folder, which has no
    // job facts and so gives no record on completion.
    const Case cases[] = {
        {"a job's state changes short of its end", [&] { reporter.OnTransferCompleted(&job); }, 0,
         0, 0, "", ""},
        {"a folder completes", [&] { reporter.OnTransferCompleted(&folder); }, 0, 0, 0, "", ""},
        {"a named script starts",
         [&] {
             // The name stays set after this row, so the next one sees the same script end.
             job.script = "Post-download script";
             reporter.OnScriptStarted(&job);
         },
         18, 4, 4, "Start script", R"({"script":"Post-download script"})"},
        {"it ends", [&] { reporter.OnScriptFinished(&job, 2); }, 19, 4, 4, "Finish script",
         R"({"code":2,"script":"Post-download script"})"},
        {"a script-only job's script has no name",
         [&] {
             job.script.clear();
             reporter.OnScriptFinished(&job, 0);
         },
         19, 4, 4, "Finish script", R"({"code":0})"},
        {"the job completes",
         [&] {
             // Set just before the call, so the same notification that gave no record in the first
             // row now gives one.
             job.completed = true;
             reporter.OnTransferCompleted(&job);
         },
         16, 3, 1, "Completed", R"({"err":0,"etime":)" + std::to_string(now) + "}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.events.clear();
        c.raise();
        if (c.type == 0) {
            EXPECT_TRUE(recorder.events.empty());
            continue;
        }
        ASSERT_EQ(recorder.events.size(), 1u);
        const HistoryEvent& event = *recorder.events[0];
        ExpectRecord(event, c.type, c.level, c.code, c.message, "nightly");
        EXPECT_EQ(BencEntity::ToJsonString(event.data), c.data);
    }
}

// A folder whose discovery tells of its tracker's answers and failures, as
// the discovery does, with the reporter among its listeners.
class TrackerHistoryFolder : public FakeFolder {
public:
    explicit TrackerHistoryFolder(HistoryReporter& reporter) : FakeFolder("photos") {
        folder_key = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x51').data(), 20))));
        // Being a listener, the reporter hears of tracker answers through the folder and the tests
        // need not call it directly. It belongs to the fixture and outlives the folder, which is
        // local to a test body.
        GetListeners().Add(CoreListenerEntry(&reporter, "history"));
    }
    bool HasTrackerWarning() { return GetFolderState().HasWarning(kWarningTrackerError); }
};

// The configuration of every folder: these trackers (none for an empty list).
void UseHistoryTrackers(const std::vector<std::pair<std::string, std::string>>& texts) {
    // The configuration is static and shared by all folders, so what an earlier call left behind
    // is dropped before the new lists go in.
    FolderConfig::ResetAll();
    auto file = std::make_shared<FolderConfig>(FolderConfig::kSourceConfigFile);
    ServerAddressList trackers;
    trackers.SetFromStrings(texts, FolderConfig::kDefaultPort);
    // Only the tracker list is filled; the other two server lists stay empty.
    file->SetLists(trackers, ServerAddressList(), ServerAddressList());
    // A fatal assertion leaves only this helper, and the test that called it goes on running.
    ASSERT_TRUE(FolderConfig::SetDefaultConfig(file));
}

TEST_F(HistoryReporterTest, TrackerAnswersBecomeRecordsOfTheConnectionInUse) {
    TrackerHistoryFolder folder(reporter);
    const SockAddr ipv4 = SockAddr::Parse("10.1.2.3:3000");
    const SockAddr ipv6 = SockAddr::Parse("[2001:db8::3]:3000");
    int32_t family = 0;
    int32_t transport = TRANSPORT_UNKNOWN;
    // The lookup tells which connection the folder has in use with the tracker. It captures locals
    // by reference and stays set in the reporter, so it must not be asked after this test body has
    // returned.
    reporter.SetTrackerConnectionLookup(
        [&](BaseTransfer* asked, const SockAddr& v4, const SockAddr& v6, int32_t* f, int32_t* t) {
            EXPECT_EQ(asked, &folder);
            EXPECT_EQ(v4, ipv4);
            EXPECT_EQ(v6, ipv6);
            *f = family;
            *t = transport;
        });
    const struct {
        const char* what;
        // Family 2 makes the record show the IPv4 address and 30 the IPv6 one. With 0 and an
        // unknown transport, the record falls back to the IPv6 address and TCP, as the last row
        // shows.
        int32_t family;
        int32_t transport;
        uint32_t peers;
        int32_t type;
        const char* message;
        const char* data;
    } cases[] = {
        {"peers over uTP on IPv4", 2, TRANSPORT_UTP, 3, 25, "Got 3 peers",
         R"({"addr":"10.1.2.3:3000","transport":"UTP"})"},
        {"one peer over TCP on IPv6", 30, TRANSPORT_TCP, 1, 25, "Got 1 peers",
         R"({"addr":"[2001:db8::3]:3000","transport":"TCP"})"},
        {"none over TCP on IPv4", 2, TRANSPORT_TCP, 0, 26, "No peers found",
         R"({"addr":"10.1.2.3:3000","transport":"TCP"})"},
        {"no connection left to tell by", 0, TRANSPORT_UNKNOWN, 0, 26, "No peers found",
         R"({"addr":"[2001:db8::3]:3000","transport":"TCP"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.events.clear();
        // Both values are set before the event is raised, because the lookup reads them while the
        // record is being made.
        family = c.family;
        transport = c.transport;
        // The count decides the type: 0 peers give type 26, and a higher count gives type 25 with
        // the number in the message. The wording does not change for a single peer.
        folder.OnTrackerPeers(ipv4, ipv6, c.peers);
        ASSERT_EQ(recorder.events.size(), 1u);
        const HistoryEvent& event = *recorder.events[0];
        ExpectRecord(event, c.type, HistoryEvent::kTrace, HistoryEvent::kNetwork, c.message,
                     "photos");
        EXPECT_EQ(BencEntity::ToJsonString(event.data), c.data);
        EXPECT_EQ(recorder.ids[0], folder.GetTransferId());
    }
}

TEST_F(HistoryReporterTest, ATrackerOutOfReachIsRecordedWithEachFailedConnection) {
    // The tracker has to be in the configuration before it fails, since a failure without
    // configured trackers gives no record, as the end of this test shows.
    UseHistoryTrackers({{"10.1.2.3:3000", "[2001:db8::3]:3000"}});
    TrackerHistoryFolder folder(reporter);
    reporter.SetTrackerConnectionLookup(
        [](BaseTransfer*, const SockAddr&, const SockAddr&, int32_t* f, int32_t* t) {
            *f = 2;
            *t = TRANSPORT_TCP;
        });
    const SockAddr first4 = SockAddr::Parse("10.1.2.3:3000");
    const SockAddr first6 = SockAddr::Parse("[2001:db8::3]:3000");
    const SockAddr second4 = SockAddr::Parse("10.9.9.9:4000");
    const SockAddr none6 = SockAddr::Any(true);
    // The keys number the ways of connecting. In the expected texts, 0 becomes the IPv4 address
    // over UTP and 2 the IPv6 address over TCP; the second tracker's 3 becomes its IPv4 address
    // over TCP.
    const std::map<int32_t, std::pair<int32_t, std::string>> first_fails = {
        {0, {SE_NET_TIMEOUT, "timed out"}}, {2, {SE_TRACKER_CONNECTION_CLOSED, "closed"}}};
    // Each tracker's failed attempts form a list of their own, brackets included, so "trackers" is
    // a list of lists and the texts can be joined with a comma.
    const std::string first_tried =
        R"([{"addr":"10.1.2.3:3000","code":"SE_NET_TIMEOUT","protocol":"UTP","str":"timed out"},)"
        R"({"addr":"[2001:db8::3]:3000","code":"SE_TRACKER_CONNECTION_CLOSED","protocol":"TCP",)"
        R"("str":"closed"}])";
    const std::string second_tried =
        R"([{"addr":"10.9.9.9:4000","code":"SE_TRACKER_NOT_RESPONDING","protocol":"TCP",)"
        R"("str":"Tracker not responding"}])";
    struct Told {
        int32_t type;
        std::string data;  // type 10 only
    };
    const struct {
        const char* what;
        std::function<void()> raise;
        // The records expected from this step, in order; an empty list means that the step must
        // add nothing.
        std::vector<Told> told;
        bool warning_stays;
    } cases[] = {
        {"a tracker fails",
         [&] { folder.OnTrackerError(first4, first6, first_fails); },
         {{10, R"({"trackers":[)" + first_tried + "]}"}},
         true},
        {"it fails again the same way: nothing new",
         [&] { folder.OnTrackerError(first4, first6, first_fails); },
         {},
         true},
        {"a second tracker fails too",
         [&] {
             // The record made here covers both trackers, the earlier one first, because each type
             // 10 record gives the full set that is out of reach and not just the newest failure.
             folder.OnTrackerError(second4, none6,
                                   {{3, {SE_TRACKER_NOT_RESPONDING, "Tracker not responding"}}});
         },
         {{10, R"({"trackers":[)" + first_tried + "," + second_tried + "]}"}},
         true},
        {"the first answers: the second is still out of reach",
         [&] { folder.OnTrackerPeers(first4, first6, 2); },
         {{10, R"({"trackers":[)" + second_tried + "]}"}, {25, ""}},
         true},
        {"the second answers: nothing is out of reach",
         [&] { folder.OnTrackerPeers(second4, none6, 0); },
         {{26, ""}},
         false},
    };
    // The steps build on each other through the folder's state, so their order matters. When the
    // first tracker answers, the shortened list is reported before the peers are. When the second
    // answers, even with 0 peers, nothing is left to list, so only type 26 comes and the warning
    // goes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.events.clear();
        c.raise();
        // Asserted, so that the loop below cannot index past the end of the recorded events.
        ASSERT_EQ(recorder.events.size(), c.told.size());
        for (size_t i = 0; i < c.told.size(); ++i) {
            const HistoryEvent& event = *recorder.events[i];
            EXPECT_EQ(event.type, c.told[i].type);
            // The data of the peer records is covered by the test before this one, so only their
            // type and place are checked here.
            if (event.type != 10) continue;
            ExpectRecord(event, 10, HistoryEvent::kError, SE_NO_TRACKER_CONNECTION,
                         "Failed to connect to tracker", "photos");
            EXPECT_EQ(BencEntity::ToJsonString(event.data), c.told[i].data);
        }
        EXPECT_EQ(folder.HasTrackerWarning(), c.warning_stays);
    }

    // Without trackers in the folder's configuration there is no record,
    // though the folder still shows the warning.
    UseHistoryTrackers({});
    recorder.events.clear();
    // Both trackers had answered by now, so this counts as a new failure and not a repeat. That
    // leaves the empty configuration as the reason why no record comes.
    folder.OnTrackerError(first4, first6, first_fails);
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_TRUE(folder.HasTrackerWarning());
    // A folder that stops asking trackers drops it.
    folder.StopDiscovery();
    EXPECT_FALSE(folder.HasTrackerWarning());
    // The empty tracker list set above is static state and would otherwise carry over into later
    // tests in the same process.
    FolderConfig::ResetAll();
}

}  // namespace
