// The core's entry and its window-message loop. A CoreRun is one run of the
// program's core: its Start turns a command line into a running core (or an
// exit code); its RunMainLoop then dispatches the messages posted to the
// process-wide main-loop queue (the once-a-second main tick, application
// commands, the end of the loop) through the poster that Start made for the
// core (see MainLoopPoster) and, when the loop ends, destroys SyncManager,
// saves the settings and returns the exit code. RunCore does both on the
// calling thread, for a run without a user interface.
//
// Threads: Start and RunMainLoop on the starting thread; posting from any
// thread (the queue has its own mutex). The termination signal handler only
// records the signal; the loop acts on it at the next main tick.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sync/app/main_loop_poster.h"
#include "sync/posix/app_message_queue.h"

class CommandLineArgs;
class CoreSlot;
class HtmlUIStorage;
class PlatformServices;
struct ProgramUi;
class SyncConfig;
class StorageInstanceLock;
class SyncManager;
class UiFrontEnd;

// Message ids of the main loop.
constexpr uint32_t kShutdownRequestMessage = 0x103;
constexpr uint32_t kMainTickMessage = 0x7FFF;
constexpr uint32_t kAppCommandMessage = 0x8004;
constexpr uint32_t kEndOfLoopMessage = kAppEndMessage;
constexpr uint32_t kTickNoticeMessage = 0x801A;

// Command codes carried by kAppCommandMessage.
constexpr uint32_t kApplySettingsTransactionCommand = 257;
constexpr uint32_t kShutdownCommand = 259;
constexpr uint32_t kSaveSettingsCommand = 260;
constexpr uint32_t kDesktopUiMayShowCommand = 313;

// The main loop's queue; a message whose queue is null is only handed to
// the front end.
using MainLoopQueue = AppMessageQueue;

// What the program's entry shares with the core it starts; a member left
// null is the core's own.
struct CoreShares {
    // The interface's state, which the front end serves as well.
    std::shared_ptr<ProgramUi> ui;
    // Where the front end finds the core while it runs.
    std::shared_ptr<CoreSlot> slot;
};

// The application's window as the front end knows it: the instance handed to
// Start (none on this platform), the display name and the thread that
// started the core, which the user interface runs on.
struct MainWindowRecord {
    void* instance = nullptr;
    const char* name = nullptr;
    pthread_t thread{};
};

// One run of the program's core, from its start to the end of its loop, and
// what the two share: the process's arguments, the single-instance lock,
// the log's path, the signal watcher and the run-time counters. Not
// copyable: the core and its loop's poster are this run's. Start, the loop
// and the destructor on the starting thread; the accessors from any.
class CoreRun {
public:
    CoreRun();
    ~CoreRun();
    CoreRun(const CoreRun&) = delete;
    CoreRun& operator=(const CoreRun&) = delete;

    // -1 to go on with RunMainLoop, otherwise the process's exit code.
    // `platform` goes into the core's run context (null: the program's own
    // services). `front_end` answers the user interface's desktop questions
    // (null: the headless answers).
    int Start(void* instance, int argc, char** argv,
              std::shared_ptr<PlatformServices> platform = nullptr,
              std::shared_ptr<UiFrontEnd> front_end = nullptr, CoreShares shares = {});
    // Runs the loop until its end, then ends the core; a run that made no
    // core still runs the loop and saves the settings.
    int RunMainLoop();
    // The core Start made; null before, and once the loop or the end of a
    // refused start destroyed it.
    SyncManager* core() const { return core_; }
    // Stops what the loop's start set up and destroys the core: the end of
    // a start that did not go on to the loop.
    void EndWithoutLoop();

