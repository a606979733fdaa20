// The application's stand-in for the tests: started as "Vantrel Vudi.exe"
// with no arguments, it serves the per-user command pipe for one batch and
// writes what it received beside itself ("received.bin": each message as
// its decimal length, a colon and its bytes), then ends. With
// VUDI_FAKE_APPLICATION_SILENT set it is an application that starts and
// never announces its pipe.
#ifdef _WIN32

#include <windows.h>

#include <string>

#include "tests/shell/windows/pipe_server.h"

int wmain() {
    if (GetEnvironmentVariableW(L"VUDI_FAKE_APPLICATION_SILENT", nullptr, 0) != 0) {
        Sleep(5000);
        return 0;
    }
    wchar_t self[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self, length);
    folder.resize(folder.rfind(L'\\'));
    // The command line it was given, for the test to check.
    const std::string command_line = [] {
        const wchar_t* line = GetCommandLineW();
        std::string bytes;
        for (; *line != 0; ++line) bytes.push_back(static_cast<char>(*line));
        return bytes;
    }();

    HANDLE pipe = shell_test::CreateCommandPipe(shell_test::kTestUserPipe);
    if (pipe == INVALID_HANDLE_VALUE) return 2;
    HANDLE mutex = CreateMutexW(nullptr, FALSE, shell_test::kTestUserMutex);
    const auto messages = shell_test::ReadBatch(pipe);
    std::string out = command_line + "\n";
    for (const std::string& message : messages)
        out += std::to_string(message.size()) + ":" + message;
    const std::wstring path = folder + L"\\received.bin";
    const std::wstring partial = path + L".part";
    HANDLE file =
        CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
    CloseHandle(file);
    MoveFileW(partial.c_str(), path.c_str());
    CloseHandle(mutex);
    CloseHandle(pipe);
    return 0;
}

#endif  // _WIN32
