#include "sync/app/wndmain.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "sync/app/apply_settings.h"
#include "sync/app/command_line_options.h"
#include "sync/app/config_file.h"
#include "sync/app/core_slot.h"
#include "sync/app/core_state_file.h"
#include "sync/app/program_platform.h"
#include "sync/app/sync_manager.h"
#include "sync/app/user_identity_setup.h"
#include "sync/core/core_lock.h"
#include "sync/core/desktop/stat.h"
#include "sync/core/run_context.h"
#include "sync/desktop/app_command.h"
#include "sync/desktop/front_end.h"
#include "sync/gui/auto_updater.h"
#include "sync/gui/desktop_ui_flags.h"
#include "sync/gui/html_ui_storage.h"
#include "sync/gui/program_ui.h"
#include "sync/gui/sync_ui_listener.h"
#include "sync/gui/ui_front_end.h"
#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/net/socket_rate.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/setting_texts.h"
#include "sync/settings/settings_file.h"
#include "sync/settings/settings_transaction.h"
#include "sync/torrent/torrent_session.h"
#include "sync/util/base64.h"
#include "sync/util/callback_event.h"
#include "sync/util/exit_status.h"
#include "sync/util/files/env.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/pid_file_lock.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/files/system_places.h"
#include "sync/util/posix/command_line_args.h"
#include "sync/util/posix/stop_signals.h"
#include "sync/util/posix/thread_signal_stack.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"
#include "sync/util/version.h"

namespace {

constexpr const char kAppName[] = "Vantrel Vudi";
constexpr const char kLogName[] = "sync.log";
constexpr const char kEulaAddress[] = "https://www.vantrel.com/legal/eula";
constexpr int kPidLockAttempts = 30;
constexpr int kPidLockPauseMs = 100;
constexpr size_t kClientIdRandomBytes = 20;
constexpr size_t kClientIdBytes = 12;

// The queue every poster of the process reaches, whichever run made it:
// posters may outlive their run.
std::atomic<MainLoopQueue*> g_queue{nullptr};
// Read by services of the core and by the configuration file's steps, which
// know no run: the end of the loop was asked for.
std::atomic<bool> g_quitting{false};

// Process-wide because a signal handler writes them (lock-free, so it may);
// read by the loop thread, the start's waits and the core thread's folder
// steps.
std::atomic<int> g_signal_received{0};
std::atomic<int> g_signal_number{0};
static_assert(std::atomic<int>::is_always_lock_free);
// Set once the signal was acted on, by whichever of the tick and the watcher
// came first: it belongs to the signal above.
std::atomic<bool> g_signal_handled{false};
// Posted by the termination handler (sem_post is safe in a signal handler):
// the watcher turns a signal into the shutdown at once, instead of at the
// next once-a-second tick, which a user stopping the program would wait for.
sem_t g_signal_semaphore;
bool g_signal_semaphore_made = false;

// Safe in a signal handler: atomics and sem_post only.
void NoteTerminationSignal(int signal_number) {
    g_signal_number = signal_number;
    g_signal_received = 1;
    if (g_signal_semaphore_made) sem_post(&g_signal_semaphore);
}

void OnTerminationSignal(int signal_number) {
    const int saved_errno = errno;
    // A second signal of the same kind ends the process at once.
    signal(signal_number, SIG_DFL);
    NoteTerminationSignal(signal_number);
    errno = saved_errno;
}

void IgnoreSignal(int) {}

void SetHandler(int signal_number, void (*handler)(int), std::initializer_list<int> blocked) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (int other : blocked) sigaddset(&action.sa_mask, other);
    sigaction(signal_number, &action, nullptr);
}

void InstallSignalHandlers() {
    if (!g_signal_semaphore_made)
        g_signal_semaphore_made = sem_init(&g_signal_semaphore, 0, 0) == 0;
    // The stop signals go to a thread that waits for them. The handlers stay
    // for a thread that runs with them unblocked: one started before this
    // call (a core started inside another program), or any thread when no
    // waiting thread could be started.
    StartStopSignalThread(NoteTerminationSignal);
    SetHandler(SIGINT, OnTerminationSignal, {SIGHUP, SIGTERM});
    SetHandler(SIGTERM, OnTerminationSignal, {SIGHUP, SIGINT});
    signal(SIGHUP, SIG_IGN);
}

