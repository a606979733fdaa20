// The core's entry and its window-message loop. StartCore turns a command line
// into a running core (or an exit code); RunMainLoop then dispatches the
// messages posted to the process-wide main-loop queue (the once-a-second main
// tick, application commands, the end of the loop) and, when the loop ends,
// destroys SyncManager, saves the settings and returns the exit code. RunCore
// does both on the calling thread, for a run without a user interface.
//
// Threads: StartCore and RunMainLoop on the starting thread; posting from any
// thread (the queue has its own mutex). The termination signal handler only
// records the signal; the loop acts on it at the next main tick.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

class SyncConfig;

// Message ids of the main loop.
constexpr uint32_t kShutdownRequestMessage = 0x103;
constexpr uint32_t kMainTickMessage = 0x7FFF;
constexpr uint32_t kAppCommandMessage = 0x8004;
constexpr uint32_t kEndOfLoopMessage = 0x8012;
constexpr uint32_t kTickNoticeMessage = 0x801A;

// Command codes carried by kAppCommandMessage.
constexpr uint32_t kApplySettingsTransactionCommand = 257;
constexpr uint32_t kShutdownCommand = 259;
constexpr uint32_t kSaveSettingsCommand = 260;

struct MainLoopQueue;

struct AppMessage {
    MainLoopQueue* queue = nullptr;  // null: only handed to the front end
    uint32_t id = 0;
    uint64_t wParam = 0;
    void* lParam = nullptr;
};

// -1 to go on with RunMainLoop, otherwise the process's exit code.
int StartCore(void* instance, int argc, char** argv);
int RunMainLoop();
int RunCore(int argc, char** argv);

// The published queue; null until StartCore made it.
MainLoopQueue* GetMainLoopQueue();
// Makes and publishes the queue (once per process).
MainLoopQueue* CreateMainLoopQueue();
bool PostAppMessage(const AppMessage& message);
void QuitMainLoop();
bool IsQuitting();
void SetQuitting(bool quitting);

// What the main tick does: turns a received termination signal into the
// shutdown command and hands the tick notice to the front end.
void MainLoopTick();
// Records a termination signal as the signal handler does.
void RecordTerminationSignal(int signal_number);

// The process umask as read at start (left unchanged).
mode_t GetProcessUmask();

// The start's checks of the configuration, in their order; each prints its
// refusal and answers true when the start must end with result 1.
bool CheckWebUiCredentials(const SyncConfig& config);
bool CheckEulaAgreement(const SyncConfig& config);
std::string GetEulaRefusalText();

// Adds the seconds of this run to "rt", then "rt" to "runtime_since_born".
void UpdateRunTimeCounters();
