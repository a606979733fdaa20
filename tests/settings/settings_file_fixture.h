// Shared set-up of the settings tests: a temporary storage folder, every
// global setting back at its default, and a core link that records what the
// settings code reports to the core.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/setting_access.h"
#include "sync/settings/settings_core_link.h"
#include "sync/settings/settings_file.h"
#include "sync/util/files/storage_paths.h"
#include "tests/support/temp_folder.h"

namespace settings_test {

// Every setting at its default, byte values empty, no read-only marks.
inline void ResetAllSettings() {
    setting_access::ForEachSetting([](uint32_t id, SettingEntry& e) {
        ApplySettingDefault(id);
        if (e.kind() == kSettingFixedBytes || e.kind() == kSettingBytes)
            setting_access::Bytes(e).Clear();
        e.readOnly = 0;
    });
}

class RecordingCoreLink : public SettingsCoreLink {
public:
    bool IsStateLoaded() override { return state_loaded; }
    void UpdateSettingsFileError(const char* file_name, bool ok) override {
        reports.emplace_back(file_name, ok);
    }
    void NotifySettingsLoaded() override { ++loaded_notifications; }
    void NotifySettingChanged(const std::string& key) override { changed_keys.push_back(key); }

    bool state_loaded = true;
    std::vector<std::pair<std::string, bool>> reports;
    int loaded_notifications = 0;
    std::vector<std::string> changed_keys;
};

class SettingsFixture : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        InitLogFile();
        DebugOptions::Create();
        ResetAllSettings();
        ResetSettingsFileState();
        ASSERT_TRUE(SetStoragePath(folder_.path()));
        SetSettingsCoreLink(&link_);
    }
    void TearDown() override {
        SetSettingsCoreLink(nullptr);
        ResetAllSettings();
        ResetSettingsFileState();
        SetStoragePath("");
        DebugOptions::Get()->SetDebugLogging(false);
    }
    std::string FilePath(const char* name = kSettingsFileName) const {
        return folder_.path() + "/" + name;
    }

    TempFolder folder_;
    RecordingCoreLink link_;
};

}  // namespace settings_test
