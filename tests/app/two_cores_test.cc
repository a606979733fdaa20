// Cores beside each other in one process, the way peer tests run them: each
// on its own storage folder, message thread, listener list and services.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sync/app/manager_desktop_tasks.h"
#include "sync/app/sync_manager.h"
#include "sync/core/core_listener_list.h"
#include "sync/core/core_lock.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/core_state.h"
#include "sync/core/run_context.h"
#include "sync/desktop/sync_notification.h"
#include "sync/gui/program_ui.h"
#include "sync/gui/webui/js_api.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/global_settings.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/file_guard.h"
#include "tests/core/core_storage_fixture.h"
#include "tests/support/fault_injection_env.h"
#include "tests/support/save_fault_checks.h"

namespace {

struct TwoCoresShutdownProbe : SyncCoreListener {
    void OnShuttingDown() override { ++shutdowns; }
    int shutdowns = 0;
};

// What a core's own thread sees of it.
struct ThreadView {
    pthread_t thread{};
    bool loaded = false;
    bool own_thread = false;
};

ThreadView AskOnItsThread(SyncManager& core) {
    std::promise<ThreadView> seen;
    EXPECT_TRUE(core.GetMessageThread().Post([&] {
        seen.set_value(
            {pthread_self(), core.HasLoadedState(), core.GetMessageThread().IsCurrentThread()});
    }));
    return seen.get_future().get();
}

// Passes every call on and notes the paths opened.
class OpenedPaths : public ForwardingEnv {
public:
    explicit OpenedPaths(Env& target) : ForwardingEnv(target) {}
    int Open(const char* path, int flags, mode_t permissions = 0) override {
        Note(path);
        return ForwardingEnv::Open(path, flags, permissions);
    }
    int OpenAt(int directory_fd, const char* path, int flags, mode_t permissions = 0) override {
        if (directory_fd == AT_FDCWD) Note(path);
        return ForwardingEnv::OpenAt(directory_fd, path, flags, permissions);
    }
    bool Opened(const std::string& path) {
        std::lock_guard<std::mutex> hold(mutex_);
        return paths_.count(path) != 0;
    }

private:
    void Note(const char* path) {
        std::lock_guard<std::mutex> hold(mutex_);
        paths_.insert(path);
    }

    std::mutex mutex_;
    std::set<std::string> paths_;
};

class TwoCoresTest : public CoreStorageTest {
protected:
    // A storage folder with a state that names the device.
    std::string StorageWithDevice(const std::string& name, const std::string& device) {
        const std::string folder = dir_ + "/" + name;
        EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
        const std::string state = "d6:device" + std::to_string(device.size()) + ":" + device +
                                  "13:next_event_idi7e7:version5:3.1.2e";
        EXPECT_TRUE(WriteGuardedFile((folder + "/sync.dat").c_str(),
                                     reinterpret_cast<const uint8_t*>(state.data()), state.size()));
        return folder;
    }

    std::unique_ptr<SyncManager> StartOtherCore(
        const std::string& folder, Env* env = nullptr,
        std::shared_ptr<GeneralSettings> general_settings = nullptr) {
        SyncManager::CoreOptions options;
        options.storage_path = folder;
        options.env = env;
        options.general_settings = std::move(general_settings);
        auto core = std::make_unique<SyncManager>(options);
        core->SetShutdownLimits(1, std::chrono::milliseconds(2000));
        EXPECT_TRUE(core->Start(nullptr));
        return core;
    }

