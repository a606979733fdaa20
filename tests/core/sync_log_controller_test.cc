/*
 * Exercises the sync history log from adding events through to saving, reloading and showing them.
 * The fixture builds a controller over a history file in a temporary folder, with clocks and a
 * time-error flag that the tests move by hand, so nothing waits on real time. Tests add events
 * through the controller, then read them back oldest first as event pointers or plain texts, or
 * inspect the saved file. A restart is imitated by building a second controller on the same path
 * after the event id counter is reset. The last test works on a single event's dictionary form
 * without a controller.
 */
#include "sync/core/sync_log_controller.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "tests/support/temp_folder.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Gives a 20-byte id with one repeated byte, so different fills are different peers. The length
// matters: the last test shows a stored peer id of 5 bytes being dropped.
ByteVector PeerId(uint8_t fill) {
    std::vector<uint8_t> bytes(20, fill);
    return ByteVector(bytes.data(), bytes.size());
}

// Binary mode keeps the raw peer id bytes in the history file unchanged. A file that can't be
// opened gives an empty string, not a failure.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A folder that can't be opened gives an empty list, the same as an empty folder. The names come
// in no particular order.
std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

class SyncLogControllerTest : public TempFolderTest {
protected:
    // The base SetUp has to run before path_ is built, because dir_ comes from it. No controller
    // is made here, so a test can still change settings or put a file at path_ before calling
    // Make.
    void SetUp() override {
        DebugOptions::Create();
        InitLogFile();
        TempFolderTest::SetUp();
        path_ = dir_ + "/history.dat";
        settings_ = std::make_shared<TransferSettings>();
        TransferSettings::InitDefinitions(settings_);
        folder_.id = 12345678901234ULL;
        folder_.name = "Photos";
    }
    // The controller goes first, while its folder and the fixture members its clock callbacks read
    // still exist.
    void TearDown() override {
        controller_.reset();
        TempFolderTest::TearDown();
    }
    // Builds a controller on path_ and by default starts it, which loads any history file already
    // there. A second call constructs the new controller, destroys the previous one, then starts
    // the new one, so references from an earlier Make are dead afterwards. The callbacks capture
    // the fixture, so later changes to wall_, steady_ or core_time_error_ reach a running
    // controller.
    SyncLogController& Make(bool start = true, std::shared_ptr<GeneralSettings> general = nullptr) {
        SyncLogController::Options options;
        options.path = path_;
        options.general = general ? std::move(general) : general_;
        options.clock = [this] { return wall_; };
        options.steady_clock = [this] { return steady_; };
        options.core_has_time_error = [this] { return core_time_error_; };
        controller_ = std::make_unique<SyncLogController>(settings_, options);
        if (start) controller_->Start();
        return *controller_;
    }
    // The pointers are borrowed from the controller and own nothing. Fetch them again after
    // anything that could drop events, such as trimming to the limit or another Make.
    std::vector<const SyncEvent*> Events() {
        std::vector<const SyncEvent*> out;
        controller_->ForEachEventOldestFirst([&](const SyncEvent& e) {
            out.push_back(&e);
            return true;
        });
        return out;
    }
    // Copies the messages, so unlike the pointers from Events the result outlives later changes to
    // the history.
    std::vector<std::string> Texts() {
        std::vector<std::string> out;
        for (const SyncEvent* e : Events()) out.push_back(e->msg);
        return out;
    }

    std::string path_;
    std::shared_ptr<TransferSettings> settings_;
    std::unique_ptr<SyncLogController> controller_;
    HistoryFolder folder_;
    // The two clocks start far apart, so a timestamp taken from the wrong one can't match by
    // accident.
    int64_t wall_ = 1700000123;
    int64_t steady_ = 946684800 + 5000;
    bool core_time_error_ = false;
    // The general settings of the history's core, unless a test gives its
    // own.
    std::shared_ptr<GeneralSettings> general_ = std::make_shared<GeneralSettings>();
};