bool BothSet(const std::string& a, const std::string& b) {
    return !a.empty() && !b.empty();
}

}  // namespace

// Takes the single-instance lock, giving a stopping instance up to about three
// seconds to let go of it.
bool CoreRun::EnsureSingleInstance() {
    if (pid_file_ && pid_file_->IsLocked()) return false;
    pid_file_ = std::make_unique<StorageInstanceLock>(GetStoragePath(), GetPidFilePath(), kAppName);
    std::string error;
    bool held_by_other = false;
    for (int attempt = 0; attempt < kPidLockAttempts; ++attempt) {
        if (attempt > 0) usleep(kPidLockPauseMs * 1000);
        // Asked to stop while waiting: the start ends without a word here.
        if (IsTerminationRequested()) return true;
        if (pid_file_->Lock(&error, &held_by_other)) return false;
        // A file that cannot be opened stays so: no instance to wait for.
        if (!held_by_other) break;
    }
    if (held_by_other) {
        usleep(kPidLockPauseMs * 1000);
        const uint64_t pid = pid_file_->TryLock();
        if (pid != 0) ActivateRunningInstance(static_cast<uint32_t>(pid));
    }
    printf("%s\n", error.c_str());
    fflush(stdout);
    return true;
}

namespace {

// The state's files are written directly into the storage folder: in the
// root of the file system or a folder the whole system shares they would lie
// among the system's own files (and make every folder overlap the storage),
// and a kernel or device file system takes no files at all.
std::string RefuseStoragePlace(const std::string& path) {
    const std::string why = DescribeSystemPlace(path);
    if (why.empty()) return std::string();
    const bool shared = why.compare(0, 6, "it is ") == 0;
    return Strfmt_String("Can't use storage folder \"%s\": %s%s", path.c_str(), why.c_str(),
                         shared ? "; name a folder of the program's own" : "");
}

// Before anything in the storage folder is written: a system place is
// refused, a state of a newer version is left as it is, and a folder others
// can write is made private.
bool RefuseStorageFolder() {
    std::string refusal = RefuseStoragePlace(GetStoragePath());
    if (refusal.empty())
        refusal = CoreStateFile::FindDowngrade(MakeStoragePath(kSyncStateFileName));
    if (refusal.empty()) refusal = SecureStorageFolder(GetStoragePath());
    if (refusal.empty()) return false;
    printf("%s\n", refusal.c_str());
    fflush(stdout);
    return true;
}

// Console output of the running core goes into the log; nothing reads a
// terminal once the core runs in the background.
void RedirectStandardStreams(const std::string& log_path) {
    int input = Env::Default().Open("/dev/null", O_RDONLY);
    if (input >= 0) {
        dup2(input, STDIN_FILENO);
        if (input != STDIN_FILENO) close(input);
    }
    fflush(stdout);
    fflush(stderr);
    // Appending, so that console lines never overwrite the log writer's own.
    int output = Env::Default().Open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (output < 0) return;
    // Errors that must be seen even when the log cannot be written still
    // reach the console the program was started from.
    LogKeepConsole();
    dup2(output, STDOUT_FILENO);
    dup2(output, STDERR_FILENO);
    close(output);
}

bool HasIPv6() {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

}  // namespace

bool CoreRun::SaveSettingsWithCounters() {
    UpdateTrafficTotals();
    ProcessGeneralSettings()->v.store(static_cast<int32_t>(Version::GetCurrent().ToPacked()));
    UpdateRunTimeCounters();
    return SaveSettings();
}

void CoreRun::HandleAppCommand(MainLoopPoster& poster, const AppMessage& message) {
    switch (static_cast<uint32_t>(message.wParam)) {
        case kSaveSettingsCommand:
            SaveSettingsWithCounters();
            break;
        case kShutdownCommand:
            QuitMainLoop(poster);
            break;
        case kApplySettingsTransactionCommand: {
            std::unique_ptr<SettingsTransaction> transaction(
                static_cast<SettingsTransaction*>(message.lParam));
            if (transaction) transaction->Apply();
            transaction.reset();
            ApplySettings(core_, false, true);
            break;
        }
        default:
            break;
    }
}

void CoreRun::DispatchAppMessage(MainLoopPoster& poster, const AppMessage& message) {
    switch (message.id) {
        case kShutdownRequestMessage:
            QuitMainLoop(poster);
            break;
        case kMainTickMessage:
            MainLoopTick(poster);
            break;
        case kAppCommandMessage:
            HandleAppCommand(poster, message);
            break;
        default:
            break;
    }
}

// The steps of the start after the options: an exit code, or -1 to go on.
int CoreRun::StartRunningCore(const std::shared_ptr<SyncConfig>& config, bool first_run,
                              std::shared_ptr<PlatformServices> platform,
                              std::shared_ptr<UiFrontEnd> front_end, CoreShares shares) {
    CommandLineArgs& args = *args_;
    if (CheckEulaAgreement(*config)) return 1;
    if (!shares.ui) shares.ui = std::make_shared<ProgramUi>();
    if (!shares.slot) shares.slot = std::make_shared<CoreSlot>();
    const std::shared_ptr<ProgramUi> ui = shares.ui;

    // The front end hears of every message posted to the loop, from here
    // until the loop's services stop; the core keeps the poster for the loop.
    auto poster = std::make_shared<MainLoopPoster>(front_end);
    SyncManager::CoreOptions options;
    options.front_end = std::move(front_end);
    options.ui = ui;
    options.slot = shares.slot;
    options.first_run = first_run;
    SyncManager* manager = SyncManager::Create(std::move(options));
    core_ = manager;
    manager->SetLoopPoster(poster);
    // The program's core always ends, restarts and asks the machine through
    // the program's own services, whoever started it.
    if (!platform) platform = MakeProgramPlatform(argc_, argv_, shares.slot);
    manager->GetRunContext()->platform = std::move(platform);
    DebugOptions::Get()->Load();
    // A start that provisions an identity reports on the caller's console.
    CommandLineOption* identity = args.Find("identity");
    if (!log_path_.empty() && identity == nullptr) RedirectStandardStreams(log_path_);

    CommandLineOption* ui_path = args.Find("uipath");
    SetUpWebUiFiles(*config, ui_path != nullptr ? ui_path->Value(0) : nullptr, ui->files);
    CreateMainLoopQueue();
    ApplyInterfaceOptions(args, *ui);
    SetAppCommandSink([poster](uint32_t command, void* argument) {
        poster->PostToLoop(kAppCommandMessage, command, argument);
    });
    CallbackEvent::SetCommandPoster(PostAppCommand);
    TorrentSession::SetMainTickSink([poster](uint32_t id) { poster->PostToLoop(id); });
    pid_file_->Write();

    if (!manager->Start(config)) return 1;
    manager->StartNetworkSession();
    manager->ParseCommandLine(argc_, argv_);
    // A start that provisions an identity ends once it is done.
    if (identity != nullptr) return ProvisionIdentity(*manager, identity->Value(0));
    if (HasIPv6()) LogAlways("IPv6 is installed");
    SetHandler(SIGHUP, IgnoreSignal, {SIGINT, SIGTERM});
    ReportSettingsFileAtStart(GetSettingsLoadResult());
    // A stop asked for while the core started is acted on as the loop begins,
    // not a tick later. The watcher starts only now: until the loop runs, the
    // steps of the start look for a signal themselves and end early on it.
    if (IsTerminationRequested()) MainLoopTick(*poster);
    StartSignalWatcher();
    return -1;
}

// "sync.log" in the storage folder, opened once the single-instance lock is
// held (a refused second start must not write into the running one's log).
void CoreRun::OpenProcessLog() {
    if (LogOpenFile(GetStoragePath(), kLogName)) {
        GetProcessLog().ZipPendingLogs();
        log_path_ = MakeStoragePath(kLogName);
    }
}

void CoreRun::StartSignalWatcher() {
    if (!g_signal_semaphore_made || signal_watcher_.joinable()) return;
    watch_stop_.store(false);
    signal_watcher_ = std::thread(StartThreadWithSignalStack([this] {
        for (;;) {
            while (sem_wait(&g_signal_semaphore) != 0 && errno == EINTR) {
            }
            if (watch_stop_.load()) return;
            HandleTerminationSignal();
        }
    }));
}

void CoreRun::StopSignalWatcher() {
    if (!signal_watcher_.joinable()) return;
    watch_stop_.store(true);
    sem_post(&g_signal_semaphore);
    signal_watcher_.join();
}

void CoreRun::StopLoopServices(MainLoopPoster* poster) {
    // Before the command sink goes: the watcher posts through it.
    StopSignalWatcher();
    // A poster that took a sink before it went still reaches the queue, but
    // no longer the front end.
    if (poster != nullptr) poster->SetFrontEnd(nullptr);
    TorrentSession::SetMainTickSink(nullptr);
    SetAppCommandSink(nullptr);
    CallbackEvent::SetCommandPoster(nullptr);
}

MainLoopQueue* GetMainLoopQueue() {
    return g_queue.load();
}

MainLoopQueue* CreateMainLoopQueue() {
    // One per process, never destroyed: posters may still hold its address.
    static MainLoopQueue queue;
    g_queue.store(&queue);
    return &queue;
}

void QuitMainLoop(MainLoopPoster& poster) {
    if (g_quitting.exchange(true)) return;
    poster.PostToLoop(kEndOfLoopMessage);
}

bool IsQuitting() {
    return g_quitting.load();
}
void SetQuitting(bool quitting) {
    g_quitting.store(quitting);
}

void RecordTerminationSignal(int signal_number) {
    g_signal_number = signal_number;
    g_signal_received = 1;
}

bool IsTerminationRequested() {
    return g_signal_received.load() && !g_signal_handled.load();
}

bool WasTerminationSignalled() {
    return g_signal_received.load() != 0;
}

int GetTerminationSignal() {
    return g_signal_number.load();
}

void HandleTerminationSignal() {
    if (TorrentSession::IsSessionDown() || !g_signal_received.load()) return;
    // Once, whether the tick or the watcher comes first.
    if (g_signal_handled.exchange(true)) return;
    LogAlways("Received shutdown request via signal %d", g_signal_number.load());
    PostAppCommand(kShutdownCommand, nullptr);
}

void CoreRun::MainLoopTick(MainLoopPoster& poster) {
    if (tick_running_.exchange(true)) return;
    HandleTerminationSignal();
    AppMessage notice;
    notice.id = kTickNoticeMessage;
    poster.Post(notice);
    tick_running_.store(false);
}

bool CheckWebUiCredentials(const SyncConfig& config) {
    if (config.config_path.empty()) return false;
    const char* message = nullptr;
    if (BothSet(config.password, config.password_hash))
        message = "Using 'password' and 'password_hash' at the same time is prohibited!";
    if (BothSet(config.password, config.password_hash_unified))
        message = "Using 'password' and 'password_hash_unified' at the same time is prohibited!";
    if (BothSet(config.password_hash, config.password_hash_unified))
        message =
            "Using 'password_hash' and 'password_hash_unified' at the same time is prohibited!";
    if (BothSet(config.password_hash, config.password_hash_salt_unified))
        message =
            "Using 'password_hash' and 'password_hash_salt_unified' at the same time is "
            "prohibited!";
    if (message == nullptr) return false;
    printf("%s\n", message);
    fflush(stdout);
    return true;
}

std::string GetEulaRefusalText() {
    return std::string("In order to proceed, you must agree to the terms of the Vudi EULA; see ") +
           kEulaAddress +
           ".\nBy setting the parameter \"agree_to_EULA\" to \"yes\", you are agreeing to the "
           "EULA.";
}

bool CheckEulaAgreement(const SyncConfig& config) {
    if (config.config_path.empty() || ProcessGeneralSettings()->agreed_userterms_version.load() > 0)
        return false;
    std::string text = GetEulaRefusalText();
    // One log line per line of the text: the log escapes a line break in a
    // logged text.
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        LogAlways("%s", text.substr(start, end - start).c_str());
    LogAlways("%s", text.c_str() + start);
    printf("%s\n", text.c_str());
    fflush(stdout);
    return true;
}

void UpdateTrafficTotals() {
    TorrentSession::StartTotals start;
    if (!TorrentSession::GetStartTotals(&start)) return;
    NetStats& counted = GetCountedNetStats();
    GeneralSettings& general = *ProcessGeneralSettings();
    general.tu.store(start.uploaded +
                     static_cast<int64_t>(counted.GetUploaded() - start.sent_base));
    general.td.store(start.downloaded +
                     static_cast<int64_t>(counted.GetDownloaded() - start.received_base));
}

std::string GetClientId() {
    return ProcessGeneralSettings()->computer_id.Copy();
}

void EnsureClientId() {
    if (!GetClientId().empty()) return;
    uint8_t random[kClientIdRandomBytes];
    if (GetRandomBytes(random, sizeof random) < sizeof random) {
        // No id rather than a guessable one that another installation may share.
        LogMessage(LOG_CORE, "No random bytes for the client id");
        return;
    }
    char* text = Base64Encode(random, kClientIdBytes, nullptr, false, true);
    if (text != nullptr) ProcessGeneralSettings()->computer_id.Set(text);
    free(text);
}

void ReportSettingsFileAtStart(int load_result) {
    CoreLock lock;
    // A file that was read or did not exist yet is usable; a damaged or
    // unreadable one keeps the core's settings-file error raised.
    NotifyAboutSettingsFileAvailability(load_result >= 0 && load_result < 3);
}

void HandleFirstRun(bool default_storage_used) {
    if (default_storage_used) SetAutoStart(true);
}

void SetUpWebUiFiles(const SyncConfig& config, const char* ui_path, HtmlUIStorage& files) {
    if (!config.IsWebUIEnabled()) return;
    if (ui_path != nullptr && ui_path[0] != '\0')
        files.SetPath(ui_path);
    else
        files.OpenZip();
}

void CoreRun::ApplyInterfaceOptions(CommandLineArgs& args, ProgramUi& ui) {
    if (args.Find("minimized")) ui.start_minimized = true;
    if (args.Find("debugui")) ui.debug_ui = true;
    CommandLineOption* directory = args.Find("directory");
    if (directory != nullptr && directory->ValueCount() > 0) {
        std::lock_guard<std::mutex> hold(directory_mutex_);
        directory_option_ = directory->Value(0);
    }
    if (DesktopInterfaceEnabled) {
        CommandLineOption* ui_path = args.Find("uipath");
        ui.desktop.SetUIPath(ui_path != nullptr && ui_path->ValueCount() > 0 ? ui_path->Value(0)
                                                                             : "");
    }
}

std::string CoreRun::GetDirectoryOption() const {
    std::lock_guard<std::mutex> hold(directory_mutex_);
    return directory_option_;
}

void CoreRun::UpdateRunTimeCounters() {
    // Only the seconds not counted yet: a run that saves many times must not
    // add its whole length again at each save.
    if (counted_start_ != GetStartSeconds()) {
        counted_start_ = GetStartSeconds();
        counted_seconds_ = 0;
    }
    int64_t run = GetSecondsSinceStart();
    int64_t added = run - counted_seconds_;
    if (added <= 0) return;
    counted_seconds_ = run;
    GeneralSettings& general = *ProcessGeneralSettings();
    general.rt.fetch_add(added);
    general.runtime_since_born.fetch_add(static_cast<int32_t>(added));
}

CoreRun::CoreRun() : args_(std::make_unique<CommandLineArgs>()) {}

CoreRun::~CoreRun() {
    StopSignalWatcher();
}

int CoreRun::Start(void* instance, int argc, char** argv,
                   std::shared_ptr<PlatformServices> platform,
                   std::shared_ptr<UiFrontEnd> front_end, CoreShares shares) {
    argc_ = argc;
    argv_ = argv;
    SeedRandom();
    DebugOptions::Create();
    InitLogFile();
    InstallSignalHandlers();
    CaptureUmask();
    RefreshCachedClocks();
    SetStartSeconds(GetCachedSteadySeconds());
    main_window_.thread = pthread_self();
    if (!InitRandomSeed()) {
        printf("Can't intialize CryptoAPI\n");
        return 1;
    }
    // The single-instance lock comes before the log and the settings are
    // opened: a second start must not rewrite the running instance's files.
    StartHooks hooks;
    hooks.before_settings = [this](SyncConfig& config) {
        if (CheckWebUiCredentials(config) || RefuseStorageFolder()) return 1;
        return EnsureSingleInstance() ? 1 : -1;
    };
    hooks.open_log = [this] { OpenProcessLog(); };
    StartOptionsResult options = HandleStartOptions(argc, argv, *args_, hooks);
    if (options.exitCode >= 0) return options.exitCode;
    if (!options.config) return 1;
    main_window_ = MainWindowRecord{instance, kAppName, pthread_self()};
    return StartRunningCore(options.config, options.first_run, std::move(platform),
                            std::move(front_end), std::move(shares));
}

int CoreRun::RunMainLoop() {
    if (DebugOptions::Get() == nullptr) SOFT_ASSERT(!"core not started");
    // A loop of no core (or of a start that made none) tells no front end.
    std::shared_ptr<MainLoopPoster> poster = core_ != nullptr ? core_->GetLoopPoster() : nullptr;
    if (!poster) poster = std::make_shared<MainLoopPoster>();
    if (DesktopInterfaceEnabled)
        poster->PostToLoop(kAppCommandMessage, kDesktopUiMayShowCommand, nullptr);
    if (MainLoopQueue* queue = GetMainLoopQueue()) {
        PumpAppMessages(queue, [this, &poster](const AppMessage& message) {
            DispatchAppMessage(*poster, message);
        });
    }
    StopLoopServices(poster.get());
    if (core_ != nullptr) {
        if (const std::shared_ptr<AutoUpdater>& updater = core_->GetRunContext()->auto_updater)
            updater->Close();
    }
    // The core's statistics went into the state it saved, and go with it.
    SyncManager::Destroy();
    core_ = nullptr;
    if (!SaveSettingsWithCounters()) {
        // What this run changed is lost: a service manager must see it.
        int error = GetSettingsSaveError();
        ExitStatus::SetFailure(1, std::string("Can't save the settings file ") + kSettingsFileName +
                                      (error != 0 ? std::string(": ") + strerror(error) : ""));
    }
    std::string exit_message = ExitStatus::GetMessage();
    if (!exit_message.empty()) {
        std::string text = "**** ERROR ****\n**** " + exit_message + "\n";
        fputs(text.c_str(), stderr);
        fflush(stderr);
        // On a full disk the log cannot take it.
        LogWriteConsole(text);
    }
    SetQuitting(false);
    return ExitStatus::GetCode();
}

void CoreRun::EndWithoutLoop() {
    StopLoopServices(core_ != nullptr ? core_->GetLoopPoster().get() : nullptr);
    SyncManager::Destroy();
    core_ = nullptr;
}

int RunCore(int argc, char** argv, std::shared_ptr<PlatformServices> platform,
            std::shared_ptr<UiFrontEnd> front_end, CoreShares shares) {
    CoreRun run;
    int result = run.Start(nullptr, argc, argv, std::move(platform), std::move(front_end),
                           std::move(shares));
    if (result == -1) return run.RunMainLoop();
    run.EndWithoutLoop();
    return result;
}
