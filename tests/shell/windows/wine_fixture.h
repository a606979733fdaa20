// Helpers of the Windows tests: a fresh folder under the prefix's temporary
// folder, removed with everything in it afterwards, files and named streams
// written through plain Win32 calls (not the code under test), and commands
// of the prefix such as "reg add" run to completion.
#pragma once

#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "sync/shell/win_handle.h"

namespace shell_test {

inline bool WriteBytes(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok =
        bytes.empty() ||
        (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size());
    CloseHandle(file);
    return ok;
}

inline std::string ReadBytes(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0)
        bytes.append(buffer, got);
    CloseHandle(file);
    return bytes;
}

inline bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Runs a command line of the prefix (reg.exe, ...) and waits; its exit code.
// `environment`: a block for CreateProcessW's UTF-16 form; empty: this
// process's.
inline DWORD RunCommand(const std::wstring& command_line, std::wstring environment = {}) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    std::wstring line = command_line;
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                        environment.empty() ? nullptr : environment.data(), nullptr, &startup,
                        &process)) {
        return ~0u;
    }
    WaitForSingleObject(process.hProcess, 60000);
    DWORD code = ~0u;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

class WineFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH, temp);
        static int counter = 0;
        std::wstring base(temp);
        while (!base.empty() && base.back() == L'\\') base.pop_back();
        // A folder left by an earlier run (a loaded library cannot be
        // deleted) takes the next name.
        do {
            root_ = base + L"\\vudi_shell_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                    std::to_wstring(++counter);
        } while (!CreateDirectoryW(root_.c_str(), nullptr) &&
                 GetLastError() == ERROR_ALREADY_EXISTS);
        const DWORD attributes = GetFileAttributesW(root_.c_str());
        ASSERT_TRUE(attributes != INVALID_FILE_ATTRIBUTES &&
                    (attributes & FILE_ATTRIBUTE_DIRECTORY));
    }
    void TearDown() override { shell::DeleteDirectoryTree(root_); }

    std::wstring Path(const std::wstring& name) const { return root_ + L"\\" + name; }
    std::wstring MakeFile(const std::wstring& name, const std::string& bytes = "") {
        const std::wstring path = Path(name);
        EXPECT_TRUE(WriteBytes(path, bytes));
        return path;
    }
    std::wstring MakeFolder(const std::wstring& name) {
        const std::wstring path = Path(name);
        EXPECT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
        return path;
    }
    static void SetStream(const std::wstring& path, const std::wstring& stream,
                          const std::string& bytes) {
        ASSERT_TRUE(WriteBytes(path + L":" + stream, bytes));
    }

    std::wstring root_;
};

}  // namespace shell_test

#endif  // _WIN32