// With a limit of 3, adding f0 to f4 drops f0 and f1 and leaves f2, f3 and f4 with consecutive
// ids. Lowering the limit to 1 is then applied by the next add, which leaves f5 alone.
TEST_F(SyncLogControllerTest, KeepsTheNewestUpToTheHistorySize) {
    settings_->Set<int>(TS_history_max_events, 3);
    auto& log = Make();
    EXPECT_EQ(log.GetLimit(), 3u);
    for (int i = 0; i < 5; ++i) log.AddLocalFileAdded(folder_, "f" + std::to_string(i));
    auto events = Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]->msg, "Added file f2");
    EXPECT_EQ(events[2]->msg, "Added file f4");
    EXPECT_EQ(events[1]->id, events[0]->id + 1);
    EXPECT_EQ(events[2]->id, events[1]->id + 1);
    // The limit changes with the setting; the next event trims.
    settings_->Set<int>(TS_history_max_events, 1);
    log.AddLocalFileAdded(folder_, "f5");
    EXPECT_EQ(Texts(), (std::vector<std::string>{"Added file f5"}));
}

TEST_F(SyncLogControllerTest, TimestampsAreUnixTimeNotTheSteadyClock) {
    auto& log = Make();
    log.AddLocalFileChanged(folder_, "a.txt");
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0]->timestamp, wall_);
    EXPECT_EQ(Events()[0]->type, SyncEvent::kFileChange);
}

TEST_F(SyncLogControllerTest, SavedFileIsGuardedAndReadBackAfterARestart) {
    auto& log = Make();
    log.SetPeerName(PeerId(0xAB), "Laptop");
    log.AddRemoteFileAdded(folder_, "docs/a.txt", PeerId(0xAB), PeerId(0xAB));
    log.AddLocalFileRemoved(folder_, "old.txt");
    ASSERT_TRUE(log.SaveHistory());
    std::string raw = ReadFile(path_);
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the guard is the first key of the dictionary, with a 40-byte value.
    EXPECT_EQ(raw.rfind("d10:.fileguard40:", 0), 0u);
    EXPECT_NE(raw.find("6:eventsl"), std::string::npos);
    // The folder id is stored as a 14-character string, not as a bencoded integer, while the peer
    // id below is stored as its 20 raw bytes.
    EXPECT_NE(raw.find("2:id14:12345678901234"), std::string::npos);
    EXPECT_NE(raw.find("2:id20:" + std::string(20, '\xAB')), std::string::npos);
    int64_t first_id = Events()[0]->id;
    log.Stop();

    // Puts the id counter back as in a fresh process. The reloaded events must keep their saved
    // ids, and the event added later must continue after the highest of them, which fails if
    // loading doesn't advance the counter.
    SyncEvent::ResetNextId();
    auto& again = Make();
    auto events = Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->msg, "Laptop added file docs/a.txt");
    EXPECT_EQ(events[0]->id, first_id);
    EXPECT_EQ(events[0]->timestamp, wall_);
    ASSERT_TRUE(events[0]->folder);
    EXPECT_EQ(events[0]->folder->id, folder_.id);
    EXPECT_EQ(events[0]->folder->name, "Photos");
    ASSERT_TRUE(events[0]->peer);
    EXPECT_EQ(events[0]->peer->id, PeerId(0xAB));
    EXPECT_EQ(events[0]->peer->name, "Laptop");
    // A local removal has no peer, and its absence must survive the round trip too.
    EXPECT_FALSE(events[1]->peer);
    again.AddLocalFileAdded(folder_, "x");
    EXPECT_EQ(Events()[2]->id, events[1]->id + 1);
}

// The content is well-formed bencode with an empty event list, so a count of zero alone wouldn't
// show that the file was refused. The proof is the entry in the folder with "damaged" in its name.
// Saving must still work afterwards.
TEST_F(SyncLogControllerTest, DamagedFileStartsEmptyAndIsKeptAside) {
    {
        // The inner scope closes the stream, so the content is on disk before the controller reads
        // it.
        std::ofstream out(path_, std::ios::binary);
        out << "d10:.fileguard40:0000000000000000000000000000000000000000"
            << "6:eventslee";
    }
    auto& log = Make();
    EXPECT_TRUE(log.IsStarted());
    EXPECT_EQ(log.GetEventCount(), 0u);
    bool kept = false;
    for (const auto& name : ListDir(dir_)) kept |= name.find("damaged") != std::string::npos;
    EXPECT_TRUE(kept);
    log.AddLocalFileAdded(folder_, "new");
    EXPECT_TRUE(log.SaveHistory());
}

