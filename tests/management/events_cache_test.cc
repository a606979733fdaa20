/*
 * Runs an MCEventHandler over a real temporary folder and follows its records from the report,
 * through the cache files and their index, to the upload. Time comes from two clocks the tests set
 * by hand, while file work runs on real worker threads, so results on disk are waited for. A
 * restart is played by dropping the handler and making another over the same folder: it has to be
 * initialized and then started before records are filed. The later tests catch the outgoing
 * messages and answer them in the server's place, since the answers decide what is sent next and
 * what leaves the cache.
 */
#include "sync/management/events_cache.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/work/function_job.h"
#include "sync/management/mc_event_handler.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_json.h"
#include "tests/fs/core_threads.h"
#include "tests/support/soft_assert.h"
#include "tests/support/temp_folder.h"

namespace {

// The same number is written out in the expected JSON of one test and in the bencoded text of
// another, so it cannot be changed here alone.
constexpr int64_t kNow = 1797760800;

// Gives an empty list when the folder does not exist. readdir promises no order, so the tests
// compare the number of names or take the name when there is just one.
std::vector<std::string> CacheFiles(const std::string& storage) {
    std::vector<std::string> names;
    DIR* d = opendir((storage + "/clienthistorycache").c_str());
    if (d == nullptr) return names;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
}

// Read in binary so that contents can be compared byte for byte. A file that cannot be opened
// reads as empty.
std::string ReadCacheFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A host that runs its posts at once, as the core message thread would,
// and lists the transfers a test gives.
class TestHost : public NullMCEventHost {
public:
    std::vector<Transfer> ListTransfers() override { return transfers; }
    // Answers yes on whatever thread it is asked, so the handler may do work meant for the core
    // lock right where the test calls it.
    bool IsCoreLockHeld() override { return true; }
    std::vector<Transfer> transfers;
};

// Several handlers over one storage folder, one at a time, as restarts make
// them.
class EventsCacheTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(storage_.ok());
        steady_.store(1000);
        wall_.store(kNow);
    }
    void TearDown() override {
        handler_.reset();
        // Jobs of the handler still queued finish before the folder goes.
        core_.Run([] {});
    }

    // Returns without waiting for the metadata to be read and without starting the handler, which
    // the tests of waiting records rely on. The clock functions capture the fixture, so the
    // handler must not outlive it. The random source is fixed to keep runs alike.
    std::shared_ptr<MCEventHandler> Make() {
        MCEventHandler::Services services;
        services.settings = settings_;
        services.disk_io = core_.disk;
        services.storage_path = storage_path_.empty() ? storage_.path() : storage_path_;
        services.host = host_;
        services.clock.steady = [this] { return steady_.load(); };
        services.clock.wall = [this] { return wall_.load(); };
        services.clock.random = [] { return 4u; };
        auto handler = std::make_shared<MCEventHandler>(std::move(services));
        handler->Init();
        return handler;
    }
    // A handler whose metadata has been read, started by a policy.
    void Restart() {
        // The old handler is let go before the new one is made, so that the fixture does not keep
        // two handlers on one folder.
        handler_.reset();
        handler_ = Make();
        ASSERT_TRUE(WaitFor([&] { return handler_->IsInitialized(); }));
        handler_->Start();
    }
    template <class Done>
    bool WaitFor(Done done) {
        // The limit is real time, not the fixture's hand-set clock, which stands still while a
        // test waits. It is a bound for failing tests; a met condition returns within about 5 ms.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Calls with the handler's mutex held and returns the result by value. Pointers or references
    // into the lists must not be carried out of the call, since the lock ends with it.
    template <class Call>
    auto Locked(Call call) {
        std::lock_guard<std::recursive_mutex> hold(handler_->GetMutex());
        return call(handler_->GetLists());
    }
    // The level decides the list: 3 goes to list 0, while 1 and 2 go to list 1. Transfer 0 means
    // the record belongs to no transfer. In the stored record the level appears as "t" and the
    // type as "eid".
    void Report(int32_t level, int64_t seconds, uint64_t transfer = 0, int32_t type = 7) {
        BencodedDict data;
        data.SetText("path", "a.txt");
        handler_->HandleEvent(
            std::make_shared<HistoryEvent>(type, seconds, level, 0, "msg", "src", data), transfer);
    }
    // Saves and waits until the metadata and every file are on disk.
    void SaveAndSettle() {
        handler_->Save();
        // Two passes through the one database worker: the save jobs, then
        // any save the first completion asked for.
        for (int i = 0; i < 2; ++i) {
            std::atomic<bool> done{false};
            // The job itself does nothing. Its completion sets the flag, which shows that the
            // worker has got past what was queued before it.
            core_.disk->QueueDbJob(std::make_unique<FunctionJob>([] {}, [&] { done = true; }));
            ASSERT_TRUE(WaitFor([&] { return done.load(); }));
        }
    }
    void Tick() {
        core_.Run([&] { handler_->OnSecondsTick(0); });
    }

    // Members are destroyed in reverse order, so the handler goes before the clocks it reads and
    // the worker threads, and this folder goes last.
    TempFolder storage_;
    // Another storage folder than `storage_`'s when set.
    std::string storage_path_;
    CoreThreads core_;
    std::shared_ptr<TransferSettings> settings_ =
        std::make_shared<TransferSettings>(RunContext().settings);
    std::shared_ptr<TestHost> host_ = std::make_shared<TestHost>();
    std::atomic<int64_t> steady_{0};
    std::atomic<int64_t> wall_{0};
    std::shared_ptr<MCEventHandler> handler_;
};

