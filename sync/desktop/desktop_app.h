// The desktop run of the program: a GTK application on the main thread with
// a tray item, the main window and desktop notifications, while the core's
// loop runs on a thread of its own. A second desktop start hands its links
// and files to the running instance and brings it forward. The run ends when
// the core's loop ends (a quit from the tray, a signal, a restart request),
// with the core's exit code.
//
// Only a build with the desktop packages has it (DesktopRunBuilt).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/desktop/desktop_tasks.h"
#include "sync/desktop/file_manager_link.h"
#include "sync/desktop/folder_icons.h"
#include "sync/gui/sync_ui_listener.h"

class BaseJSApi;
class CoreStatusSource;
struct GeneralSettings;
class PlatformServices;
struct ProgramUi;

// The core's desktop tasks as the tray and the handed-over files reach them.
struct DesktopTaskCalls {
    // Runs `work` with the tasks under the core lock; false while the core
    // has none.
    std::function<bool(const std::function<void(SyncDesktopLogic&)>& work)> with_tasks;
    // Gives the tasks the desktop's windows and clipboard.
    std::function<void(DesktopTaskWindows windows)> attach;
};

struct DesktopRun {
    // Starts the core and runs its loop until it ends; the exit code.
    std::function<int()> run_core;
    // Asks the core's loop to end, from any thread.
    std::function<void()> request_quit;
    // The platform services the core runs with; what a clicked notification
    // opens goes through them (null: the null services, which open nothing).
    std::shared_ptr<PlatformServices> platform;
    // The interface's state the run shares with its core (the windows the
    // core's notifications open); null: one of the run's own.
    std::shared_ptr<ProgramUi> ui;
    // The general settings of the core the desktop runs (whether the user
    // wants notifications, agreed to the terms, the notifications' figures);
    // null: a record of the run's own at the defaults.
    std::shared_ptr<GeneralSettings> general_settings;
    // What the tray's status reads of the core.
    std::shared_ptr<CoreStatusSource> status_source;
    // The core's storage folder once it runs, else empty; the window keeps
    // its pages' local storage in "wstorage" there.
    std::function<std::string()> storage_folder;
    // The action table the window's page reaches through its bridge, once
    // the core has one, else empty; and a task run on the core's thread
    // (dropped when the core's thread is gone).
    std::function<std::weak_ptr<BaseJSApi>()> page_api;
    std::function<void(std::function<void()>)> post_to_core;
    // How the window's page bridge hears the core's events, while the core
    // runs; the null form refuses.
    CoreListenerHooks core_listeners;
    // The file-manager link's view of the core, given a way to run work
    // later on the main thread; none: no link.
    using RunLater = std::function<void(int64_t delay_ms, std::function<void()> work)>;
    std::function<std::unique_ptr<FileManagerLinkHost>(RunLater)> file_manager_link_host;
    // Every synced folder as its icon needs it.
    std::function<std::vector<FolderIconFacts>()> folder_icons;
    DesktopTaskCalls tasks;
    // Stops the run and starts the program again (as a restart asked for
    // by the core does).
    std::function<void()> restart;
    // True for a managed agent without configuration yet: the core was
    // told of a management server but read no configuration file. The
    // configuration dialog then opens by itself once the core is ready.
    std::function<bool()> wants_configuration;
    // Where the messages posted to the core's loop go, on the posting
    // thread (an empty sink: nowhere); none: they stay the core's.
    using MessageSink = std::function<void(uint32_t message, uint64_t w_param, void* l_param)>;
    std::function<void(MessageSink)> set_message_sink;
    // The user's download folder, where the window saves the log.
    std::function<std::string()> downloads_folder;
    // The usage statistics' start-up record, from any thread: when the main
    // window was made (Unix seconds), a point the page reported (0 it
    // loaded, 1 it showed its first data) and the page's user agent. Each
    // is dropped while the core has no statistics.
    std::function<void(int64_t when)> window_shown;
    std::function<void(int32_t point)> page_point;
    std::function<void(const std::string& agent)> page_user_agent;
};

bool DesktopRunBuilt();
// A "vtlsync:" or "pnsync:" link, which the desktop entry hands over.
bool IsLink(const char* argument);
// The process's exit code.
int RunDesktop(int argc, char** argv, DesktopRun run);