TEST_F(SyncLogControllerTest, NonDictionaryOrGarbageLoadsNothing) {
    // Covers a valid bencoded list where a dictionary is expected, text that isn't bencode, and an
    // empty file. None of them may stop the controller from starting.
    for (const char* content : {"li1ei2ee", "not bencode at all", ""}) {
        {
            std::ofstream out(path_, std::ios::binary);
            out << content;
        }
        auto& log = Make();
        EXPECT_EQ(log.GetEventCount(), 0u) << content;
        EXPECT_TRUE(log.IsStarted());
        unlink(path_.c_str());
    }
}

TEST_F(SyncLogControllerTest, LoadedIdsMoveTheCounterAndEarlyEventsFollowRenumbered) {
    auto& log = Make();
    log.AddLocalFileAdded(folder_, "early1");
    log.AddLocalFileAdded(folder_, "early2");
    BencodedDict file;
    file.AddList("events");
    BencodedList* list = file.GetList("events");
    // The ids are out of order, and 0 stands for an event without a usable id. Loaded events keep
    // the file's order: 5, 9 and 7 stay as they are, and the 0 becomes 10, one past the highest.
    // The two early events then move behind them as 11 and 12, so the next free id is 13.
    for (int64_t id : {5, 9, 7, 0}) {
        BencodedDict* e = list->AppendDict();
        e->SetText("msg", ("m" + std::to_string(id)).c_str());
        e->SetInt64("id", id);
    }
    log.LoadHistory(file);
    auto events = Events();
    ASSERT_EQ(events.size(), 6u);
    std::vector<int64_t> ids;
    for (auto* e : events) ids.push_back(e->id);
    EXPECT_EQ(ids, (std::vector<int64_t>{5, 9, 7, 10, 11, 12}));
    EXPECT_EQ(events[4]->msg, "Added file early1");
    EXPECT_EQ(SyncEvent::PeekNextId(), 13);
}

TEST_F(SyncLogControllerTest, SavesWhenDueAndOnlyWhenChanged) {
    // The interval is in seconds of the steady clock. At 599 nothing may be written, and at 600
    // the file must appear.
    general_->config_save_interval.store(600);
    auto& log = Make();
    log.AddLocalFileAdded(folder_, "a");
    steady_ += 599;
    log.SecondsTick();
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
    steady_ += 1;
    log.SecondsTick();
    ASSERT_EQ(access(path_.c_str(), F_OK), 0);
    // Removing the file makes an unwanted second save visible: if the tick wrote again without a
    // change, the file would come back.
    unlink(path_.c_str());
    steady_ += 1000;
    log.SecondsTick();  // nothing changed since
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

TEST_F(SyncLogControllerTest, FailedSaveIsLoggedAsAFailureAndRetried) {
    auto& log = Make();
    log.AddLocalFileAdded(folder_, "a");
    std::string missing = dir_ + "/missing";
    // The parent folder doesn't exist yet, so opening the file for writing has to fail. This
    // controller is built by hand, beside the fixture's own, because Make would replace that one.
    path_ = missing + "/history.dat";
    SyncLogController::Options options;
    options.path = path_;
    options.clock = [this] { return wall_; };
    options.steady_clock = [this] { return steady_; };
    SyncLogController broken(settings_, options);
    broken.Start();
    broken.AddLocalFileAdded(folder_, "b");
    // Debug logging is process-wide, so it is switched on just around the capture and off again
    // before other tests run.
    DebugOptions::Get()->SetDebugLogging(true);
    CaptureStderr();
    EXPECT_FALSE(broken.SaveHistory());
    std::string out = GetCapturedStderr();
    DebugOptions::Get()->SetDebugLogging(false);
    EXPECT_NE(out.find("Failed to save history (1 events)"), std::string::npos);
    EXPECT_EQ(out.find("saved history"), std::string::npos);
    // Still due: once the folder exists, the next due tick writes it.
    ASSERT_EQ(mkdir(missing.c_str(), 0700), 0);
    // A jump this large passes the save interval. No event is added in between, so the file
    // appears only if the failed save left the history marked as changed.
    steady_ += 100000;
    broken.SecondsTick();
    EXPECT_EQ(access(path_.c_str(), F_OK), 0);
    broken.Stop();
    // rmdir removes only an empty folder, so the history file and any ".old" copy beside it go
    // first. Failures here are ignored.
    unlink(path_.c_str());
    unlink((path_ + ".old").c_str());
    rmdir(missing.c_str());
}

TEST_F(SyncLogControllerTest, FolderErrorTexts) {
    auto& log = Make();
    struct Case {
        int32_t code;
        const char* text;
    } cases[] = {
        {100, "Can't find 'Photos': no such folder in specified location"},
        {103, "Can't identify 'Photos': service files are not correct or missing"},
        {101, "No access to 'Photos': not enough permissions"},
        {12, "Can't sync 'Photos'. No network connection"},
    };
    for (const auto& c : cases) log.AddFolderError(folder_, c.code);
    auto events = Events();
    ASSERT_EQ(events.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i]->msg, cases[i].text);
        EXPECT_EQ(events[i]->type, SyncEvent::kError);
    }
    // Events for a service folder are dropped, whether they are errors, file changes or finished
    // syncs, so the count stays at 4.
    HistoryFolder service = folder_;
    service.service = true;
    log.AddFolderError(service, 100);
    log.AddLocalFileAdded(service, "x");
    log.OnSyncedWithPeer(PeerId(1), service);
    EXPECT_EQ(log.GetEventCount(), 4u);
}

