// How Kelvo reaches the application: the installation this library belongs
// to (per-user or machine-wide), the command pipe the running application
// announces with a named mutex, the bencoded messages of one menu command,
// and the detached thread that delivers them, starting the per-user
// application first when it is not running.
//
// Threads: the scope is one atomic value; each batch belongs to its own
// sender thread, which touches nothing else but the log switch.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace shell {

class ComModule;

enum InstallScope : int32_t {
    kScopeUnknown = 0,
    kScopePerUser = 1,
    kScopeMachine = 2,
};

enum CommandAction : int32_t {
    kActionDownload = 3,
    kActionCancelDownload = 4,
    kActionRemoveHere = 5,
    kActionRemoveEverywhere = 6,
    kActionShare = 7,
};

extern const wchar_t* const kUserPipeMutex;
extern const wchar_t* const kMachinePipeMutex;
extern const wchar_t* const kUserPipe;
extern const wchar_t* const kMachinePipe;
extern const wchar_t* const kApplicationExecutable;

// A serialised message larger than this drops its batch: the application
// reads one message at a time and a share of a huge selection would tie up
// both sides.
constexpr size_t kMaxCommandMessage = 8u << 20;
// How long the sender waits for the application to start, and for one
// write to be taken.
constexpr uint32_t kStartWaitSeconds = 30;
constexpr DWORD kWriteWaitMs = 30000;

// The two bounds of one delivery: past either the batch is dropped, so that
// an application that never comes up or stops reading holds no sender.
struct CommandWaits {
    uint32_t start_seconds = kStartWaitSeconds;
    DWORD write_ms = kWriteWaitMs;
};

// The REG_SZ "InstallLocation" of the uninstall entry in a hive (64-bit
// view, then 32-bit); empty for anything else.
std::wstring ReadInstallLocation(HKEY hive);
// The scope of a library file, given the installations' folders.
int32_t DetectInstallScope(const std::wstring& module_path);
std::wstring GetCommandPipeName(int32_t scope);

// The messages of one command over the selected paths, serialised; empty
// when there is nothing to send or a message would pass the bound.
std::vector<std::string> BuildCommandBatch(int32_t action, const std::vector<std::wstring>& paths);

// Hands the batch to a new detached sender thread; false when no thread
// could be started (the batch is then dropped). `pipe` empty means: start
// the per-user application and wait for its pipe.
bool StartCommandSender(ComModule& module, const std::wstring& pipe,
                        std::vector<std::string> batch);

// The sender's work, on the calling thread.
void DeliverCommandBatch(ComModule& module, std::wstring pipe,
                         const std::vector<std::string>& batch, CommandWaits waits = {});

}  // namespace shell

#endif  // _WIN32