TEST_F(EventsCacheTest, TwelveThousandRecordsFillFilesOfFiveThousandAndComeBackAfterARestart) {
    Restart();
    // 11,000 records fill two files of 5,000 and leave 1,000 in a third. The 1,000 of level 2 go
    // to the other list, which makes four files in all. Ids are shared by both lists, so the next
    // one is 12,000. Times rise by one second per hundred records and start at kNow, the oldest
    // time expected below.
    for (int i = 0; i < 11000; ++i) Report(3, kNow + i / 100);
    for (int i = 0; i < 1000; ++i) Report(2, kNow + i / 100);
    EXPECT_EQ(12000u, handler_->GetNextEventId());
    EXPECT_EQ((std::vector<uint64_t>{5000, 5000, 1000}), Locked([](EventsCacheLists& lists) {
                  std::vector<uint64_t> totals;
                  for (const auto& cache : lists.GetList(0))
                      totals.push_back(cache->GetTotalEvents());
                  return totals;
              }));
    EXPECT_EQ(1u, Locked([](EventsCacheLists& lists) { return lists.GetList(1).size(); }));
    EXPECT_EQ(12000u, handler_->GetCachedEventsCount(false));
    EXPECT_EQ(kNow, handler_->GetOldestEventTime(false));
    SaveAndSettle();
    EXPECT_EQ(4u, CacheFiles(storage_.path()).size());
    struct stat info;
    ASSERT_EQ(0, stat((storage_.path() + "/clienthistorycache").c_str(), &info));
    EXPECT_EQ(0700u, info.st_mode & 0777);
    ASSERT_EQ(0, stat((storage_.path() + "/clienthistory.dat").c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);

    Restart();
    // The counts are right before any cache file is loaded, so they come from the metadata.
    EXPECT_EQ(12000u, handler_->GetNextEventId());
    EXPECT_EQ(12000u, handler_->GetCachedEventsCount(false));
    // On disk only until asked for: the two oldest of each list load, the
    // newest of list 0 (the third) stays out.
    EXPECT_FALSE(Locked([](EventsCacheLists& lists) { return lists.GetList(0)[0]->IsInMemory(); }));
    // Loading is started by the tick and finishes on another thread, hence the wait.
    Tick();
    ASSERT_TRUE(WaitFor([&] {
        return Locked([](EventsCacheLists& lists) {
            return lists.GetList(0)[0]->IsInMemory() && lists.GetList(0)[1]->IsInMemory() &&
                   lists.GetList(1)[0]->IsInMemory();
        });
    }));
    EXPECT_FALSE(Locked([](EventsCacheLists& lists) { return lists.GetList(0)[2]->IsInMemory(); }));
    // The newest file is not in memory: the next record starts a new one.
    Report(3, kNow + 200);
    EXPECT_EQ(4u, Locked([](EventsCacheLists& lists) { return lists.GetList(0).size(); }));
    EXPECT_EQ(12001u, handler_->GetNextEventId());
}

TEST_F(EventsCacheTest, FilesBetweenTheOldestAndTheNewestLeaveMemory) {
    Restart();
    // 16,000 records make four files: three full ones and one with 1,000. Only the third is
    // neither among the two oldest nor the newest, so it must leave memory, and it has to be on
    // disk by then.
    for (int i = 0; i < 16000; ++i) Report(3, kNow);
    Tick();
    ASSERT_TRUE(WaitFor([&] {
        return Locked([](EventsCacheLists& lists) {
            const auto& list = lists.GetList(0);
            return list.size() == 4 && !list[2]->IsInMemory() && list[2]->IsOnDisk() &&
                   list[0]->IsOnDisk() && list[0]->IsInMemory() && list[3]->IsInMemory();
        });
    }));
}

TEST_F(EventsCacheTest, RecordsExpireByTheirAgeAndWholeFilesGoFromTheDisk) {
    Restart();
    for (int i = 0; i < 6000; ++i) Report(3, kNow + (i < 5000 ? 0 : 1000));
    SaveAndSettle();
    ASSERT_EQ(2u, CacheFiles(storage_.path()).size());
    // The first 5,000 records are now 172,810 seconds old and go. The last 1,000 are 171,810
    // seconds old and stay, so one of two files is left. The later step makes them 173,800 seconds
    // old, past the limit of 172,800, and the folder ends up empty.
    wall_.store(kNow + 172800 + 10);
    Tick();
    EXPECT_EQ(1000u, handler_->GetCachedEventsCount(false));
    SaveAndSettle();
    ASSERT_TRUE(WaitFor([&] { return CacheFiles(storage_.path()).size() == 1; }));
    wall_.store(kNow + 172800 + 2000);
    Tick();
    EXPECT_EQ(0u, handler_->GetCachedEventsCount(false));
    SaveAndSettle();
    ASSERT_TRUE(WaitFor([&] { return CacheFiles(storage_.path()).empty(); }));
}

TEST_F(EventsCacheTest, FilteredRecordsUseNoNumberAndWaitingOnesAreFiledInOrder) {
    handler_ = Make();
    // Before the metadata is read and before the first policy, records
    // wait.
    host_->transfers.push_back({9, 6, "", "", "meta9"});
    Report(4, kNow, 9);  // trace: the global level 3 stops it
    Report(3, kNow, 9);
    Report(1, kNow, 0);
    Report(3, kNow, 77);  // no such transfer
    ASSERT_TRUE(WaitFor([&] { return handler_->IsInitialized(); }));
    // All four are still waiting although the metadata has been read: filtering happens when Start
    // files them. Two are then dropped, the trace record and the one of the unknown transfer 77,
    // and the other two get the ids 0 and 1 without a gap.
    EXPECT_EQ(4u, handler_->GetPendingCount());
    handler_->Start();
    EXPECT_EQ(0u, handler_->GetPendingCount());
    EXPECT_EQ(2u, handler_->GetNextEventId());
    std::deque<CachedEvent> normal, errors;
    Locked([&](EventsCacheLists& lists) {
        lists.GetEvents(0, &normal, 0);
        lists.GetEvents(1, &errors, 0);
        return 0;
    });
    ASSERT_EQ(1u, normal.size());
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(0, normal[0]->GetInt64("id", -1));
    EXPECT_EQ("meta9", normal[0]->GetText("meta"));
    EXPECT_EQ(1, errors[0]->GetInt64("id", -1));
    // A record of no transfer has no "meta" key at all, not an empty one.
    EXPECT_EQ(nullptr, errors[0]->Find("meta"));
    EXPECT_EQ(
        R"({"data":{"path":"a.txt"},"e":"msg","eid":7,"id":0,"meta":"meta9","src":"src","t":3,"tick":0,"ts":1797760800})",
        BencEntity::ToJsonString(*normal[0]));
}

TEST_F(EventsCacheTest, TheQueueBeforeThePolicyIsBounded) {
    handler_ = Make();
    ASSERT_TRUE(WaitFor([&] { return handler_->IsInitialized(); }));
    for (size_t i = 0; i < MCEventHandler::kMaxPendingEvents + 5; ++i) Report(3, kNow);
    EXPECT_EQ(MCEventHandler::kMaxPendingEvents, handler_->GetPendingCount());
    // The queue stops at its limit, and each of the five records beyond it is counted as dropped.
    EXPECT_EQ(5u, handler_->GetDroppedPending());
}

// A small tmpfs for the storage folder, unmounted when it goes; `mounted`
// is false where the test may not mount one (not root).
struct EventsCacheSmallDisk {
    explicit EventsCacheSmallDisk(const std::string& at) : path(at) {
        mkdir(path.c_str(), 0700);
        mounted = geteuid() == 0 && mount("tmpfs", path.c_str(), "tmpfs", 0, "size=4m") == 0;
    }
    ~EventsCacheSmallDisk() {
        // A detached unmount succeeds even while a file on it is still open.
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
    // Takes every free byte with one file.
    void Fill() {
        std::ofstream filler(path + "/filler", std::ios::binary);
        const std::string block(64 * 1024, 'x');
        // The flush hands each block to the file system at once. When the disk is full the stream
        // goes into its failed state, and that ends the loop.
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
            filler.flush();
    }
    void Free() { unlink((path + "/filler").c_str()); }
    std::string path;
    bool mounted = false;
};

TEST_F(EventsCacheTest, AFullDiskLosesNoRecordAndKeepsTheFilesAlreadyWritten) {
    EventsCacheSmallDisk disk(storage_.Path("small"));
    if (!disk.mounted) GTEST_SKIP() << "no small tmpfs (needs root)";
    storage_path_ = disk.path;
    Restart();
    for (int i = 0; i < 6000; ++i) Report(3, kNow);
    SaveAndSettle();
    std::vector<std::string> written = CacheFiles(disk.path);
    ASSERT_EQ(2u, written.size());
    std::map<std::string, std::string> stored;
    // The bytes are kept, not just the names, to show later that a failed write did not cut short
    // or replace a good file.
    for (const std::string& name : written)
        stored[name] = ReadCacheFile(disk.path + "/clienthistorycache/" + name);
    const std::string index = ReadCacheFile(disk.path + "/clienthistory.dat");

    // Full: the partly filled file takes 4,000 more, three more files start,
    // and those between the oldest two and the newest are let go from
    // memory, which needs them on disk first.
    disk.Fill();
    for (int i = 6000; i < 21000; ++i) Report(3, kNow);
    // Several rounds, so that saving is tried again and again while the disk stays full.
    for (int i = 0; i < 3; ++i) {
        Tick();
        SaveAndSettle();
    }
    EXPECT_EQ(21000u, handler_->GetCachedEventsCount(false));
    // A cache that is neither on disk nor in memory would have lost its records, whatever the
    // total count says.
    EXPECT_TRUE(Locked([](EventsCacheLists& lists) {
        for (const auto& cache : lists.GetList(0))
            if (!cache->IsOnDisk() && !cache->IsInMemory()) return false;
        return true;
    }));
    // What the disk held before is still there, whole.
    for (const auto& [name, bytes] : stored)
        EXPECT_TRUE(bytes == ReadCacheFile(disk.path + "/clienthistorycache/" + name)) << name;
    EXPECT_TRUE(index == ReadCacheFile(disk.path + "/clienthistory.dat"));

    // Room again: everything is written, and after a restart every record
    // comes back, in order.
    disk.Free();
    for (int i = 0; i < 3; ++i) {
        Tick();
        SaveAndSettle();
    }
    Restart();
    EXPECT_EQ(21000u, handler_->GetCachedEventsCount(false));
    std::vector<int64_t> ids;
    // Each round ticks to load files, then takes what is in memory and removes it, which makes
    // room for the next files. The limit of 200 rounds turns records that never load into a failed
    // count below instead of an endless loop.
    for (int round = 0; round < 200 && handler_->GetCachedEventsCount(false) > 0; ++round) {
        Tick();
        SaveAndSettle();
        std::deque<CachedEvent> events;
        // Reading and removing happen under one hold of the lock, so the records removed are
        // exactly those copied. A limit of 0 asks for all there are.
        Locked([&](EventsCacheLists& lists) {
            lists.GetEvents(0, &events, 0);
            if (!events.empty()) lists.RemoveEvents(0, events.size());
            return 0;
        });
        for (const CachedEvent& event : events) ids.push_back(event->GetInt64("id", -1));
    }
    ASSERT_EQ(21000u, ids.size());
    for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(static_cast<int64_t>(i), ids[i]);
    // `disk` is a local and is unmounted before TearDown runs, so the handler and its queued jobs
    // have to be finished here.
    handler_.reset();
    core_.Run([] {});
}

// One form of damage: the bytes put in place of the good file, and the number of records still
// counted once loading has been given up.
struct DamagedCase {
    const char* name;
    std::string bytes;
    uint64_t kept;
};

TEST_F(EventsCacheTest, DamagedFilesTakeTheirFailurePath) {
    Restart();
    for (int i = 0; i < 10; ++i) Report(3, kNow);
    SaveAndSettle();
    const std::vector<std::string> files = CacheFiles(storage_.path());
    ASSERT_EQ(1u, files.size());
    const std::string file = storage_.path() + "/clienthistorycache/" + files[0];
    const std::string good = ReadCacheFile(file);
    const std::string metadata = storage_.path() + "/clienthistory.dat";
    const std::string good_index = ReadCacheFile(metadata);
    const DamagedCase cases[] = {
        {"cut", good.substr(0, good.size() / 2), 0},
        {"not bencoded", "this is no list", 0},
        {"a dictionary", "d1:ai1ee", 0},
        {"empty", "", 0},
    };
    for (const DamagedCase& c : cases) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
        Restart();
        // Still ten, because a restart counts from the index; the damage shows when the file is
        // loaded.
        EXPECT_EQ(10u, handler_->GetCachedEventsCount(false)) << c.name;
        // Five failed loads leave the file invalid: neither sent nor
        // deleted.
        for (int i = 0; i < 5; ++i) {
            Tick();
            core_.Run([] {});
            SaveAndSettle();
        }
        ASSERT_TRUE(WaitFor([&] { return handler_->GetCachedEventsCount(false) == c.kept; }))
            << c.name;
        EXPECT_TRUE(access(file.c_str(), F_OK) == 0) << c.name;
        // The handler and its jobs must be done before the good file and index are put back, or a
        // late save could overwrite them. The next case then starts from ten whole records again.
        handler_.reset();
        core_.Run([] {});
        std::ofstream(file, std::ios::binary | std::ios::trunc) << good;
        std::ofstream(metadata, std::ios::binary | std::ios::trunc) << good_index;
    }
}

TEST_F(EventsCacheTest, RecordsConfirmedBeforeTheFileWasWrittenAgainAreSkipped) {
    Restart();
    for (int i = 0; i < 10; ++i) Report(3, kNow);
    SaveAndSettle();
    // The server confirmed four; the index is saved, the file's old content
    // is put back as a crash before its rewrite would leave it.
    const std::string file =
        storage_.path() + "/clienthistorycache/" + CacheFiles(storage_.path())[0];
    const std::string before = ReadCacheFile(file);
    MCEventHandler::Batch batch;
    // Takes the four oldest, ids 0 to 3, without removing them; OnBatchAccepted does that.
    Locked([&](EventsCacheLists& lists) { return lists.GetEvents(0, &batch.normal, 4); });
    handler_->OnBatchAccepted(batch, 0, 0);
    SaveAndSettle();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << before;
    Restart();
    Tick();
    std::deque<CachedEvent> events;
    ASSERT_TRUE(WaitFor([&] {
        // Cleared on every try, so that the events of an earlier try do not mix with the new ones.
        events.clear();
        return Locked([&](EventsCacheLists& lists) { return lists.GetEvents(0, &events, 0); }) == 6;
    }));
    // The file holds ten records again, but the index knows that four are gone: six come back,
    // starting with id 4.
    EXPECT_EQ(4, events.front()->GetInt64("id", -1));
    EXPECT_EQ(10u, handler_->GetNextEventId());
}

TEST_F(EventsCacheTest, ABadMetadataFileIsKeptAsideAndAnIndexOfMissingFilesIsDropped) {
    std::ofstream(storage_.path() + "/clienthistory.dat") << "garbage";
    Restart();
    // Nothing could be read from the file, so numbering starts at 0.
    EXPECT_EQ(0u, handler_->GetNextEventId());
    ASSERT_TRUE(WaitFor(
        [&] { return access((storage_.path() + "/clienthistory.dat.bad").c_str(), F_OK) == 0; }));
    EXPECT_EQ("garbage", ReadCacheFile(storage_.path() + "/clienthistory.dat.bad"));

    for (int i = 0; i < 10; ++i) Report(3, kNow);
    SaveAndSettle();
    for (const std::string& name : CacheFiles(storage_.path()))
        unlink((storage_.path() + "/clienthistorycache/" + name).c_str());
    // A file no index names, left by an earlier crash.
    std::ofstream(storage_.path() + "/clienthistorycache/clienthistoryabc.dat") << "le";
    Restart();
    // The missing file makes its cache invalid once checked.
    ASSERT_TRUE(WaitFor([&] { return handler_->GetCachedEventsCount(false) == 0; }));
    // The ten records are lost with their file, but their ids are not given out again, as the next
    // id is kept in the index.
    EXPECT_EQ(10u, handler_->GetNextEventId());
    ASSERT_TRUE(WaitFor([&] { return CacheFiles(storage_.path()).empty(); }));
}

TEST_F(EventsCacheTest, AnOlderMetadataFormBecomesAFileOfTheFirstList) {
    // The old form holds the records themselves, with ids 41 and 42, and a next id of 3 that is
    // too low. The handler must go on from 43, one past the highest id, or numbers would be used
    // twice.
    std::ofstream(storage_.path() + "/clienthistory.dat")
        << "d6:eventsld2:idi41e2:tsi1797760800eed2:idi42e2:tsi1797760801eee13:next_event_idi3ee";
    Restart();
    EXPECT_EQ(43u, handler_->GetNextEventId());
    EXPECT_EQ(2u, handler_->GetCachedEventsCount(false));
    SaveAndSettle();
    const std::string saved = ReadCacheFile(storage_.path() + "/clienthistory.dat");
    // Saving writes the new form, in which the index names caches and no longer holds the records.
    EXPECT_EQ(std::string::npos, saved.find("6:events"));
    EXPECT_NE(std::string::npos, saved.find("5:cache"));
}

// ---------------------------------------------------------------------------
// Upload over the management connection

struct SentMessage {
    // An outgoing message with its two possible endings. The test calls one of them to play the
    // server's answer or its silence.
    BencodedDict message;
    std::function<void(const BencodedDict*)> reply;
    std::function<void()> timeout;
};

class EventsUploadTest : public EventsCacheTest {
protected:
    void SetUp() override {
        EventsCacheTest::SetUp();
        Restart();
        // The sender is set on this handler, so a test that calls Restart would have to set it
        // again. The message is copied because it is passed by reference and looked at after the
        // call.
        handler_->SetEventsSender([this](const BencodedDict& message,
                                         std::function<void(const BencodedDict*)> reply,
                                         std::function<void()> timeout) {
            SentMessage sent;
            sent.message.CopyFrom(message);
            sent.reply = std::move(reply);
            sent.timeout = std::move(timeout);
            sent_.push_back(std::move(sent));
        });
    }
    // The ids of the last message, in order.
    std::vector<int64_t> Ids() const {
        // Needs at least one message sent. A message without an "events" list gives no ids.
        std::vector<int64_t> ids;
        const BencodedList* events = sent_.back().message.GetList("events");
        for (size_t i = 0; events != nullptr && i < events->GetCount(); ++i)
            ids.push_back(events->GetAt(i)->AsDict()->GetInt64("id", -1));
        return ids;
    }
    void Answer(const std::string& json) {
        BencJson parsed(json.data(), json.size());
        // Moved out of the vector first, because a send made from inside the reply would grow
        // sent_ and could move its elements. The emptied message stays in place and still counts
        // in sent_.size(), so each message can be answered once.
        SentMessage sent = std::move(sent_.back());
        sent.reply(parsed.GetResultDict());
    }
    std::vector<SentMessage> sent_;
};

TEST_F(EventsUploadTest, BatchesFollowThePriorityAndOnlyConfirmedOnesLeave) {
    for (int i = 0; i < 40; ++i) Report(2, kNow);  // ids 0..39
    for (int i = 0; i < 50; ++i) Report(3, kNow);  // ids 40..89
    // Priority 2 at first: the message only asks for the priority.
    handler_->SendEvents();
    ASSERT_EQ(1u, sent_.size());
    EXPECT_EQ("events", sent_[0].message.GetText("m"));
    EXPECT_EQ(2, sent_[0].message.GetInt64("priority", -1));
    EXPECT_TRUE(Ids().empty());
    Answer(R"({"priority":0})");

    struct Step {
        std::vector<int64_t> first_last;  // first id, last id, count
        size_t count;
    };
    // The level 2 records go first: 30 of them fill the first message alone. The second takes the
    // remaining ten, 30 to 39, and 30 of level 3, 40 to 69, which stand in front; so it starts
    // with 40 and ends with 39. The third has the last 20.
    const Step steps[] = {{{0, 29}, 30}, {{40, 39}, 40}, {{70, 89}, 20}};
    for (const Step& step : steps) {
        handler_->SendEvents();
        const std::vector<int64_t> ids = Ids();
        ASSERT_EQ(step.count, ids.size());
        EXPECT_EQ(step.first_last[0], ids.front());
        EXPECT_EQ(step.first_last[1], ids.back());
        EXPECT_EQ(0, sent_.back().message.GetInt64("priority", -1));
        Answer(R"({"priority":0})");
    }
    EXPECT_EQ(0u, handler_->GetCachedEventsCount(false));
    // Nothing cached with priority 0: nothing goes.
    const size_t messages = sent_.size();
    handler_->SendEvents();
    EXPECT_EQ(messages, sent_.size());
}

TEST_F(EventsUploadTest, RejectedUnconfirmedAndDelayedBatchesStay) {
    for (int i = 0; i < 5; ++i) Report(3, kNow);
    handler_->SendEvents();
    // The first exchange carries no records. It moves the priority from its initial 2 to 0, after
    // which the five can go.
    Answer(R"({"priority":0})");
    handler_->SendEvents();
    ASSERT_EQ(5u, Ids().size());
    // A batch in flight: no second one.
    const size_t count = sent_.size();
    handler_->SendEvents();
    EXPECT_EQ(count, sent_.size());
    // A rejected batch is no longer in flight, but its records stay cached and go out again with
    // the next send. A timeout, further down, has the same effect.
    Answer(R"({"rejected":true,"priority":0})");
    EXPECT_EQ(5u, handler_->GetCachedEventsCount(false));
    handler_->SendEvents();
    ASSERT_EQ(5u, Ids().size());
    sent_.back().timeout();
    EXPECT_FALSE(handler_->IsBatchInFlight());
    EXPECT_EQ(5u, handler_->GetCachedEventsCount(false));
    handler_->SendEvents();
    Answer(R"({"priority":1,"delay":300})");
    EXPECT_EQ(0u, handler_->GetCachedEventsCount(false));
    Report(1, kNow);
    const size_t before = sent_.size();
    // The pause of 300 counts from the steady clock at the time of the answer: after 299 seconds
    // the send does nothing, after 301 it goes through.
    steady_ += 299;
    handler_->SendEvents();
    EXPECT_EQ(before, sent_.size());
    steady_ += 2;
    handler_->SendEvents();
    ASSERT_EQ(before + 1, sent_.size());
    EXPECT_EQ(1, sent_.back().message.GetInt64("priority", -1));
    EXPECT_EQ(1u, Ids().size());
}

TEST_F(EventsUploadTest, PriorityOneSendsOnlyErrorsAndWarningsAndTheIntervalFollows) {
    handler_->SendEvents();
    Answer(R"({"priority":1})");
    Report(3, kNow);
    // The waiting record is of level 3, which priority 1 holds back, so the interval is the long
    // one. The level 2 record below brings it down to 10.
    EXPECT_EQ(60, handler_->GetSendInterval());
    EXPECT_EQ(0u, handler_->GetCachedEventsCount(true));
    EXPECT_EQ(1u, handler_->GetCachedEventsCount(false));
    handler_->SendEvents();
    EXPECT_TRUE(Ids().empty());
    Answer(R"({"priority":1})");
    Report(2, kNow + 5);
    EXPECT_EQ(10, handler_->GetSendInterval());
    // With true, the level 3 record of kNow is passed over although it is older. It also took id
    // 0, which is why the batch consists of id 1.
    EXPECT_EQ(kNow + 5, handler_->GetOldestEventTime(true));
    handler_->SendEvents();
    EXPECT_EQ(std::vector<int64_t>{1}, Ids());
}

TEST_F(EventsUploadTest, APauseBeyondTheClocksEndHoldsTheUpload) {
    handler_->SendEvents();
    Answer(R"({"priority":0})");
    Report(3, kNow);
    handler_->SendEvents();
    ASSERT_EQ(1u, Ids().size());
    // The largest pause a server can write: nothing goes while the clock
    // runs on (it must not wrap round into the past).
    Answer(R"({"priority":0,"delay":9223372036854775807})");
    Report(3, kNow);
    const size_t held = sent_.size();
    steady_ += 1000000;
    handler_->SendEvents();
    EXPECT_EQ(held, sent_.size());
    // The one left is the second record; the first was confirmed by the answer that set the pause.
    EXPECT_EQ(1u, handler_->GetCachedEventsCount(false));
}

TEST_F(EventsUploadTest, APauseOfTheSmallestNumberIsNoPause) {
    handler_->SendEvents();
    // The smallest 64-bit number has no positive counterpart, so it cannot simply be negated. It
    // must count as no delay, and the next send goes out at once.
    Answer(R"({"priority":0,"delay":-9223372036854775808})");
    Report(3, kNow);
    handler_->SendEvents();
    EXPECT_EQ(1u, Ids().size());
}

}  // namespace