    // The device name a core started anew on the folder loads.
    std::string DeviceNameAfterRestart(const std::string& folder) {
        testing::internal::CaptureStderr();
        std::unique_ptr<SyncManager> core = StartOtherCore(folder);
        const bool loaded = AskOnItsThread(*core).loaded;
        const std::string name = core->GetDeviceName();
        core.reset();
        testing::internal::GetCapturedStderr();
        return loaded ? name : std::string("(not loaded)");
    }
};

TEST_F(TwoCoresTest, TwoCoresRunSideBySideOnTheirOwnStorageAndStopOneAfterTheOther) {
    const std::string first_folder = StorageWithDevice("first", "alpha");
    const std::string second_folder = StorageWithDevice("second", "beta");
    testing::internal::CaptureStderr();
    std::unique_ptr<SyncManager> first = StartOtherCore(first_folder);
    std::unique_ptr<SyncManager> second = StartOtherCore(second_folder);

    // Each loaded its own state on its own thread; neither is the program's.
    const ThreadView first_view = AskOnItsThread(*first);
    const ThreadView second_view = AskOnItsThread(*second);
    EXPECT_TRUE(first_view.loaded && first_view.own_thread);
    EXPECT_TRUE(second_view.loaded && second_view.own_thread);
    EXPECT_FALSE(pthread_equal(first_view.thread, second_view.thread));
    EXPECT_FALSE(SyncManager::ProgramCoreExists());
    EXPECT_FALSE(IsMessageThreadRunning());
    EXPECT_EQ(first->GetDeviceName(), "alpha");
    EXPECT_EQ(second->GetDeviceName(), "beta");
    EXPECT_EQ(first->GetStorageFolder(), first_folder);
    EXPECT_EQ(second->GetStorageFolder(), second_folder);

    // Their services are their own.
    const std::shared_ptr<RunContext>& a = first->GetRunContext();
    const std::shared_ptr<RunContext>& b = second->GetRunContext();
    EXPECT_NE(a->connection_pool, b->connection_pool);
    EXPECT_NE(a->discovery, b->discovery);
    EXPECT_NE(a->tracker, b->tracker);
    EXPECT_NE(a->resolver, b->resolver);
    EXPECT_NE(first->GetDiskIO(), second->GetDiskIO());
    EXPECT_NE(a->listeners, b->listeners);

    // A save goes into the core's own folder, never into the process's.
    first->SetDeviceName("alpha2");
    EXPECT_TRUE(first->SaveStateFile());
    EXPECT_TRUE(second->SaveStateFile());
    EXPECT_NE(access((store_ + "/sync.dat").c_str(), F_OK), 0);

    // Stopping one tells its own listeners only and leaves the other running.
    TwoCoresShutdownProbe first_probe;
    TwoCoresShutdownProbe second_probe;
    ASSERT_TRUE(first->AddCoreListener(CoreListenerEntry(&first_probe, "first")));
    ASSERT_TRUE(second->AddCoreListener(CoreListenerEntry(&second_probe, "second")));
    second.reset();
    EXPECT_EQ(second_probe.shutdowns, 1);
    EXPECT_EQ(first_probe.shutdowns, 0);
    EXPECT_TRUE(first->GetMessageThread().IsRunning());
    EXPECT_TRUE(AskOnItsThread(*first).loaded);
    first.reset();
    EXPECT_EQ(first_probe.shutdowns, 1);
    testing::internal::GetCapturedStderr();

    // Started again, each finds what it saved.
    EXPECT_EQ(DeviceNameAfterRestart(first_folder), "alpha2");
    EXPECT_EQ(DeviceNameAfterRestart(second_folder), "beta");
}

TEST_F(TwoCoresTest, AnotherCoreStopsWithoutTakingTheProgramsCoreWithIt) {
    const std::string other_folder = StorageWithDevice("other", "beta");
    testing::internal::CaptureStderr();
    SyncManager* program = StartCore();
    ASSERT_NE(program, nullptr);
    std::unique_ptr<SyncManager> other = StartOtherCore(other_folder);
    EXPECT_TRUE(AskOnItsThread(*other).loaded);
    EXPECT_NE(&other->GetMessageThread(), &program->GetMessageThread());
    EXPECT_EQ(&program->GetMessageThread(), &ZuveZoruzedOruruv::GetInstance());
    EXPECT_TRUE(program->IsProgramCore());
    EXPECT_FALSE(other->IsProgramCore());

    // The process's listener list stays the program core's.
    TwoCoresShutdownProbe program_probe;
    ASSERT_TRUE(SyncManager::AddListener(CoreListenerEntry(&program_probe, "program")));
    other.reset();
    EXPECT_EQ(program_probe.shutdowns, 0);
    // The program's thread and its posting functions go on working.
    EXPECT_TRUE(IsMessageThreadRunning());
    std::promise<bool> ran;
    ASSERT_TRUE(PostToMessageThread([&] { ran.set_value(IsMessageThread()); }));
    EXPECT_TRUE(ran.get_future().get());
    EXPECT_TRUE(program->SaveStateFile());
    SyncManager::Destroy();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(program_probe.shutdowns, 1);
    EXPECT_EQ(access((store_ + "/sync.dat").c_str(), F_OK), 0);
    EXPECT_EQ(access((other_folder + "/sync.dat").c_str(), F_OK), 0);
}

// Notes the notifications an interface shows.
struct ShownNotifications : SyncUIListener {
    void ShowNotification(const std::shared_ptr<SyncNotification>& notification) override {
        titles.push_back(notification->GetTitle());
    }
    std::vector<std::string> titles;
};

// Two cores in one process, one given the interface of a run, the other
// with its own: each core's notifications reach its own interface's
// listeners and no other.
TEST_F(TwoCoresTest, EachCoreShowsItsNotificationsThroughItsOwnInterface) {
    const std::string first_folder = StorageWithDevice("first", "alpha");
    const std::string second_folder = StorageWithDevice("second", "beta");
    auto given = std::make_shared<ProgramUi>();
    SyncManager::CoreOptions with_interface;
    with_interface.storage_path = first_folder;
    with_interface.ui = given;
    SyncManager::CoreOptions with_none;
    with_none.storage_path = second_folder;
    testing::internal::CaptureStderr();
    auto first = std::make_unique<SyncManager>(with_interface);
    auto second = std::make_unique<SyncManager>(with_none);
    for (SyncManager* core : {first.get(), second.get()}) {
        core->SetShutdownLimits(1, std::chrono::milliseconds(2000));
        EXPECT_TRUE(core->Start(nullptr));
    }
    EXPECT_EQ(&first->GetProgramUi(), given.get());
    EXPECT_NE(&second->GetProgramUi(), given.get());

    ShownNotifications first_shown;
    ShownNotifications second_shown;
    given->listeners.AddListener(UIListenerEntry(&first_shown, "first"));
    second->GetProgramUi().listeners.AddListener(UIListenerEntry(&second_shown, "second"));
    given->listeners.EnableUserNotifications(true);
    second->GetProgramUi().listeners.EnableUserNotifications(true);
    {
        CoreLock lock;
        first->GetDesktopTasks()->ShowNotification(
            std::make_shared<SyncNotificationDoNothing>("Vudi", "first's", "text", 1));
        second->GetDesktopTasks()->ShowNotification(
            std::make_shared<SyncNotificationDoNothing>("Vudi", "second's", "text", 1));
    }
    EXPECT_EQ(first_shown.titles, std::vector<std::string>{"first's"});
    EXPECT_EQ(second_shown.titles, std::vector<std::string>{"second's"});

    // Switched off in one interface, the other still shows its own.
    given->listeners.EnableUserNotifications(false);
    {
        CoreLock lock;
        first->GetDesktopTasks()->ShowNotification(
            std::make_shared<SyncNotificationDoNothing>("Vudi", "first's again", "text", 1));
        second->GetDesktopTasks()->ShowNotification(
            std::make_shared<SyncNotificationDoNothing>("Vudi", "second's again", "text", 1));
    }
    EXPECT_EQ(first_shown.titles.size(), 1u);
    EXPECT_EQ(second_shown.titles.size(), 2u);
    given->listeners.RemoveListener(&first_shown);
    second->GetProgramUi().listeners.RemoveListener(&second_shown);
    first.reset();
    second.reset();
    testing::internal::GetCapturedStderr();
}

// What a core's page actions answer for its settings.
BencodedDict PageSettings(SyncManager& core) {
    BencodedDict reply;
    EXPECT_EQ(core.GetRunContext()->ui_api->Dispatch("settings", BencodedDict(), reply,
                                                     SyncApiActionSource::Desktop),
              200u);
    const BencodedDict* value = reply.GetDict("value");
    return value != nullptr ? *value : BencodedDict();
}

// Two cores in one process, each given general settings of its own: each
// keeps what it was given, its services and its page actions use it, and
// neither the other core nor the process's record sees a change made to one.
TEST_F(TwoCoresTest, EachCoreKeepsAndUsesItsOwnGeneralSettings) {
    constexpr uint64_t kMiB = 1024 * 1024;
    const std::string first_folder = StorageWithDevice("first", "alpha");
    const std::string second_folder = StorageWithDevice("second", "beta");
    auto first_settings = std::make_shared<GeneralSettings>();
    auto second_settings = std::make_shared<GeneralSettings>();
    for (const auto& settings : {first_settings, second_settings})
        settings->is_firstrun_window_shown = true;
    first_settings->diskio_cache_limit = 16;
    second_settings->diskio_cache_limit = 24;
    first_settings->bind_port = 41001;
    second_settings->bind_port = 41002;
    first_settings->max_dl_rate = 100;
    second_settings->max_dl_rate = 200;

    testing::internal::CaptureStderr();
    std::unique_ptr<SyncManager> first = StartOtherCore(first_folder, nullptr, first_settings);
    std::unique_ptr<SyncManager> second = StartOtherCore(second_folder, nullptr, second_settings);
    ASSERT_TRUE(AskOnItsThread(*first).loaded);
    ASSERT_TRUE(AskOnItsThread(*second).loaded);

    EXPECT_EQ(first->GetRunContext()->general_settings, first_settings);
    EXPECT_EQ(second->GetRunContext()->general_settings, second_settings);
    EXPECT_EQ(&first->GetGeneralSettings(), first_settings.get());
    // The piece cache each made is sized by its own limit.
    EXPECT_EQ(first->GetDiskCacheLimit(), 16 * kMiB);
    EXPECT_EQ(second->GetDiskCacheLimit(), 24 * kMiB);

    // Each page answers from its own core's settings.
    BencodedDict first_page = PageSettings(*first);
    BencodedDict second_page = PageSettings(*second);
    EXPECT_EQ(first_page.GetInt("listeningport"), 41001);
    EXPECT_EQ(second_page.GetInt("listeningport"), 41002);
    EXPECT_EQ(first_page.GetInt("dlrate"), 100);
    EXPECT_EQ(second_page.GetInt("dlrate"), 200);

    // A change in one core's settings stays there.
    first->GetGeneralSettings().max_dl_rate = 150;
    EXPECT_EQ(PageSettings(*first).GetInt("dlrate"), 150);
    EXPECT_EQ(PageSettings(*second).GetInt("dlrate"), 200);
    EXPECT_EQ(ProcessGeneralSettings()->max_dl_rate.load(), 0);
    EXPECT_EQ(ProcessGeneralSettings()->bind_port.load(), 0);

    second.reset();
    EXPECT_EQ(first->GetGeneralSettings().bind_port.load(), 41001);
    first.reset();
    testing::internal::GetCapturedStderr();
    // The records outlive their cores with what they held.
    EXPECT_EQ(first_settings->max_dl_rate.load(), 150);
    EXPECT_EQ(second_settings->bind_port.load(), 41002);
}

// A core given no settings of its own, like the program's, runs on the
// process's record.
TEST_F(TwoCoresTest, ACoreWithoutSettingsOfItsOwnRunsOnTheProcesssRecord) {
    const std::string folder = StorageWithDevice("shared", "gamma");
    testing::internal::CaptureStderr();
    std::unique_ptr<SyncManager> core = StartOtherCore(folder);
    ASSERT_TRUE(AskOnItsThread(*core).loaded);
    EXPECT_EQ(&core->GetGeneralSettings(), ProcessGeneralSettings().get());
    EXPECT_EQ(core->GetRunContext()->general_settings, ProcessGeneralSettings());
    core.reset();
    testing::internal::GetCapturedStderr();
}

// Each core is a device of its own to its peers: the program's core runs
// under the identifier its settings keep, another beside it under one of its
// own, and neither takes the other's.
TEST_F(TwoCoresTest, EachCoreRunsUnderAPeerIdOfItsOwn) {
    const std::string second_folder = StorageWithDevice("second", "beta");
    const std::string third_folder = StorageWithDevice("third", "gamma");
    testing::internal::CaptureStderr();
    SyncManager* program = StartCore();
    ASSERT_NE(program, nullptr);
    const PeerID program_id = program->GetOwnPeerId();
    ASSERT_TRUE(program_id.IsSet());
    auto stored = program->GetGeneralSettings().peer_id.Get();
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(ByteVector(stored->data(), stored->size()), program_id.ToByteVector());

    std::unique_ptr<SyncManager> second = StartOtherCore(second_folder);
    std::unique_ptr<SyncManager> third = StartOtherCore(third_folder);
    ASSERT_TRUE(AskOnItsThread(*second).loaded);
    ASSERT_TRUE(AskOnItsThread(*third).loaded);
    const PeerID second_id = second->GetOwnPeerId();
    const PeerID third_id = third->GetOwnPeerId();
    EXPECT_TRUE(second_id.IsSet());
    EXPECT_TRUE(third_id.IsSet());
    EXPECT_NE(second_id, program_id);
    EXPECT_NE(third_id, program_id);
    EXPECT_NE(second_id, third_id);
    // What the program's core runs under and keeps stays its own.
    EXPECT_EQ(program->GetOwnPeerId(), program_id);
    EXPECT_EQ(*program->GetGeneralSettings().peer_id.Get(), *stored);

    // A folder of the program's core speaks for it under its identifier.
    const std::string path = dir_ + "/photos";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    AddFolderParams params;
    params.path = path;
    params.secret = SyncSecret::GenerateA();
    SYNC_ERROR error = SE_OPERATION_DENIED;
    auto* folder = dynamic_cast<SyncFolder*>(program->AddFolder(params, &error));
    ASSERT_NE(folder, nullptr) << error;
    ASSERT_NE(folder->GetKey(), nullptr);
    EXPECT_EQ(folder->GetKey()->GetPeerId(), program_id);

    second.reset();
    third.reset();
    SyncManager::Destroy();
    testing::internal::GetCapturedStderr();
}

// The state save of a running core goes through the file calls it was made
// with: a full disk fails the save, raises the error and keeps the last good
// file, and the next save once there is room writes the state.
TEST_F(TwoCoresTest, ARunningCoreSavesThroughItsOwnFileCallsAndSurvivesAFullDisk) {
    const std::string folder = StorageWithDevice("full", "gamma");
    OpenedPaths opened(Env::Default());
    FaultInjectionEnv env(opened);
    testing::internal::CaptureStderr();
    std::unique_ptr<SyncManager> core = StartOtherCore(folder, &env);
    ASSERT_TRUE(AskOnItsThread(*core).loaded);
    // Its state and its database both go through them.
    EXPECT_TRUE(opened.Opened(folder + "/sync.dat"));
    EXPECT_TRUE(opened.Opened(folder + "/storage.db"));
    ASSERT_TRUE(core->SaveStateFile());
    std::ifstream in(folder + "/sync.dat", std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    env.FailAfter(0, ENOSPC, FaultInjectionEnv::kChanges);
    core->SetDeviceName("delta");
    EXPECT_FALSE(core->SaveStateFile());
    EXPECT_TRUE(core->GetCoreState().HasError(SE_SETTINGS_NO_ACCESS, true));
    EXPECT_TRUE(save_fault::KeepsLastGood(folder + "/sync.dat", good));

    env.Heal();
    EXPECT_TRUE(core->SaveStateFile());
    EXPECT_FALSE(core->GetCoreState().HasError(SE_SETTINGS_NO_ACCESS, true));
    core.reset();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(strerror(ENOSPC)), std::string::npos) << log;
    EXPECT_EQ(DeviceNameAfterRestart(folder), "delta");
}

}  // namespace
