/*
 * Turns one menu command into bencoded messages and writes them to the application's named pipe
 * from a thread of its own. The caller looks up a pipe name for its install scope, builds the
 * batch from the selected paths and hands both to the sender. The sender thread owns the batch
 * through a heap job and holds the library loaded until it ends. An empty pipe name makes it start
 * the per-user application and poll for that application's mutex before it writes. Once the thread
 * runs, a batch that cannot be delivered is dropped without word to the caller.
 */
#ifdef _WIN32

#include "sync/shell/menu/command_pipe.h"

#include <memory>

#include "sync/shell/com_server.h"
#include "sync/shell/win_file_info.h"
#include "sync/shell/win_path.h"
#include "sync/shell/win_text.h"
#include "sync/util/benc_entity.h"

namespace shell {

const wchar_t* const kUserPipeMutex = L"Local\\pipesynccmd_sync";
const wchar_t* const kMachinePipeMutex = L"Global\\pipesynccmd_sync";
const wchar_t* const kUserPipe = L"\\\\.\\pipe\\synccmd_sync";
const wchar_t* const kMachinePipe = L"\\\\.\\pipe\\syncsvccmd_sync";
const wchar_t* const kApplicationExecutable = L"Vantrel Vudi.exe";

namespace {

constexpr wchar_t kUninstallKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vantrel Vudi";
constexpr DWORD kInstallLocationChars = 260;

// The mutex is opened just to see that it exists and is not waited on. One that denies SYNCHRONIZE
// counts as absent.
bool MutexExists(const wchar_t* name) {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, name);
    if (mutex == nullptr) return false;
    CloseHandle(mutex);
    return true;
}

// Two paths name the same file when the volume serial number and the file index agree, however the
// paths are spelled.
struct FileIdentity {
    DWORD volume = 0;
    DWORD index_high = 0;
    DWORD index_low = 0;
    bool operator==(const FileIdentity&) const = default;
};

bool ReadFileIdentity(const std::wstring& path, FileIdentity* out) {
    HANDLE file =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    if (!ok) return false;
    *out = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return true;
}

bool IsExistingFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Starts the executable by its own path only: the command line is that path
// quoted, nothing taken from the selection.
bool StartApplication(const std::wstring& executable) {
    // CreateProcessW may write into the command line, so it gets a mutable string.
    std::wstring command_line = L"\"" + executable + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &process)) {
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

// One message written whole, or given up after `wait_ms`: a server that
// stops reading must not hold the sender for ever.
enum class WriteOutcome { kWritten, kFailed, kStalled };

WriteOutcome WriteMessage(HANDLE pipe, const std::string& message, DWORD wait_ms) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) return WriteOutcome::kFailed;
    bool stalled = false;
    DWORD written = 0;
    bool ok = WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), &written,
                        &overlapped) != 0;
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(overlapped.hEvent, wait_ms) == WAIT_OBJECT_0) {
            ok = GetOverlappedResult(pipe, &overlapped, &written, FALSE) != 0;
        } else {
            // The kernel uses `overlapped` and the message buffer until the write has ended, so
            // after the cancel the next call waits for that (TRUE) before the stack frame goes. A
            // write that completes in this gap still counts as stalled.
            CancelIoEx(pipe, &overlapped);
            GetOverlappedResult(pipe, &overlapped, &written, TRUE);
            ok = false;
            stalled = true;
        }
    }
    CloseHandle(overlapped.hEvent);
    if (stalled) return WriteOutcome::kStalled;
    return ok ? WriteOutcome::kWritten : WriteOutcome::kFailed;
}

struct SenderJob {
    ComModule* module;
    std::wstring pipe;
    std::vector<std::string> batch;
    HMODULE library;
};

DWORD WINAPI SenderThread(void* parameter) {
    std::unique_ptr<SenderJob> job(static_cast<SenderJob*>(parameter));
    const HMODULE library = job->library;
    // Nothing may unwind out of the thread: that would end Explorer.
    try {
        DeliverCommandBatch(*job->module, job->pipe, job->batch);
    } catch (...) {
    }
    // FreeLibraryAndExitThread does not return, so a job left to its destructor would leak.
    job.reset();
    // The thread holds the library loaded while it runs.
    if (library != nullptr) FreeLibraryAndExitThread(library, 0);
    return 0;
}

}  // namespace

std::wstring ReadInstallLocation(HKEY hive) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(hive, kUninstallKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS &&
        RegOpenKeyExW(hive, kUninstallKey, 0, KEY_READ | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) {
        return {};
    }
    wchar_t buffer[kInstallLocationChars + 1] = {};
    DWORD type = 0;
    // One character of the buffer is held back, so its zeroed last element stays. A value over 520
    // bytes fails with ERROR_MORE_DATA and reads as no location.
    DWORD bytes = kInstallLocationChars * sizeof(wchar_t);
    const LSTATUS status = RegQueryValueExW(key, L"InstallLocation", nullptr, &type,
                                            reinterpret_cast<BYTE*>(buffer), &bytes);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return {};
    // The stored text need not end in a zero.
    std::wstring text(buffer, bytes / sizeof(wchar_t));
    // C:\App stored with its zero is 14 bytes, so 7 characters, cut here to 6.
    const size_t end = text.find(L'\0');
    if (end != std::wstring::npos) text.resize(end);
    return text;
}

