// The two bounds of one delivery to the application: one that never comes up
// and one that stops reading mid-message each end the batch, so that no
// sender thread of Explorer's is held.
#ifdef _WIN32
#include "sync/shell/menu/command_pipe.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "sync/shell/com_server.h"
#include "tests/shell/windows/pipe_server.h"
#include "tests/shell/windows/shell_fixture.h"

namespace {

constexpr shell::CommandWaits kShortWaits{1, 1000};
// Long enough for a loaded machine, short against the production bounds.
constexpr DWORD kSenderLimitMs = 20000;

struct Delivery {
    shell::ComModule* module;
    std::wstring pipe;
    std::vector<std::string> batch;
};

DWORD WINAPI Deliver(void* parameter) {
    auto* delivery = static_cast<Delivery*>(parameter);
    shell::DeliverCommandBatch(*delivery->module, delivery->pipe, delivery->batch, kShortWaits);
    return 0;
}

// Runs the delivery on a thread of its own; true when it ended within the
// limit (the thread is otherwise left to the process).
bool DeliveryEnds(Delivery* delivery) {
    HANDLE thread = CreateThread(nullptr, 0, Deliver, delivery, 0, nullptr);
    if (thread == nullptr) return false;
    const bool ended = WaitForSingleObject(thread, kSenderLimitMs) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return ended;
}

class CommandPipeTest : public shell_test::ShellObjectTest {
protected:
    shell::ComModule module_{L"command_pipe_test.log"};
};

// A per-user application that starts and never announces its pipe: the
// sender gives up and sends nothing, not even once the pipe appears.
TEST_F(CommandPipeTest, AnApplicationThatNeverServesEndsTheBatch) {
    const std::wstring install = MakeFolder(L"install");
    ASSERT_TRUE(CopyFileW((shell_test::ProgramFolder() + L"\\fake_application.exe").c_str(),
                          (install + L"\\Vantrel Vudi.exe").c_str(), FALSE));
    shell_test::SetRegistryText(HKEY_CURRENT_USER, shell_test::kUninstallKeyPath,
                                L"InstallLocation", install);
    ASSERT_TRUE(SetEnvironmentVariableW(L"VUDI_FAKE_APPLICATION_SILENT", L"1"));
    Delivery delivery{&module_, L"", {"d6:actioni3e4:lasti1ee"}};
    const bool ended = DeliveryEnds(&delivery);
    SetEnvironmentVariableW(L"VUDI_FAKE_APPLICATION_SILENT", nullptr);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(shell_test::Exists(install + L"\\received.bin"));

    // A pipe that comes up afterwards hears nothing of that batch.
    HANDLE pipe = CreateNamedPipeW(
        shell_test::kTestUserPipe, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, shell_test::kTestUserMutex);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ConnectNamedPipe(pipe, &overlapped);
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 2000), static_cast<DWORD>(WAIT_TIMEOUT));
    CancelIoEx(pipe, &overlapped);
    CloseHandle(overlapped.hEvent);
    CloseHandle(mutex);
    CloseHandle(pipe);
}

// An application that takes the connection and never reads: the first
// message, larger than the pipe's buffer, stalls; the batch ends there and
// the messages after it are never written (that a later batch still gets
// through is WinContextMenuTest.ServerClosingMidBatch's).
TEST_F(CommandPipeTest, AServerThatStopsReadingMidMessageEndsTheBatch) {
    HANDLE pipe = shell_test::CreateCommandPipe(shell_test::kTestUserPipe);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    const std::string big = "d6:actioni3e5:filesl" + std::string(300000, 'x') + "ee";
    Delivery delivery{&module_, shell_test::kTestUserPipe, {big, big, "d4:lasti1ee"}};
    EXPECT_TRUE(DeliveryEnds(&delivery));

    // What is left in the pipe, read now: never a whole second message or
    // the batch's last one.
    std::vector<std::string> messages;
    std::string message;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        const BOOL ok = ReadFile(pipe, buffer, sizeof(buffer), &got, nullptr);
        if (!ok && GetLastError() != ERROR_MORE_DATA) break;
        message.append(buffer, got);
        if (!ok) continue;
        messages.push_back(message);
        message.clear();
    }
    EXPECT_LE(messages.size(), 1u);
    for (const std::string& m : messages) EXPECT_FALSE(shell_test::IsLastMessage(m));
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
}

}  // namespace

#endif  // _WIN32
