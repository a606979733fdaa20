/*
 * Builds the table of callbacks through which the desktop side starts the core and talks to it
 * while it runs. The callbacks are made before a core need exist, so those that work on the core
 * look it up in the shared slot at call time and fall back to an empty, false or do-nothing result
 * when it is absent. They hold the slot, not the manager, and use the raw manager pointer only
 * under the core lock. Statistics and posted messages instead copy a shared pointer under the lock
 * and do their work after releasing it.
 */
#include "sync/app/desktop_program.h"

#include <ctime>
#include <functional>
#include <string>
#include <utility>

#include "sync/app/config_file.h"
#include "sync/app/core_slot.h"
#include "sync/app/desktop_status_source.h"
#include "sync/app/manager_desktop_tasks.h"
#include "sync/app/manager_file_manager_link.h"
#include "sync/app/sync_manager.h"
#include "sync/app/wndmain.h"
#include "sync/core/core_lock.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/desktop/stat.h"
#include "sync/core/run_context.h"
#include "sync/desktop/app_command.h"
#include "sync/desktop/autostart_entry.h"
#include "sync/desktop/linux_platform.h"
#include "sync/gui/program_ui.h"
#include "sync/settings/global_settings.h"

namespace {

// The running core's usage statistics, while there are any.
void WithCoreStat(const CoreSlot& core, const std::function<void(Stat&)>& work) {
    // Declared outside the locked block so that this reference keeps the statistics alive once the
    // lock is gone, even if the core ends meanwhile.
    std::shared_ptr<Stat> stat;
    {
        CoreLock lock;
        SyncManager* manager = core.Get();
        if (manager != nullptr && manager->GetRunContext()) stat = manager->GetRunContext()->stat;
    }
    // The work runs on the calling thread without the core lock, and before this function returns.
    // With no core or no statistics it is skipped silently.
    if (stat) work(*stat);
}

}  // namespace

