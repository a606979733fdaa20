// Fixture trees for the Explorer objects: sync folders with their ".sync"
// folder and settings record, placeholders with status records, and the
// registry values the objects read, all removed again after each test.
#pragma once

#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "sync/shell/win_text.h"
#include "tests/shell/windows/com_host.h"
#include "tests/shell/windows/wine_fixture.h"

namespace shell_test {

struct FolderRecord {
    int type = 2;
    bool selective = true;
    bool no_remove_all = false;
    std::string owner = "<me>";  // the current user
};

class ShellObjectTest : public WineFolderTest {
protected:
    void SetUp() override {
        WineFolderTest::SetUp();
        user_ = shell::WideToUtf8(shell::GetCurrentUserName());
        ClearRegistry();
    }
    void TearDown() override {
        ClearRegistry();
        WineFolderTest::TearDown();
    }
    static void ClearRegistry() {
        RegDeleteTreeW(HKEY_CURRENT_USER, kSettingsKeyPath);
        RegDeleteTreeW(HKEY_CURRENT_USER, kUninstallKeyPath);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kUninstallKeyPath);
    }

    std::wstring MakeSyncFolder(const std::wstring& name, const FolderRecord& record) {
        const std::wstring folder = MakeFolder(name);
        MakeFolder(name + L"\\.sync");
        MakeFile(name + L"\\.sync\\ID", "id");
        const std::string owner = record.owner == "<me>" ? user_ : record.owner;
        std::string bytes = "d";
        if (record.no_remove_all) bytes += "31:disable_remove_from_all_devicesi1e";
        bytes += "4:modei" + std::to_string(record.selective ? 1 : 0) + "e";
        bytes += "5:owner" + std::to_string(owner.size()) + ":" + owner;
        bytes += "4:typei" + std::to_string(record.type) + "ee";
        MakeFile(name + L"\\.sync\\FolderType", bytes);
        return folder;
    }
    // A file with a status record; status -2 writes none.
    std::wstring MakeItem(const std::wstring& name, int status = -2,
                          bool folder_placeholder = false) {
        const std::wstring path = MakeFile(name, "x");
        if (status != -2 || folder_placeholder) {
            std::string record = "d10:pns_statusi" + std::to_string(status) + "e";
            if (folder_placeholder) record += "8:pns_typei2e";
            SetStream(path, L"com.vantrel.Vudi", record + "e");
        }
        return path;
    }

    std::string user_;
};

}  // namespace shell_test

#endif  // _WIN32
