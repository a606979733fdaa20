// A test that runs the real core in a temporary storage folder of its own
// (`store_`, inside the test's folder, where the test makes its shared
// folders): the folder is made and set before each test; the core is
// destroyed, the settings it loaded or changed are put back to their defaults
// and the folder is removed after it. As after the program's start, the
// settings count as loaded, so the core may save them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

#include "sync/app/sync_manager.h"
#include "sync/cloud/cloud_retry_pauses.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/settings_file.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/files/file_guard.h"
#include "sync/util/files/storage_paths.h"
#include "tests/settings/settings_file_fixture.h"
#include "tests/support/temp_folder.h"

class CoreStorageTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        previous_ = GetStoragePath();
        // Beside the folders the tests make: a folder may not overlap it.
        store_ = dir_ + "/store";
        ASSERT_EQ(mkdir(store_.c_str(), 0700), 0);
        ASSERT_TRUE(SetStoragePath(store_));
        DebugOptions::Create();
        ResetSettingsFileState();
        MarkSettingsLoaded();
    }
    void TearDown() override {
        SyncManager::Destroy();
        settings_test::ResetAllSettings();
        ResetSettingsFileState();
        SetStoragePath(previous_);
        TempFolderTest::TearDown();
    }

    // Starts the core and waits until its thread loaded the state; null when
    // it did not start (made_ is the core, started or not).
    SyncManager* StartCore(SyncManager::CoreOptions options = {}) {
        SyncManager* manager = SyncManager::Create(std::move(options));
        made_ = manager;
        manager->SetShutdownLimits(1, std::chrono::milliseconds(2000));
        // The folders these tests make would otherwise ask the built-in
        // trackers for peers.
        manager->GetRunContext()->settings->Set<bool>(TS_folder_defaults_use_tracker, false);
        // The cloud places these tests add reach no store: the requests'
        // retries fail as they would, without waiting out their pauses.
        CloudRetryPauses no_waits;
        no_waits.sleep = [](uint32_t) {};
        no_waits.timer_delay_us = [](uint32_t) -> uint64_t { return 0; };
        manager->SetCloudRetryPauses(std::move(no_waits));
        if (!manager->Start(nullptr)) return nullptr;
        std::promise<bool> loaded;
        PostToMessageThread([&] { loaded.set_value(SyncManager::IsStateLoaded()); });
        return loaded.get_future().get() ? manager : nullptr;
    }

    // The payload of the state file as written.
    std::string SavedState() const {
        size_t len = 0;
        int error = 0;
        uint8_t* data = ReadGuardedFile((store_ + "/sync.dat").c_str(), &len, &error, 0);
        if (data == nullptr) return std::string();
        std::string content(reinterpret_cast<char*>(data), len);
        free(data);
        return content;
    }

    std::string store_;
    std::string previous_;
    SyncManager* made_ = nullptr;
};
