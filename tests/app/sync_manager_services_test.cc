/*
 * Starts a real core through SyncManager on a temporary storage folder and checks the services
 * that live and die with it: event history, settings error, resource monitor, script launcher and
 * history handlers. The fixture resets the process-wide settings and sets the storage path before
 * a test creates the manager, and destroys the manager before that path is cleared. Tests reach
 * core state by posting a call to the message thread and blocking for its answer. Effects that
 * arrive later are polled for through the same route, up to a deadline.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/app/sync_manager.h"
#include "sync/app/system_resources.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/core_state.h"
#include "sync/core/sync_event.h"
#include "sync/core/sync_log_controller.h"
#include "sync/fs/null_sync_files_controller.h"
#include "sync/fs/script_launcher.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/settings_file.h"
#include "sync/settings/sync_error.h"
#include "sync/transfer/base_transfer.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/file_guard.h"
#include "sync/util/files/storage_paths.h"
#include "tests/mocks/fake_folder.h"
#include "tests/settings/settings_file_fixture.h"

namespace {

using settings_test::ResetAllSettings;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Runs the call on the core message thread and waits for its answer.
template <class T>
T OnCoreThread(std::function<T()> call) {
    std::promise<T> answer;
    // The lambda can capture the locals by reference because the wait below keeps this frame alive
    // until the call has answered.
    EXPECT_TRUE(PostToMessageThread([&] { answer.set_value(call()); }));
    return answer.get_future().get();
}

// Asks the core thread until the condition holds or ten seconds passed.
bool EventuallyOnCoreThread(std::function<bool()> condition) {
    // The steady clock keeps the deadline independent of changes to the wall clock. It is compared
    // between polls, so a call that blocks on the core thread can run past it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        if (OnCoreThread<bool>(condition)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Returns a raw pointer that the caller must give an owner. The tests wrap it in a unique_ptr for
// RegisterTransfer and go on using the raw pointer while the manager keeps the folder.
FakeFolder* NamedFolder(uint64_t id, std::string name, bool service = false) {
    auto* folder = new FakeFolder;
    folder->name = std::move(name);
    folder->service = service;
    folder->SetTransferId(id);
    return folder;
}

// A files controller with a fixed root that counts how often the root is read. The counter is
// mutable because GetRootPath is const, and atomic so that the test can read it whatever thread
// asked for the root.
struct RootedController : NullSyncFilesController {
    explicit RootedController(std::string root) : root_(std::move(root)) {}
    std::string GetRootPath() const override {
        ++root_reads;
        return root_;
    }
    mutable std::atomic<int> root_reads{0};

private:
    std::string root_;
};

// A missing dictionary and a missing text both give an empty string, so a comparison fails with a
// readable message and no std::string is built from null.
std::string TextOf(const BencodedDict* dict, const char* key) {
    const char* text = dict ? dict->GetString(key) : nullptr;
    return text ? text : "";
}

std::vector<std::string> HistoryTexts(SyncLogController* history) {
    std::vector<std::string> texts;
    history->ForEachEventOldestFirst([&](const SyncEvent& event) {
        texts.push_back(event.msg);
        return true;
    });
    return texts;
}

class SyncManagerServicesTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        DebugOptions::Create();
        ResetAllSettings();
        ResetSettingsFileState();
        ASSERT_TRUE(SetStoragePath(folder_.path()));
        // As after the program's start: the core may save the settings.
        MarkSettingsLoaded();
        CaptureStderr();  // the started core logs a great deal
    }
    // The manager goes first because its stop still writes files to the storage path and still
    // logs to the captured stderr. Some tests have destroyed it already, so Destroy has to accept
    // being called with no manager left.
    void TearDown() override {
        SyncManager::Destroy();
        GetCapturedStderr();
        ResetAllSettings();
        ResetSettingsFileState();
        SetStoragePath("");
    }

    // The loaded check is posted after Start, so it also proves that the message thread answers.
    // SyncManager keeps ownership of the returned pointer, which is dead after Destroy.
    SyncManager* StartManager() {
        SyncManager* manager = SyncManager::Create();
        manager->SetShutdownLimits(1, std::chrono::milliseconds(5000));
        EXPECT_TRUE(manager->Start(nullptr));
        EXPECT_TRUE(OnCoreThread<bool>([] { return SyncManager::IsStateLoaded(); }));
        return manager;
    }
    std::string StoragePath(const char* name) const { return folder_.path() + "/" + name; }

    // As a member it outlives TearDown, so the path is still valid while the manager stops.
    TempFolder folder_;
};

// Three notifications must leave two texts: the error of the service folder is not recorded, while
// the same error of the ordinary folder is.
TEST_F(SyncManagerServicesTest, FolderEventsReachTheHistoryWhichIsSavedAtStopAndReadBack) {
    SyncManager* manager = StartManager();
    ASSERT_NE(manager->GetEventLog(), nullptr);
    EXPECT_TRUE(manager->GetEventLog()->IsStarted());
    auto* photos = NamedFolder(7, "Photos");
    auto* device = NamedFolder(8, "device", true);
    manager->RegisterTransfer(std::unique_ptr<BaseTransfer>(photos));
    manager->RegisterTransfer(std::unique_ptr<BaseTransfer>(device));

    // All three go out on the core thread within one posted call, and the test continues only
    // after that call has returned.
    OnCoreThread<bool>([&] {
        CoreListenerList& listeners = GetCoreListenerList();
        listeners.Notify(&SyncCoreListener::OnFolderError, static_cast<BaseTransfer*>(photos),
                         static_cast<int32_t>(SE_FS_NO_FOLDER));
        listeners.Notify(&SyncCoreListener::OnFolderError, static_cast<BaseTransfer*>(device),
                         static_cast<int32_t>(SE_FS_NO_FOLDER));
        listeners.Notify(&SyncCoreListener::OnLowDiskSpace, static_cast<BaseTransfer*>(photos),
                         uint64_t{10}, uint64_t{5});
        return true;
    });
    const std::vector<std::string> expected = {
        "Can't find 'Photos': no such folder in specified location",
        "You are running low on disk space, so some files in 'Photos' might not sync."};
    EXPECT_EQ(HistoryTexts(manager->GetEventLog()), expected);
    SyncManager::Destroy();

    // Written at stop as a guarded file, with the folder the event concerns.
    BencEntity stored;
    ASSERT_EQ(LoadBencodedFile(StoragePath("history.dat").c_str(), &stored), GUARDED_LOAD_OK);
    ASSERT_TRUE(stored.IsDict());
    const BencodedList* events = stored.AsDict()->GetList("events");
    ASSERT_NE(events, nullptr);
    ASSERT_EQ(events->GetCount(), 2u);
    const BencodedDict* first = events->GetDictAt(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(TextOf(first, "msg"), expected[0]);
    ASSERT_NE(first->GetDict("folder"), nullptr);
    // The id given to NamedFolder as the number 7 is stored as text.
    EXPECT_EQ(TextOf(first->GetDict("folder"), "id"), "7");

    // The next run starts with the saved history.
    manager = StartManager();
    EXPECT_EQ(HistoryTexts(manager->GetEventLog()), expected);
}

TEST_F(SyncManagerServicesTest, DamagedSettingsFileRaisesTheCoreErrorAndAGoodSaveClearsIt) {
    SyncManager* manager = StartManager();
    // Reads the core state, so it is passed to OnCoreThread and not called directly. The check
    // below it shows the error is absent at first, which ties its later appearance to the damaged
    // file.
    auto settings_error = [manager] {
        return manager->GetCoreState().GetError(SE_SETTINGS_NO_ACCESS) != nullptr;
    };
    ASSERT_FALSE(OnCoreThread<bool>(settings_error));

    {
        std::ofstream damaged(StoragePath("settings.dat"), std::ios::binary | std::ios::trunc);
        // The text opens a dictionary, gives the eight-byte key "settings" the integer 1, and
        // lacks the final "e" that would close it.
        damaged << "d8:settingsi1e";  // cut short, no guard
    }
    LoadSettings();
    EXPECT_TRUE(EventuallyOnCoreThread(settings_error));

    // The mark has to come before the save, as in SetUp, because it is what allows the settings to
    // be written.
    MarkSettingsLoaded();
    SaveSettings();
    EXPECT_TRUE(EventuallyOnCoreThread([&] { return !settings_error(); }));
}

TEST_F(SyncManagerServicesTest, ResourceMonitorRunsWithTheCoreAndGoesBeforeItsDiskPools) {
    SyncManager* manager = SyncManager::Create();
    // Before Start there is no monitor, and the tick does without it.
    EXPECT_EQ(manager->GetSystemResources(), nullptr);
    manager->SecondsTick();
    SyncManager::Destroy();

    manager = StartManager();
    SystemResources* monitor = manager->GetSystemResources();
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(SystemResources::GetCurrent(), monitor);

    // A new folder's root is handed to the monitor to be measured.
    auto controller = std::make_shared<RootedController>(folder_.path());
    auto* folder = NamedFolder(3, "Docs");
    folder->SetFilesController(controller);
    manager->RegisterTransfer(std::unique_ptr<BaseTransfer>(folder));
    // The count goes from 0 to 1, so registering a folder reads its root exactly once.
    EXPECT_EQ(controller->root_reads.load(), 1);

    // The tick measures the drives on the monitor's worker; the result comes
    // back on the core thread and lets every folder look at its space again.
    // The first measurement may land before the folder was registered, so a
    // lookup of an unknown drive asks for the next one.
    EXPECT_TRUE(EventuallyOnCoreThread([&] { return !monitor->GetDrives().empty(); }));
    // The folder may have been checked several times by now, so the test waits for an increase
    // over this value and not for a fixed count.
    const int checks_before = folder->disk_checks.load();
    OnCoreThread<bool>([&] { return monitor->CheckDiskSpace(123456789, 0); });
    EXPECT_TRUE(EventuallyOnCoreThread([&] { return folder->disk_checks.load() > checks_before; }));
    // Without the test's own share the controller is released along with the folder that holds it,
    // not at the end of the test.
    controller.reset();
    SyncManager::Destroy();
    EXPECT_EQ(SystemResources::GetCurrent(), nullptr);
}

TEST_F(SyncManagerServicesTest, TheScriptLauncherIsMadeAtStartAndRunsScripts) {
    EXPECT_EQ(SyncManager::Create()->GetScriptLauncher(), nullptr);
    SyncManager::Destroy();

    SyncManager* manager = StartManager();
    const std::shared_ptr<ScriptLauncher> launcher = manager->GetScriptLauncher();
    ASSERT_NE(launcher, nullptr);
    // Its jobs run on the core's disk pools and end on the core thread.
    auto finished = std::make_shared<std::promise<int32_t>>();
    // The script ends with status 7, a value that neither a plain success nor a default result
    // would give.
    auto job =
        std::make_unique<ExecuteScriptJob>(ScriptInfo("exit 7", "/bin/sh", ""), folder_.path(),
                                           false, "start test", ExecuteScriptJob::Environment{});
    // Connected before the launch so that a quick script cannot finish unheard. The promise is
    // shared with the handler, so it stays alive as long as either side needs it.
    sigslot::scoped_connection connection = job->Finished.connect([finished](int32_t result) {
        EXPECT_TRUE(IsMessageThread());
        finished->set_value(result);
    });
    OnCoreThread<bool>([&] {
        launcher->Launch(std::move(job));
        return true;
    });
    std::future<int32_t> result = finished->get_future();
    // The limit turns a script that never reports into a failed test instead of an endless wait.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.get(), 7);
    SyncManager::Destroy();
}

// History records of the core, as a handler sees them on the core's
// threads.
class LockedHistoryRecorder : public HistoryEventHandler {
public:
    // Type and message are appended under one lock, so equal positions in the two vectors belong
    // to the same event.
    void HandleEvent(const std::shared_ptr<const HistoryEvent>& event, uint64_t) override {
        std::lock_guard<std::mutex> hold(mutex);
        types.push_back(event->type);
        messages.push_back(event->message);
    }
    bool Has(int32_t type) {
        std::lock_guard<std::mutex> hold(mutex);
        return std::find(types.begin(), types.end(), type) != types.end();
    }
    // Public because a test that searches the messages itself has to hold it while the core may
    // still be adding records.
    std::mutex mutex;
    std::vector<int32_t> types;
    std::vector<std::string> messages;
};

TEST_F(SyncManagerServicesTest, HistoryHandlersRegisterBeforeTheStateLoadsAndHearTheCoreErrors) {
    SyncManager* manager = SyncManager::Create();
    manager->SetShutdownLimits(1, std::chrono::milliseconds(5000));
    LockedHistoryRecorder early;
    ASSERT_TRUE(manager->GetHistoryReporter().AddHandler(&early));
    // Removes the handler even when an ASSERT leaves the test early. Being declared after the
    // recorder, it is destroyed first, and the manager still exists because TearDown runs later.
    struct Leave {
        SyncManager* manager;
        HistoryEventHandler* handler;
        ~Leave() { manager->GetHistoryReporter().RemoveHandler(handler); }
    } leave{manager, &early};
    ASSERT_TRUE(manager->Start(nullptr));
    ASSERT_TRUE(OnCoreThread<bool>([] { return SyncManager::IsStateLoaded(); }));
    // The state is loaded: whoever keeps the history has registered.
    LockedHistoryRecorder late;
    EXPECT_FALSE(manager->GetHistoryReporter().AddHandler(&late));
    EXPECT_TRUE(EventuallyOnCoreThread([&] { return early.Has(1); }));  // "Startup"

    // A core error that becomes active is one record; a warning is none.
    OnCoreThread<bool>([&] {
        // The warning goes in ahead of the error. The check that 59 is absent comes after 11 has
        // arrived, so it is not merely made too early.
        manager->GetCoreState().AddError(BaseError::kWarning, SE_NOT_ENOUGH_MEMORY, "", 0, 0);
        manager->GetCoreState().AddError(BaseError::kError, SE_BIND_PORT_BUSY, "Port 1 is taken", 0,
                                         0);
        return true;
    });
    EXPECT_TRUE(EventuallyOnCoreThread([&] { return early.Has(11); }));
    EXPECT_FALSE(early.Has(59));
    {
        std::lock_guard<std::mutex> hold(early.mutex);
        EXPECT_NE(std::find(early.messages.begin(), early.messages.end(), "Port 1 is taken"),
                  early.messages.end());
    }
    // Read without the lock, since this recorder was refused and no core thread knows it.
    EXPECT_TRUE(late.types.empty());
}

}  // namespace