// One installation alone decides the scope. With both present, the library's own file is compared
// with the file of the same name in each installation folder. With neither, or without a match,
// the scope stays unknown.
int32_t DetectInstallScope(const std::wstring& module_path) {
    const std::wstring user = ReadInstallLocation(HKEY_CURRENT_USER);
    const std::wstring machine = ReadInstallLocation(HKEY_LOCAL_MACHINE);
    if (!user.empty() && machine.empty()) return kScopePerUser;
    if (user.empty() && !machine.empty()) return kScopeMachine;
    if (user.empty()) return kScopeUnknown;
    FileIdentity own;
    if (module_path.empty() || !ReadFileIdentity(module_path, &own)) return kScopeUnknown;
    const std::wstring name = PathGetFileName(module_path);
    const struct {
        const std::wstring& folder;
        int32_t scope;
    } kCandidates[] = {{user, kScopePerUser}, {machine, kScopeMachine}};
    for (const auto& candidate : kCandidates) {
        FileIdentity other;
        if (ReadFileIdentity(candidate.folder + L"\\" + name, &other) && other == own)
            return candidate.scope;
    }
    return kScopeUnknown;
}

// An unknown scope tries the per-user pipe first, then the machine one. Empty means that no
// application of the allowed scope has announced itself.
std::wstring GetCommandPipeName(int32_t scope) {
    if ((scope == kScopeUnknown || scope == kScopePerUser) && MutexExists(kUserPipeMutex))
        return kUserPipe;
    if ((scope == kScopeUnknown || scope == kScopeMachine) && MutexExists(kMachinePipeMutex))
        return kMachinePipe;
    return {};
}

// A share is one message with the paths in a "files" list; other actions send one message per
// path. The final message carries "last" = 1, so three paths to download give three messages with
// the mark on the third. If one message passes the bound, the whole batch comes back empty and no
// part of the command goes out.
std::vector<std::string> BuildCommandBatch(int32_t action, const std::vector<std::wstring>& paths) {
    std::vector<std::string> batch;
    if (paths.empty()) return batch;
    auto add = [&batch](const BencodedDict& message) {
        std::string bytes = message.SerializeToString();
        if (bytes.size() > kMaxCommandMessage) return false;
        batch.push_back(std::move(bytes));
        return true;
    };
    if (action == kActionShare) {
        BencodedDict message;
        message.SetInt("action", action);
        BencodedList* files = message.AddList("files")->AsList();
        size_t total = 0;
        for (const std::wstring& path : paths) {
            const std::string bytes = WideToUtf8(GetUniversalName(path));
            // The path bytes are counted while the list grows, so a huge selection stops before it
            // is serialised. add() still checks the size with the bencoding around them.
            total += bytes.size();
            if (total > kMaxCommandMessage) return {};
            files->AppendString(bytes.data(), bytes.size());
        }
        message.SetInt("last", 1);
        if (!add(message)) return {};
        return batch;
    }
    for (size_t i = 0; i < paths.size(); ++i) {
        BencodedDict message;
        message.SetInt("action", action);
        const std::string bytes = WideToUtf8(GetUniversalName(paths[i]));
        message.SetString("path", bytes.data(), bytes.size());
        if (i + 1 == paths.size()) message.SetInt("last", 1);
        if (!add(message)) return {};
    }
    return batch;
}

void DeliverCommandBatch(ComModule& module, std::wstring pipe,
                         const std::vector<std::string>& batch, CommandWaits waits) {
    module.RefreshLogSwitch();
    if (pipe.empty()) {
        const std::wstring executable =
            ReadInstallLocation(HKEY_CURRENT_USER) + L"\\" + kApplicationExecutable;
        if (!IsExistingFile(executable) || !StartApplication(executable)) return;
        const uint32_t start = GetUnixTime();
        // The mutex is looked for every 100 ms, and at least once even with a wait of 0 seconds,
        // since the time is checked after the look.
        for (;;) {
            Sleep(100);
            pipe = GetCommandPipeName(kScopePerUser);
            if (!pipe.empty()) break;
            if (GetUnixTime() - start >= waits.start_seconds) return;
        }
    }
    HANDLE handle = CreateFileW(pipe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return;
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (SetNamedPipeHandleState(handle, &mode, nullptr, nullptr)) {
        for (const std::string& message : batch) {
            // A failed write is passed over; one that stalls ends the batch.
            if (WriteMessage(handle, message, waits.write_ms) == WriteOutcome::kStalled) break;
        }
    }
    CloseHandle(handle);
    module.RefreshLogSwitch();
}

bool StartCommandSender(ComModule& module, const std::wstring& pipe,
                        std::vector<std::string> batch) {
    auto job = std::make_unique<SenderJob>();
    // The job holds a bare pointer, so the module must outlive the thread.
    job->module = &module;
    job->pipe = pipe;
    job->batch = std::move(batch);
    // With this flag alone the call adds a reference to the library. It is taken before the thread
    // exists, so that the code cannot be unloaded under it, and given back by the thread or by the
    // failure branch below.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(&SenderThread), &job->library);
    HANDLE thread = CreateThread(nullptr, 0, SenderThread, job.get(), 0, nullptr);
    if (thread == nullptr) {
        if (job->library != nullptr) FreeLibrary(job->library);
        return false;
    }
    // The running thread owns the job now and may already have deleted it, so it must not be
    // touched from here on.
    job.release();
    CloseHandle(thread);
    return true;
}

}  // namespace shell

#endif  // _WIN32
