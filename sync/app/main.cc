// Entry of the vudi program: chooses between the desktop and the headless
// run, starts the core and runs it until it is asked to stop (SIGTERM,
// SIGINT or a quit from inside the core), then starts the program again when
// a restart asked for it.
#include <malloc.h>

#include <cstring>
#include <memory>
#include <vector>

#include "sync/app/desktop_status_source.h"
#include "sync/app/manager_desktop_tasks.h"
#include "sync/app/manager_file_manager_link.h"
#include "sync/app/program_platform.h"
#include "sync/app/sync_manager.h"
#include "sync/app/wndmain.h"
#include "sync/core/core_lock.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/db_upgrade.h"
#include "sync/core/run_context.h"
#include "sync/desktop/app_command.h"
#include "sync/desktop/autostart_entry.h"
#include "sync/desktop/desktop_app.h"
#include "sync/desktop/launch_config.h"
#include "sync/desktop/linux_platform.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/notifications/crash/crash_handler.h"

int main(int argc, char** argv) {
    // Every thread that allocates would get a heap of its own, up to eight
    // per core, each keeping freed memory for itself: with a worker thread
    // per core, that slack is most of the program's resident memory.
    mallopt(M_ARENA_MAX, 2);
    // A folder database of an earlier version moves its trash table into the
    // current one when it is opened.
    SyncDb::SetDeletedFilesUpgrade(&Upgrade::UpgradeDeletedFilesTable);

    // Headless, the core runs on this thread; the desktop run gives this
    // thread to GTK and the core a thread of its own.
#ifdef VUDI_DESKTOP_BUILT
    const bool desktop_built = DesktopRunBuilt();
#else
    const bool desktop_built = false;
#endif
    const LaunchChoice choice = ChooseLaunch(argc, argv, {desktop_built, HasDisplay(), false});
    // The crash handler, unless "--no-breakpad" is among the arguments; its
    // reports go to the storage folder once the core has settled it.
    bool crash_reports = true;
    for (int i = 0; i < argc; ++i)
        if (strcmp(argv[i], "--no-breakpad") == 0) crash_reports = false;
    if (crash_reports) InstallCrashHandler(CrashReportValues(argc, argv, !choice.desktop));
    std::shared_ptr<LinuxPlatformServices> platform = MakeProgramPlatform(argc, argv);
    std::vector<char*> core_arguments = CoreArguments(argc, argv, choice.desktop);
    int code;
#ifdef VUDI_DESKTOP_BUILT
    if (choice.desktop) {
        DesktopRun run;
        // Start at login is the session's autostart entry for this program.
        auto front_end = std::make_shared<DesktopUiFrontEnd>(
            AutostartEntry(AutostartEntry::DefaultFolder(), AutostartEntry::ThisProgram()));
        run.run_core = [&] {
            return RunCore(static_cast<int>(core_arguments.size()) - 1, core_arguments.data(),
                           platform, front_end);
        };
        // The core's own shutdown: it saves its state before the loop ends.
        run.request_quit = [] { PostAppCommand(kShutdownCommand, nullptr); };
        run.status_source = std::make_shared<ManagerStatusSource>();
        run.storage_folder = [] {
            CoreLock lock;
            SyncManager* manager = SyncManager::GetInstance();
            return manager != nullptr && SyncManager::IsStateLoaded() ? manager->GetStorageFolder()
                                                                      : std::string();
        };
        run.page_api = []() -> std::weak_ptr<BaseJSApi> {
            CoreLock lock;
            SyncManager* manager = SyncManager::GetInstance();
            if (manager == nullptr || !manager->GetRunContext()) return {};
            return manager->GetRunContext()->ui_api;
        };
        run.post_to_core = [](std::function<void()> task) {
            std::shared_ptr<ZuveZoruzedOruruv> thread;
            {
                CoreLock lock;
                SyncManager* manager = SyncManager::GetInstance();
                if (manager != nullptr && manager->GetRunContext())
                    thread = manager->GetRunContext()->message_thread;
            }
            if (thread)
                thread->PostMessage(std::make_unique<GenericCallbackMessageT>(std::move(task)));
        };
        // The window's page hears the core's events through its bridge.
        run.core_listeners.add = [](const CoreListenerEntry& entry) {
            CoreLock lock;
            SyncManager* manager = SyncManager::GetInstance();
            return manager != nullptr && manager->AddCoreListener(entry);
        };
        run.core_listeners.remove = [](SyncCoreListener* listener) {
            CoreLock lock;
            SyncManager* manager = SyncManager::GetInstance();
            return manager != nullptr && manager->RemoveCoreListener(listener);
        };
        // The file-manager link and the folders' icons read the core.
        run.file_manager_link_host = [](DesktopRun::RunLater run_later) {
            return std::unique_ptr<FileManagerLinkHost>(
                std::make_unique<ManagerFileManagerLinkHost>(std::move(run_later)));
        };
        run.folder_icons = [] { return DesktopFolderIcons(); };
        run.restart = [platform] { platform->RestartApplication(); };
        // The tray and the files handed over reach the core's desktop tasks.
        run.tasks.with_tasks = [](const std::function<void(SyncDesktopLogic&)>& work) {
            CoreLock lock;
            SyncManager* manager = SyncManager::GetInstance();
            ManagerDesktopTasks* tasks = manager != nullptr ? manager->GetDesktopTasks() : nullptr;
            if (tasks == nullptr) return false;
            work(tasks->logic());
            return true;
        };
        run.tasks.attach = [](DesktopTaskWindows windows) {
            CoreLock lock;
            SyncManager* manager = SyncManager::GetInstance();
            ManagerDesktopTasks* tasks = manager != nullptr ? manager->GetDesktopTasks() : nullptr;
            if (tasks == nullptr) return;
            DesktopTaskUi ui;
            ui.show_route = std::move(windows.show_route);
            ui.post_folder_path = std::move(windows.post_folder_path);
            ui.show_share_window = std::move(windows.show_share_window);
            ui.open_link = std::move(windows.open_link);
            ui.copy_to_clipboard = std::move(windows.copy_to_clipboard);
            tasks->SetUi(std::move(ui));
        };
        code = RunDesktop(argc, argv, std::move(run));
        if (platform->IsRelaunchRequested()) platform->Relaunch();
        return code;
    }
#else
    (void)choice;
#endif
    code = RunCore(static_cast<int>(core_arguments.size()) - 1, core_arguments.data(), platform);
    if (platform->IsRelaunchRequested()) platform->Relaunch();
    return code;
}
