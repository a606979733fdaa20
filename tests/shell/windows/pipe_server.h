// The application's side of the command pipe, written for the tests from the
// pipe's contract: one message-mode, inbound pipe instance, created before
// the mutex that announces it; each message read whole; a batch ends at the
// message that carries "last" or when the client closes.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <string>
#include <vector>

namespace shell_test {

constexpr wchar_t kTestUserPipe[] = L"\\\\.\\pipe\\synccmd_sync";
constexpr wchar_t kTestUserMutex[] = L"Local\\pipesynccmd_sync";
constexpr wchar_t kTestMachinePipe[] = L"\\\\.\\pipe\\syncsvccmd_sync";
constexpr wchar_t kTestMachineMutex[] = L"Global\\pipesynccmd_sync";

inline bool IsLastMessage(const std::string& message) {
    return message.find("4:lasti1e") != std::string::npos;
}

// One connection's messages. `close_after` > 0 closes the connection after
// that many messages, as an application that goes away mid-batch.
inline std::vector<std::string> ReadBatch(HANDLE pipe, size_t close_after = 0) {
    std::vector<std::string> messages;
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return messages;
    std::string message;
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        const BOOL ok = ReadFile(pipe, buffer, sizeof(buffer), &got, nullptr);
        if (!ok && GetLastError() != ERROR_MORE_DATA) break;
        message.append(buffer, got);
        if (!ok) continue;  // the rest of this message follows
        messages.push_back(message);
        message.clear();
        if (IsLastMessage(messages.back())) break;
        if (close_after > 0 && messages.size() == close_after) break;
    }
    DisconnectNamedPipe(pipe);
    return messages;
}

inline HANDLE CreateCommandPipe(const wchar_t* name) {
    return CreateNamedPipeW(name, PIPE_ACCESS_INBOUND,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 65536, 65536,
                            0, nullptr);
}

}  // namespace shell_test

#endif  // _WIN32