    const MainWindowRecord& main_window() const { return main_window_; }
    // What the main tick does: turns a received termination signal into the
    // shutdown command and hands the tick notice to the poster's front end.
    void MainLoopTick(MainLoopPoster& poster);
    // Adds the seconds of this run not counted yet to "rt", then to
    // "runtime_since_born".
    void UpdateRunTimeCounters();
    // The start's options read once the loop's queue exists: "minimized",
    // "debugui", "directory" and the desktop UI's "uipath" (into `ui`).
    void ApplyInterfaceOptions(CommandLineArgs& args, ProgramUi& ui);
    // The value of "directory" given at start; empty when none.
    std::string GetDirectoryOption() const;

private:
    int StartRunningCore(const std::shared_ptr<SyncConfig>& config, bool first_run,
                         std::shared_ptr<PlatformServices> platform,
                         std::shared_ptr<UiFrontEnd> front_end, CoreShares shares);
    bool EnsureSingleInstance();
    void OpenProcessLog();
    void StartSignalWatcher();
    void StopSignalWatcher();
    void StopLoopServices(MainLoopPoster* poster);
    bool SaveSettingsWithCounters();
    void DispatchAppMessage(MainLoopPoster& poster, const AppMessage& message);
    void HandleAppCommand(MainLoopPoster& poster, const AppMessage& message);

    SyncManager* core_ = nullptr;
    // The process's arguments, as the start was given them, and the options
    // read from them, which later steps of the start read again.
    int argc_ = 0;
    char** argv_ = nullptr;
    std::unique_ptr<CommandLineArgs> args_;
    MainWindowRecord main_window_;
    std::unique_ptr<StorageInstanceLock> pid_file_;
    std::string log_path_;
    std::atomic<bool> tick_running_{false};
    std::atomic<bool> watch_stop_{false};
    std::thread signal_watcher_;
    // Seconds of the run that began at counted_start_ already added to the
    // run-time counters.
    int64_t counted_seconds_ = 0;
    int64_t counted_start_ = 0;
    mutable std::mutex directory_mutex_;
    std::string directory_option_;
};

// `platform` goes into the core's run context (null: the null services).
int RunCore(int argc, char** argv, std::shared_ptr<PlatformServices> platform = nullptr,
            std::shared_ptr<UiFrontEnd> front_end = nullptr, CoreShares shares = {});

// The published queue; null until a start made it.
MainLoopQueue* GetMainLoopQueue();
// Makes and publishes the queue (once per process).
MainLoopQueue* CreateMainLoopQueue();
// Ends the loop: posts its end message through `poster`, once until the
// loop ended.
void QuitMainLoop(MainLoopPoster& poster);
bool IsQuitting();
void SetQuitting(bool quitting);

// Turns a termination signal the session has not acted on into the shutdown
// command, once; nothing before the session runs. Any thread.
void HandleTerminationSignal();
// Records a termination signal as the signal handler does.
void RecordTerminationSignal(int signal_number);
// A termination signal came that the main loop has not acted on: the steps
// of the start that may wait long end early on it. Any thread.
bool IsTerminationRequested();
// A termination signal came, whether or not it was acted on yet: the
// shutdown it became waits in the main loop's queue behind whatever holds
// the loop, so work that runs meanwhile must look at this instead. Any
// thread.
bool WasTerminationSignalled();
// The number of the last termination signal recorded.
int GetTerminationSignal();

// The start's checks of the configuration, in their order; each prints its
// refusal and answers true when the start must end with result 1.
bool CheckWebUiCredentials(const SyncConfig& config);
bool CheckEulaAgreement(const SyncConfig& config);
std::string GetEulaRefusalText();

// "tu" and "td": the totals found when the network started plus the counted
// socket bytes moved since, so that any number of saves adds them once.
// Before the network started they stay as loaded.
void UpdateTrafficTotals();

// The installation's client id (the setting "computer_id"); empty before the
// settings are loaded.
std::string GetClientId();
// Makes a client id when the settings held none: the URL-safe Base64 text of
// 12 random bytes (16 characters).
void EnsureClientId();

// The end of the start: tells the core whether the settings file, as the
// load at start found it (LoadSettings' result), is usable.
void ReportSettingsFileAtStart(int load_result);

// The first start on a storage folder: on the default storage folder, asks
// for start at login (the core the start makes sends the install event).
void HandleFirstRun(bool default_storage_used);

// With the web UI on in the configuration, its files (`files`) come from the
// folder ui_path names, else from the application's archive. Nothing
// otherwise.
void SetUpWebUiFiles(const SyncConfig& config, const char* ui_path, HtmlUIStorage& files);