TEST_F(SyncLogControllerTest, FileEventTexts) {
    auto& log = Make();
    // One call with two flags adds two events, permissions before the lock, whatever the order the
    // flags are written in.
    log.AddFileStateChanged(folder_, "f.txt",
                            SyncLogController::kFsLocked | SyncLogController::kFsPermissions);
    // The reason is worked out from the two names. Here the new name is a shortened form of the
    // old one, which reads as truncation, and the message itself cuts the 25-letter name to 20
    // letters plus dots. The next two calls give a replaced character and an added suffix.
    log.AddFileRenamedOnDisk(folder_, "abcdefghijklmnopqrstuvwxy", "abcdefghij");
    log.AddFileRenamedOnDisk(folder_, "a:b", "a_b");
    log.AddFileRenamedOnDisk(folder_, "a", "a (1)");
    log.AddNotEnoughSpace(folder_, 1);
    log.AddNotEnoughSpace(folder_, 0);
    // With 2 as the last argument no event is added, while 1 on the next line gives one. That is
    // why the expected list has no entry for "dir".
    log.AddInvalidModificationTime(folder_, "dir", 2);
    log.AddInvalidModificationTime(folder_, "f", 1);
    EXPECT_EQ(Texts(),
              (std::vector<std::string>{
                  "f.txt in 'Photos' is not synced: FS permissions can't be applied.",
                  "f.txt in 'Photos' is not synced: file is locked by another application",
                  "Name of abcdefghijklmnopqrst... in 'Photos' is truncated: length is more than "
                  "supported",
                  "a:b in 'Photos' was renamed: illegal characters replaced on this device only",
                  "a was renamed to a (1) : name conflict resolved in 'Photos'",
                  "Not enough space to sync 1 file to 'Photos'",
                  "Not enough space to sync 0 files to 'Photos'",
                  "f in 'Photos' has invalid modification time",
              }));
}

TEST_F(SyncLogControllerTest, RenameHasNoFolderAndJobsSkipFolderOnlyEvents) {
    auto& log = Make();
    HistoryFolder job = folder_;
    job.kind = 1;
    // The new name comes before the old one in the arguments, though the text says "old to new". A
    // folder of kind 1 gets none of these three events.
    log.AddFileRenamed(job, "new", "old");
    log.AddLocalFileRemoved(job, "x");
    log.AddRemoteFileUpdatedEvent(job, "x", PeerId(1), PeerId(1));
    EXPECT_EQ(log.GetEventCount(), 0u);
    HistoryFolder service = folder_;
    service.service = true;
    // Unlike the other file events, a rename is recorded even for a service folder, but the event
    // carries no folder.
    log.AddFileRenamed(service, "new", "old");
    auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->msg, "Renamed file old to new");
    EXPECT_FALSE(events[0]->folder);
}

