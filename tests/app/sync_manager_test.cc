/*
 * Drives the process-wide sync core through its public calls and checks what can be observed from
 * outside: captured log text, listener callbacks, saved files and the state of the run context.
 * Most tests create a core without starting it and call it straight from the test thread; the
 * lifecycle test starts the core thread and waits on promises set from there. The core, its
 * listener list, the debug options and the settings state are shared by the whole process, so a
 * core must be destroyed before the next is created, and probes must outlive their registration.
 * Fakes with settable fields stand in for folders, scan controllers, hashes and ciphers.
 */
#include "sync/app/sync_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "sync/core/core_message_thread.h"
#include "sync/core/desktop/stat.h"
#include "sync/core/run_context.h"
#include "sync/crypto/aes.h"
#include "sync/discovery/lan_discovery.h"
#include "sync/discovery/tracker_controller.h"
#include "sync/fs/null_sync_files_controller.h"
#include "sync/gui/program_ui.h"
#include "sync/logging/pnlog.h"
#include "sync/net/connection_pool.h"
#include "sync/net/network_state.h"
#include "sync/net/sync_discovery.h"
#include "sync/settings/settings_core_link.h"
#include "sync/settings/settings_file.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/base_transfer.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/net/network_lock.h"
#include "sync/util/net/sock_addr.h"
#include "sync/util/platform/platform_services.h"
#include "sync/util/util_helpers.h"
#include "tests/mocks/fake_folder.h"
#include "tests/support/temp_folder.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A file that cannot be opened gives an empty string instead of an error, so a missing file shows
// up as a failed text comparison.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes log searches independent of letter case, which matters for hex digits. Text searched for
// in the result must itself be in capitals.
std::string Upper(std::string text) {
    // The lambda takes unsigned char because toupper is undefined for negative values, which a
    // plain char above 127 can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Records the order of shutdown events.
struct ShutdownProbe : SyncCoreListener {
    void OnShuttingDown() override { events->push_back("shutting down"); }
    // Borrowed and without a default: it must be set before the probe is registered, since
    // OnShuttingDown follows it unchecked. The vector has to live until the core is destroyed.
    std::vector<std::string>* events;
};

// Gives each test the same process-wide starting state and takes the core down afterwards, even
// when an ASSERT has left the test body early.
class SyncManagerTest : public testing::Test {
protected:
    void SetUp() override {
        DebugOptions::Create();
        // Several tests look for log lines on stderr, so logging has to be on before a core is
        // created.
        DebugOptions::Get()->SetDebugLogging(true);
        // As after the program's start: the core may save the settings.
        ResetSettingsFileState();
        // Comes after the reset, so that the loaded mark is what the test starts with.
        MarkSettingsLoaded();
    }
    void TearDown() override {
        // Tests that have already destroyed their core reach this too; without an instance the
        // call leaves things as they are.
        SyncManager::Destroy();
        ResetSettingsFileState();
        DebugOptions::Get()->SetDebugLogging(false);
    }
};

// Runs the self-test without creating a core. The digests are searched for in the capitalised log,
// while the cipher text comes back through the output argument and is compared exactly, so its hex
// digits must be in capitals already.
TEST_F(SyncManagerTest, SelfTestLogsKnownDigestsAndCipherText) {
    CaptureStderr();
    std::string aes_text;
    EXPECT_TRUE(SyncManager::SelfTest(SyncManager::DefaultCrypto(), &aes_text));
    std::string log = Upper(GetCapturedStderr());
    EXPECT_NE(log.find("TEST SHA1: "), std::string::npos) << log;
    EXPECT_NE(log.find("AE5BD8EFEA5322C4D9986D06680A781392F9A642"), std::string::npos) << log;
    EXPECT_NE(log.find("630DCD2966C4336691125448BBB25B4FF412A49C732DB2C8ABC1B8581BD710DD"),
              std::string::npos)
        << log;
    EXPECT_EQ(aes_text, "0A940BB5416EF045F1C39458C653EA5A07FEEF74E1D5036E900EEE118E949293");
}

// The start-up figures describe a start the user watched: a run started
// minimized gives none, one started with its window gives them once.
TEST_F(SyncManagerTest, AMinimizedStartGivesNoStartUpFigures) {
    for (const bool minimized : {true, false}) {
        SCOPED_TRACE(minimized ? "minimized" : "with its window");
        auto ui = std::make_shared<ProgramUi>();
        ui->start_minimized = minimized;
        // The user interface has to be in the options passed to Create, because the core is told
        // there whether the program started minimized.
        SyncManager::CoreOptions options;
        options.ui = ui;
        // The reference points into the core's run context, so it is used only up to the Destroy
        // at the end of the round.
        Stat& stat = *SyncManager::Create(std::move(options))->GetRunContext()->stat;
        // The times rise from step to step: 10 and 11 for loading, 12 for the window, then 13 and
        // 14 for page points 0 and 1.
        stat.SetLoadStart(10);
        stat.SetLoadEnd(11);
        stat.SetWindowShown(12);
        for (const int32_t point : {0, 1}) stat.SetPagePoint(point, 13 + point);
        stat.SetUserAgent("agent");
        // Both rounds supply identical figures, so the minimized flag alone decides: true expects
        // sent to be false, false expects it to be true.
        EXPECT_EQ(stat.GetPerformance().sent, !minimized);
        // A second Create while a core exists stops the program, so the round has to end without
        // one.
        SyncManager::Destroy();
    }
}

// Follows one core through its whole life: create, start, work on the core thread, quit and
// destroy. The steps build on each other, and the log is captured from before Start until after
// Destroy because both ends of it are checked.
TEST_F(SyncManagerTest, CreateStartTickAndDestroyInOrder) {
    EXPECT_FALSE(SyncManager::ProgramCoreExists());
    SyncManager* manager = SyncManager::Create();
    ASSERT_NE(manager, nullptr);
    // Create by itself does not load the state; that happens on the core thread after Start.
    EXPECT_FALSE(SyncManager::IsStateLoaded());

    // Both the listener and the fake transfer write to this one list, which makes their relative
    // order visible at the end.
    std::vector<std::string> events;
    ShutdownProbe probe;
    probe.events = &events;
    ASSERT_TRUE(SyncManager::AddListener(CoreListenerEntry(&probe, "probe")));
    // The raw pointer is kept just to set the fields; the manager takes ownership at
    // RegisterTransfer.
    auto* stuck = new FakeFolder;
    stuck->name = "transfer";
    stuck->journal = &events;
    // Makes the transfer refuse to unload, so that shutdown has to run into its limit.
    stuck->can_unload = false;
    manager->RegisterTransfer(std::unique_ptr<BaseTransfer>(stuck));
    manager->SetShutdownLimits(1, std::chrono::milliseconds(5000));

    // Must precede Start, which runs the self-test whose digest lines are looked for at the end.
    CaptureStderr();
    ASSERT_TRUE(manager->Start(nullptr));
    EXPECT_TRUE(IsMessageThreadRunning());
    // The core thread loads the state before its first pass.
    std::promise<bool> loaded;
    // The lambda refers to locals of the test; waiting on the future below keeps them alive until
    // it has run.
    ASSERT_TRUE(PostToMessageThread([&] { loaded.set_value(SyncManager::IsStateLoaded()); }));
    EXPECT_TRUE(loaded.get_future().get());

    // On the core thread itself a callback runs at once.
    std::promise<bool> inline_run;
    // If the inner call were queued instead of run at once, ran would still be false when the
    // promise is set.
    ASSERT_TRUE(PostToMessageThread([&] {
        bool ran = false;
        RunInMessageThread([&] { ran = true; });
        inline_run.set_value(ran && IsMessageThread());
    }));
    EXPECT_TRUE(inline_run.get_future().get());

    // A callback posted from another thread runs later, on the core thread.
    std::promise<pthread_t> ran_on;
    RunInMessageThread([&] { ran_on.set_value(pthread_self()); });
    // Waiting for the future proves that the callback ran, and the differing thread ids prove that
    // it did not run on the caller's thread.
    EXPECT_FALSE(pthread_equal(ran_on.get_future().get(), pthread_self()));
    EXPECT_GE(manager->GetCompletionQueueId(), 0);

    // A setting changed under the network lock reaches the listeners through
    // the core thread instead of taking the core lock inside the network lock.
    struct SettingProbe : SyncCoreListener {
        void OnSettingValueChanged(const std::string& key) override {
            // The key filter matters: a promise can be set once, and a second set_value, for
            // instance after another setting changed, would throw.
            if (key == "test_key") seen.set_value(IsMessageThread() && IsCoreLockHeld());
        }
        std::promise<bool> seen;
    } setting_probe;
    ASSERT_TRUE(SyncManager::AddListener(CoreListenerEntry(&setting_probe, "setting")));
    {
        // The inner scope releases the network lock before the test waits for the core thread, so
        // the wait cannot block on a lock held here.
        NetworkLockHolder network;
        GetSettingsCoreLink().NotifySettingChanged("test_key");
    }
    EXPECT_TRUE(setting_probe.seen.get_future().get());
    // The probe is a local whose promise is used up, so it leaves the list before another
    // notification can reach it.
    SyncManager::RemoveListener(&setting_probe);

    // Peer packets go to the core thread; other datagrams are only counted.
    const std::string ping = std::string("VANSN") + '\0' + "d1:m4:pinge";
    // These 14 bytes lack the prefix of the packet above, which is five letters and a zero byte
    // followed by a bencoded dictionary.
    const std::string other = "GET / HTTP/1.1";
    // Taken as a baseline so that the check does not depend on what was counted before.
    uint64_t direct = manager->GetRunContext()->stat->GetDirectBytes();
    EXPECT_TRUE(manager->OnDatagramReceived(SockAddr(), SockAddr(),
                                            reinterpret_cast<const uint8_t*>(ping.data()),
                                            static_cast<int>(ping.size())));
    EXPECT_FALSE(manager->OnDatagramReceived(SockAddr(), SockAddr(),
                                             reinterpret_cast<const uint8_t*>(other.data()),
                                             static_cast<int>(other.size())));
    // Both datagrams were passed in, yet the count grows by 14 and not by 14 + 17 = 31: the
    // accepted peer packet is left out of this counter.
    EXPECT_EQ(manager->GetRunContext()->stat->GetDirectBytes(), direct + other.size());

    // Quit hands its code and reason to the core's platform services through
    // the core thread.
    struct EndingPlatform : NullPlatformServices {
        void TerminateApplication(int32_t code, const std::string& reason) override {
            ended.set_value({code, reason});
        }
        std::promise<std::pair<int32_t, std::string>> ended;
    };
    auto platform = std::make_shared<EndingPlatform>();
    // Has to be in place before Quit, so that the request to terminate ends in the promise.
    manager->GetRunContext()->platform = platform;
    SyncManager::Quit(0, "user quit");
    // Blocks until the core thread has delivered the call; the values are read only after that.
    auto quit = platform->ended.get_future().get();
    EXPECT_EQ(quit.first, 0);
    EXPECT_EQ(quit.second, "user quit");

    // Stops the core thread as well, so the events and the log can be read afterwards without a
    // race.
    SyncManager::Destroy();
    std::string log = Upper(GetCapturedStderr());
    EXPECT_FALSE(SyncManager::ProgramCoreExists());
    EXPECT_FALSE(IsMessageThreadRunning());
    EXPECT_NE(log.find("TEST SHA1: AE5BD8EF"), std::string::npos) << log;
    EXPECT_NE(log.find("TEST SHA2: 630DCD29"), std::string::npos) << log;
    // The transfer that never unloads is forced out after the limit.
    EXPECT_NE(log.find("DID NOT UNLOAD"), std::string::npos) << log;
    EXPECT_NE(log.find("SHUTDOWN. SAVING CONFIG SYNC.DAT"), std::string::npos) << log;
    // Listeners hear of the shutdown while the transfers still exist; the transfer that would not
    // unload is destroyed after that.
    EXPECT_EQ(events, (std::vector<std::string>{"shutting down", "destroyed transfer"}));
    EXPECT_FALSE(PostToMessageThread([] {}));  // after stop: refused and freed
}

// Ids count up from 1, and an update can raise the counter but not lower it: after 10 the next id
// is 11, and the later update to 3 is ignored, so 12 follows.
TEST_F(SyncManagerTest, EventIdsAndUpdates) {
    SyncManager* manager = SyncManager::Create();
    // Called directly because this core is never started, so no core thread does the loading.
    manager->LoadState();
    EXPECT_EQ(manager->GenerateEventId(), 1);
    manager->UpdateEventId(10);
    EXPECT_EQ(manager->GenerateEventId(), 11);
    manager->UpdateEventId(3);
    EXPECT_EQ(manager->GenerateEventId(), 12);
}

// The network services belong to the core that made them: what one core
// learnt of the network, the trackers and its shares is gone with it, and the
// next core starts from the defaults.
TEST_F(SyncManagerTest, NetworkServicesAreTheCoresOwn) {
    // Holding the context keeps it alive past Destroy, which lets the test see that its services
    // were taken out.
    std::shared_ptr<RunContext> first = SyncManager::Create()->GetRunContext();
    ASSERT_TRUE(first->connection_pool && first->discovery && first->lan_discovery &&
                first->tracker && first->network_state);
    // Moves the type away from the default, so that the second core's WIRED_NETWORK can only come
    // from a fresh object.
    first->network_state->SetType(NetworkState::NO_NETWORK);
    // Weak pointers do not prolong the services' lives, so they reveal any owner that still holds
    // one after Destroy.
    std::weak_ptr<NetworkState> first_network = first->network_state;
    std::weak_ptr<Tracker::Controller> first_tracker = first->tracker;
    SyncManager::Destroy();
    EXPECT_EQ(first->network_state, nullptr);
    EXPECT_TRUE(first_network.expired());
    EXPECT_TRUE(first_tracker.expired());

    std::shared_ptr<RunContext> second = SyncManager::Create()->GetRunContext();
    ASSERT_TRUE(second->network_state && second->tracker && second->connection_pool);
    EXPECT_EQ(second->network_state->GetType(), NetworkState::WIRED_NETWORK);
    EXPECT_FALSE(second->tracker->IsInUse());
    EXPECT_TRUE(second->tracker->IsDisconnected());
    EXPECT_FALSE(second->connection_pool->IsEnabled());
}

// The outside port a folder reads in a tracker's answer is the core's, and
// a later answer replaces it.
TEST_F(SyncManagerTest, TheExternalPortATrackerReportsIsKeptByTheCore) {
    SyncManager* manager = SyncManager::Create();
    std::shared_ptr<RunContext> context = manager->GetRunContext();
    ASSERT_TRUE(context->tracker);
    // Zero stands for no port reported yet.
    EXPECT_EQ(manager->GetExternalPort(), 0);
    context->tracker->RecordExternalPort(40001);
    EXPECT_EQ(manager->GetExternalPort(), 40001);
    // 0xFE01 is 65025, above 32767, so a signed 16-bit store would turn it negative; its two bytes
    // differ, so swapped byte order would show too.
    context->tracker->RecordExternalPort(0xFE01);
    EXPECT_EQ(manager->GetExternalPort(), 0xFE01);
}

// Listeners may be registered before any core exists. Destroy without a core must keep that list
// as it is, and the probe is removed by hand because it lives on the stack.
TEST_F(SyncManagerTest, DestroyWithoutInstanceChangesNothing) {
    std::vector<std::string> events;
    ShutdownProbe probe;
    probe.events = &events;
    ASSERT_TRUE(SyncManager::AddListener(CoreListenerEntry(&probe, "probe")));
    SyncManager::Destroy();
    EXPECT_TRUE(GetCoreListenerList().Contains(&probe));
    EXPECT_TRUE(SyncManager::RemoveListener(&probe));
}

// The switch the API and the web UI's settings reach: it saves "debug.txt"
// and tells the core listeners when the flag they show changes.
TEST_F(SyncManagerTest, DebugLoggingSwitchIsSavedAndAnnouncedOnce) {
    TempFolder storage;
    SetStoragePath(storage.path());
    struct StoragePathReset {
        // Runs on early returns from ASSERT too. Declared after the temporary folder, it is
        // destroyed first, so the storage path is changed back before the folder object goes.
        ~StoragePathReset() { SetStoragePath(""); }
    } storage_reset;
    SyncManager* manager = SyncManager::Create();
    struct Probe : SyncCoreListener {
        void OnDebugLoggingChanged(bool enabled) override { seen.push_back(enabled); }
        std::vector<bool> seen;
    } probe;
    SyncManager::AddListener(CoreListenerEntry(&probe, "debug"));
    ASSERT_TRUE(manager->IsDebugLoggingEnabled());  // the fixture turned it on
    manager->SetDebugLogging(true);                 // unchanged: nothing is written or told
    // The missing file is the proof that setting the same value wrote nothing.
    EXPECT_FALSE(std::filesystem::exists(storage.Path("debug.txt")));
    manager->SetDebugLogging(false);
    // The first line is the log mask in hex. Switching off does not clear it entirely: the top bit
    // stays set.
    EXPECT_EQ(ReadText(storage.Path("debug.txt")), "80000000\n0\n");
    // A repeated switch-off must not be announced; the list compared at the end holds a single
    // false.
    manager->SetDebugLogging(false);
    EXPECT_FALSE(manager->IsDebugLoggingEnabled());
    manager->SetDebugLogging(true);
    EXPECT_EQ(ReadText(storage.Path("debug.txt")), "FFFFFFFF\n0\n");
    // A mask of all ones lets every category and detail level through, including combined flags.
    EXPECT_TRUE(IsDebugLogEnabled(LOG_NORMAL | LOG_PORTMAP));
    EXPECT_TRUE(IsDebugLogEnabled(LOG_FS | LOG_DETAIL3));

    // The first start's mask, as loaded, counts as debug logging already but
    // leaves the detail and port-mapping lines out: switching on brings
    // them, with no change of the flag to announce.
    DebugOptions::Get()->SetLogMask(0xBFFFFFFF);
    ASSERT_TRUE(manager->IsDebugLoggingEnabled());
    // 0xBFFFFFFF lacks the bit 0x40000000, which is enough to hide port-mapping lines although the
    // flag already reads as enabled.
    ASSERT_FALSE(IsDebugLogEnabled(LOG_PORTMAP));
    manager->SetDebugLogging(true);
    // Shows that the switch compares more than the flag: true was already reported, but the mask
    // still had to be completed.
    EXPECT_EQ(DebugOptions::Get()->GetLogMask(), 0xFFFFFFFFu);
    EXPECT_EQ(ReadText(storage.Path("debug.txt")), "FFFFFFFF\n0\n");
    // Five calls were made with true, false, false, true, true, and just the two that changed the
    // flag were announced.
    EXPECT_EQ(probe.seen, (std::vector<bool>{false, true}));
    SyncManager::RemoveListener(&probe);
    SyncManager::Destroy();
}

TEST_F(SyncManagerTest, TickReachesTheCoreListeners) {
    SyncManager* manager = SyncManager::Create();
    struct TickProbe : SyncCoreListener {
        void OnSecondsTick(int64_t) override { ++ticks; }
        int ticks = 0;
    } probe;
    SyncManager::AddListener(CoreListenerEntry(&probe, "ticks"));
    // The core is not started, so the tick is called from the test thread; the listeners have been
    // told by the time it returns, and the count can be read without waiting.
    manager->SecondsTick();
    EXPECT_EQ(probe.ticks, 1);
    SyncManager::Destroy();
}

// A digest that is not there, and a cipher that gets one byte wrong.
struct MissingHash : BaseHash {
    BaseHash& Update(const void*, uint64_t) override { return *this; }
    ByteVector Final() override { return ByteVector(); }
    // Claims a full 32-byte digest while Final gives an empty one, so the size alone does not show
    // that the hash is missing.
    int32_t GetDigestSize() const override { return 32; }
    bool IsAvailable() override { return false; }
};
// Passes everything to a real cipher and spoils just the encrypted output, so the failure can be
// found by comparing the result, not by a return value.
struct WrongAes : BaseAes {
    bool SetKey(const uint8_t* key) override { return real->SetKey(key); }
    bool EncryptBlock(const uint8_t* in, size_t length, uint8_t* out, size_t* out_length) override {
        bool ok = real->EncryptBlock(in, length, out, out_length);
        // Flips the lowest bit of the sixth byte, for example 0x5A becomes 0x5B. The output buffer
        // must therefore hold at least six bytes.
        out[5] ^= 1;
        return ok;
    }
    bool DecryptBlock(const uint8_t* in, size_t length, uint8_t* out, size_t* out_length) override {
        return real->DecryptBlock(in, length, out, out_length);
    }
    std::unique_ptr<BaseAes> real = CreateAes();
};

// A failed self-test must make Start return false before the core thread or the worker pool
// exists. Each case swaps one factory in a copy of the default set, so the other algorithms still
// pass.
TEST_F(SyncManagerTest, BrokenCryptographyKeepsTheCoreFromStarting) {
    struct Case {
        const char* name;
        SyncManager::SelfTestCrypto crypto;
        const char* logged;
    };
    SyncManager::SelfTestCrypto no_sha2 = SyncManager::DefaultCrypto();
    no_sha2.sha2 = [] { return std::unique_ptr<BaseHash>(new MissingHash); };
    SyncManager::SelfTestCrypto wrong_aes = SyncManager::DefaultCrypto();
    wrong_aes.aes = [] { return std::unique_ptr<BaseAes>(new WrongAes); };
    SyncManager::SelfTestCrypto wrong_sha1 = SyncManager::DefaultCrypto();
    // A working hash of the wrong kind: it yields 32 bytes where SHA-1 has 20, so the digest
    // itself must be compared.
    wrong_sha1.sha1 = SyncManager::DefaultCrypto().sha2;
    for (const Case& c :
         {Case{"sha2", no_sha2, "SHA2 test failed"}, Case{"aes", wrong_aes, "AES test failed"},
          Case{"sha1", wrong_sha1, "SHA1 test failed"}}) {
        SCOPED_TRACE(c.name);
        SyncManager* manager = SyncManager::Create();
        // Must come before Start, which runs the self-test with these factories.
        manager->SetSelfTestCrypto(c.crypto);
        CaptureStderr();
        EXPECT_FALSE(manager->Start(nullptr));
        std::string log = GetCapturedStderr();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_FALSE(IsMessageThreadRunning());
        EXPECT_EQ(manager->GetWorkerPool(), nullptr);  // no services made
        SyncManager::Destroy();
    }
}

// A controller whose scan state the test sets.
struct FakeController : NullSyncFilesController {
    bool IsRescanEnabled() const override { return rescan; }
    int32_t GetFolderError(bool) const override { return error; }
    bool IsScanInProgress() const override { return scanning; }
    bool IsTrashScanRunning() const override { return false; }
    int64_t GetNextScanTime() const override { return next; }
    bool IsPeriodicScanEnabled() const override { return periodic; }
    // Counts the call without setting scanning, so starting one folder does not alter what the
    // scheduler sees of it during the same pass.
    void StartPeriodicScan() override { ++started; }
    bool rescan = true;
    int32_t error = 0;
    bool scanning = false;
    // An absolute time on the cached steady clock, in seconds, and not an offset.
    int64_t next = 0;
    bool periodic = false;
    int started = 0;
};

// Filled by position in the case table, so the order of the fields matters: {5, false, 0, true}
// sets priority, and one more value sets periodic.
struct FolderSetup {
    int64_t next_offset;  // from the clock
    bool scanning = false;
    int32_t error = 0;
    bool priority = false;
    bool periodic = false;
};

struct ScanCase {
    const char* name;
    bool parallel;
    bool force_initial;
    std::vector<FolderSetup> folders;
    // Expected number of starts for each folder, in the order of folders; a folder started twice
    // would show as 2.
    std::vector<int> started;
};

// Each case builds a core with fake folders, runs one scheduling pass at a fixed time and compares
// the start counts. With offsets -10, -20 and -5 the next scans are at 699990, 699980 and 699995,
// so in turn mode the second folder starts alone.
TEST_F(SyncManagerTest, ScansStartByTheIndexingRules) {
    const int64_t now = 700000;
    // A scan due exactly now is treated differently by mode: offset 0 stays idle when folders take
    // turns but starts in parallel mode. Initial indexing overrides the clock: a priority folder
    // at +5 beats one 30 seconds overdue, and forcing starts both periodic folders at +5 and not
    // the overdue one.
    const std::vector<ScanCase> cases = {
        {"turn: the earliest due folder only", false, false, {{-10}, {-20}, {-5}}, {0, 1, 0}},
        {"turn: a running scan holds the others", false, false, {{-10, true}, {-20}}, {0, 0}},
        {"turn: nothing due", false, false, {{5}, {0}}, {0, 0}},
        {"turn: folders with errors are skipped", false, false, {{-30, false, 7}, {-20}}, {0, 1}},
        {"turn: initial indexing goes first", false, false, {{-30}, {5, false, 0, true}}, {0, 1}},
        {"turn: forced initial indexing",
         false,
         true,
         {{5, false, 0, false, true}, {-30}, {5, false, 0, false, true}},
         {1, 0, 1}},
        {"parallel: every idle due folder",
         true,
         false,
         {{-10}, {0}, {5}, {-10, true}, {-10, false, 3}},
         {1, 1, 0, 0, 0}},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        SyncManager* manager = SyncManager::Create();
        manager->GetRunContext()->settings->Set<bool>(TS_parallel_indexing, c.parallel);
        manager->GetRunContext()->settings->Set<bool>(TS_force_start_initial_indexing,
                                                      c.force_initial);
        std::vector<std::shared_ptr<FakeController>> controllers;
        for (const FolderSetup& setup : c.folders) {
            // Shared between the folder and the test, which needs it after scheduling to read the
            // start count.
            auto controller = std::make_shared<FakeController>();
            controller->next = now + setup.next_offset;
            controller->scanning = setup.scanning;
            controller->error = setup.error;
            controller->periodic = setup.periodic;
            auto* folder = new FakeFolder;
            folder->first_indexing = setup.priority;
            folder->SetFilesController(controller);
            manager->RegisterTransfer(std::unique_ptr<BaseTransfer>(folder));
            controllers.push_back(controller);
        }
        // Pins the cached clock so that the offsets are exact; real time passing between the steps
        // cannot make another folder due.
        SetCachedSteadySeconds(now);
        manager->ScheduleScans();
        std::vector<int> started;
        for (const auto& controller : controllers) started.push_back(controller->started);
        EXPECT_EQ(started, c.started);
        controllers.clear();  // the folders hold the last references
        SyncManager::Destroy();
    }
    // The pinned time is process-wide and would otherwise stay in force for later tests.
    RefreshCachedClocks();
}

// Uses no fixture, so the process running the check has no core of its own. The threadsafe style
// runs the test binary afresh for the statement, and the message is matched against the child's
// stderr.
TEST(SyncManagerDeathTest, SecondCreateStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SyncManager::Create();
            SyncManager::Create();
        },
        "assert failed");
}

}  // namespace