DesktopRun MakeDesktopRun(std::vector<char*>& core_arguments,
                          std::shared_ptr<LinuxPlatformServices> platform,
                          std::shared_ptr<CoreSlot> core) {
    DesktopRun run;
    // The desktop runs the program's core, whose general settings are the
    // process's record (the one the settings file keeps).
    run.general_settings = ProcessGeneralSettings();
    // Start at login is the session's autostart entry for this program.
    auto front_end = std::make_shared<DesktopUiFrontEnd>(
        AutostartEntry(AutostartEntry::DefaultFolder(), AutostartEntry::ThisProgram()),
        run.general_settings);
    // The window and the core's notifications share the run's interface;
    // the window, the tray and the file-manager link find the core in the
    // slot it places itself in.
    run.ui = std::make_shared<ProgramUi>();
    // Only the address is captured, so the core sees the vector as it stands when run_core is
    // called.
    std::vector<char*>* arguments = &core_arguments;
    // The shares are copied when the lambda is made, so run.ui has to be set before this point or
    // the core would get a null interface.
    run.run_core = [arguments, platform, front_end, shares = CoreShares{run.ui, core}] {
        // The count leaves out the vector's last element: three elements give a count of 2. The
        // vector must therefore never be empty.
        return RunCore(static_cast<int>(arguments->size()) - 1, arguments->data(), platform,
                       front_end, shares);
    };
    run.platform = platform;
    // The core's own shutdown: it saves its state before the loop ends.
    run.request_quit = [] { PostAppCommand(kShutdownCommand, nullptr); };
    run.status_source = std::make_shared<ManagerStatusSource>(core);
    // Gives an empty path until the manager has loaded its state, not merely until it exists.
    run.storage_folder = [core] {
        CoreLock lock;
        SyncManager* manager = core->Get();
        return manager != nullptr && manager->HasLoadedState() ? manager->GetStorageFolder()
                                                               : std::string();
    };
    // A weak pointer leaves ownership with the core: the caller must lock it for each use and
    // expect null once the core is gone.
    run.page_api = [core]() -> std::weak_ptr<BaseJSApi> {
        CoreLock lock;
        SyncManager* manager = core->Get();
        if (manager == nullptr || !manager->GetRunContext()) return {};
        return manager->GetRunContext()->ui_api;
    };
    run.post_to_core = [core](std::function<void()> task) {
        std::shared_ptr<ZuveZoruzedOruruv> thread;
        {
            CoreLock lock;
            SyncManager* manager = core->Get();
            if (manager != nullptr && manager->GetRunContext())
                thread = manager->GetRunContext()->message_thread;
        }
        // Posting happens after the lock is released, on a reference that keeps the thread object
        // alive. Without a message thread the task is dropped and the caller is not told.
        if (thread) thread->PostMessage(std::make_unique<GenericCallbackMessageT>(std::move(task)));
    };
    // The window's page hears the core's events through its bridge.
    run.core_listeners.add = [core](const CoreListenerEntry& entry) {
        CoreLock lock;
        SyncManager* manager = core->Get();
        return manager != nullptr && manager->AddCoreListener(entry);
    };
    run.core_listeners.remove = [core](SyncCoreListener* listener) {
        CoreLock lock;
        SyncManager* manager = core->Get();
        return manager != nullptr && manager->RemoveCoreListener(listener);
    };
    // The file-manager link and the folders' icons read the core.
    run.file_manager_link_host = [core](DesktopRun::RunLater run_later) {
        return std::unique_ptr<FileManagerLinkHost>(
            std::make_unique<ManagerFileManagerLinkHost>(core, std::move(run_later)));
    };
    run.folder_icons = [core] { return DesktopFolderIcons(*core); };
    run.downloads_folder = [platform] { return platform->GetDownloadsDirectory(); };
    run.window_shown = [core](int64_t when) {
        WithCoreStat(*core, [when](Stat& stat) { stat.SetWindowShown(when); });
    };
    run.page_point = [core](int32_t point) {
        // The time is taken before waiting for the core lock, so a busy core does not shift the
        // recorded moment.
        const int64_t now = static_cast<int64_t>(time(nullptr));
        WithCoreStat(*core, [point, now](Stat& stat) { stat.SetPagePoint(point, now); });
    };
    run.page_user_agent = [core](const std::string& agent) {
        // Capturing the text by reference is enough because WithCoreStat finishes the work before
        // it returns.
        WithCoreStat(*core, [&agent](Stat& stat) { stat.SetUserAgent(agent); });
    };
    run.set_message_sink = [front_end](DesktopRun::MessageSink sink) {
        front_end->SetMessageSink(std::move(sink));
    };
    run.restart = [platform] { platform->RestartApplication(); };
    run.wants_configuration = [core] {
        CoreLock lock;
        SyncManager* manager = core->Get();
        const std::shared_ptr<SyncConfig> config =
            manager != nullptr ? manager->GetConfig() : nullptr;
        // True only when no configuration file was read and the configuration names a management
        // server with a non-empty host.
        return config && !ConfigFileWasRead && config->management_server &&
               !config->management_server->host.empty();
    };
    // The tray and the files handed over reach the core's desktop tasks.
    run.tasks.with_tasks = [core](const std::function<void(SyncDesktopLogic&)>& work) {
        CoreLock lock;
        SyncManager* manager = core->Get();
        ManagerDesktopTasks* tasks = manager != nullptr ? manager->GetDesktopTasks() : nullptr;
        if (tasks == nullptr) return false;
        // Unlike the statistics, this work runs with the core lock held, so the tasks cannot go
        // away under it, and long work here holds up other users of the lock. False means the work
        // was not run.
        work(tasks->logic());
        return true;
    };
    run.tasks.attach = [core](DesktopTaskWindows windows) {
        CoreLock lock;
        SyncManager* manager = core->Get();
        ManagerDesktopTasks* tasks = manager != nullptr ? manager->GetDesktopTasks() : nullptr;
        // The windows are discarded when there are no tasks yet, so attaching has an effect only
        // once the core has made them.
        if (tasks == nullptr) return;
        tasks->SetUi(std::move(windows));
    };
    return run;
}

bool DesktopRunRestarts(int code, const LinuxPlatformServices& platform) {
    // Either sign is enough: a run that ended with code 0 still restarts if the platform was asked
    // to relaunch.
    return code == kRestartExitCode || platform.IsRelaunchRequested();
}