TEST_F(SyncLogControllerTest, PeerTextsUseRememberedNames) {
    general_->sync_max_time_diff.store(600);
    auto& log = Make();
    // The peer has no name yet, so the text falls back to "remote peer". Naming it on the next
    // line doesn't rewrite this event, since the text is fixed when the event is added.
    log.AddFileDownloaded(folder_, "a", PeerId(2));
    log.SetPeerName(PeerId(2), "Desk");
    // The two peers have separate roles: the first supplies the name in the text, "Desk", and the
    // second becomes the event's peer, still unnamed and so "Remote peer".
    log.AddRemoteFileRemovedEvent(folder_, "b", PeerId(2), PeerId(3));
    log.OnSyncedWithPeer(PeerId(3), folder_);
    log.AddPeerError(folder_, PeerId(3), "Phone", 300);
    // While the core reports a time error of its own, the time difference error adds nothing. Code
    // 12 adds nothing for a peer either, so six calls that could add events leave four.
    core_time_error_ = true;
    log.AddPeerError(folder_, PeerId(3), "Phone", 300);
    core_time_error_ = false;
    log.AddPeerError(folder_, PeerId(3), "Phone", 12);
    auto events = Events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0]->msg, "Finished syncing file a added by remote peer");
    EXPECT_EQ(events[1]->msg, "Desk removed file b");
    ASSERT_TRUE(events[1]->peer);
    EXPECT_EQ(events[1]->peer->id, PeerId(3));
    EXPECT_EQ(events[1]->peer->name, "Remote peer");
    EXPECT_EQ(events[2]->msg, "Finished syncing with Remote peer");
    EXPECT_EQ(events[3]->msg,
              "'Photos' is not synced with 'Phone': time difference is more than 10 minutes.");
    EXPECT_EQ(events[3]->peer->name, "Phone");
}

// A core's history names the time difference its own settings allow, not
// the process's.
TEST_F(SyncLogControllerTest, ATimeDifferenceErrorNamesTheLimitOfItsCoresSettings) {
    auto general = std::make_shared<GeneralSettings>();
    general->sync_max_time_diff.store(1800);
    // Guards the premise of the test: the process-wide limit differs from the 1800 seconds given
    // here. A controller reading the wrong settings would say 10 minutes instead of 30.
    ASSERT_EQ(ProcessGeneralSettings()->sync_max_time_diff.load(), 600);
    auto& log = Make(true, general);
    log.AddPeerError(folder_, PeerId(3), "Phone", 300);
    auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->msg,
              "'Photos' is not synced with 'Phone': time difference is more than 30 minutes.");
}

TEST_F(SyncLogControllerTest, ScriptEvents) {
    auto& log = Make();
    HistoryFolder job = folder_;
    job.kind = 1;
    job.script = "run.sh";
    log.AddScriptStarted(job);
    log.AddScriptFinished(job, 3);
    // Leaves the script name out of both texts, though job.script is still set. The exit code is
    // still shown, even when it is 0.
    job.script_only = true;
    log.AddScriptStarted(job);
    log.AddScriptFinished(job, 0);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"Start script (script: run.sh)",
                                                 "Finish script (code: 3, script: run.sh)",
                                                 "Start script", "Finish script (code: 0)"}));
}

TEST_F(SyncLogControllerTest, ReadersStopWhenAsked) {
    auto& log = Make();
    for (int i = 0; i < 4; ++i)
        log.AddFolderEvent(folder_, std::string("e").append(std::to_string(i)));
    std::vector<std::string> seen;
    // This reader goes from newest to oldest, the reverse of the one Events uses. Returning false
    // stops it after the current event, so e2 is still delivered and e1 is not.
    log.ForEachEvent([&](const SyncEvent& e) {
        seen.push_back(e.msg);
        return seen.size() < 2;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"e3", "e2"}));
}

TEST(SyncEventTest, InterfaceFormShowsThePeerAsBase32AndShortPeerIdsAreDropped) {
    auto peer = std::make_shared<SyncEvent::PeerHolder>();
    peer->id = PeerId(0x11);
    peer->name = "P";
    SyncEvent event("m", SyncEvent::kInfo, 1, nullptr, peer);
    BencodedDict ui;
    // Passing true asks for the interface form, where the peer id is Base32 text instead of the
    // raw bytes written to the history file. A null folder leaves the key out altogether.
    event.ToDict(ui, true);
    EXPECT_EQ(ui.GetDict("peer")->GetText("id"), Base32Encode(PeerId(0x11)));
    EXPECT_FALSE(ui.Find("folder"));

    BencodedDict stored;
    stored.SetText("msg", "x");
    stored.AddDict("peer");
    stored.GetDict("peer")->SetText("id", "short");
    stored.AddDict("folder");
    // The id is an integer here, while saved files hold it as text, so loading has to accept this
    // form as well. The bad peer id costs the event its peer but not its folder.
    stored.GetDict("folder")->SetInt64("id", 77);
    SyncEvent loaded(stored);
    EXPECT_FALSE(loaded.peer);
    ASSERT_TRUE(loaded.folder);
    EXPECT_EQ(loaded.folder->id, 77u);
}

}  // namespace
