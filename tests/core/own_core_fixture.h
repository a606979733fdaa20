// A test with a core of its own (not the process's instance) on the test's
// storage folder, as a program runs one: entries are numbered as the
// program's core numbers them, and checks run on the core's message thread.
// Its general settings are a record of the test's own, which the test sets
// in place of the process's.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "sync/app/sync_manager.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/settings/global_settings.h"
#include "tests/core/core_storage_fixture.h"

class OwnCoreTest : public CoreStorageTest {
protected:
    void SetUp() override {
        CoreStorageTest::SetUp();
        // Only the program's core numbers the entries' local changes.
        SyncFileEntry::SetEventIdSource([]() -> int64_t {
            static std::atomic<int64_t> next{1};
            return next++;
        });
    }
    void TearDown() override {
        core_.reset();
        SyncFileEntry::SetEventIdSource(nullptr);
        CoreStorageTest::TearDown();
    }

    // Starts a core on the storage folder and waits for its thread, which
    // loads the state it holds first.
    void StartOwnCore() {
        SyncManager::CoreOptions options;
        options.storage_path = store_;
        options.general_settings = general_;
        core_ = std::make_unique<SyncManager>(options);
        core_->SetShutdownLimits(1, std::chrono::milliseconds(2000));
        ASSERT_TRUE(core_->Start(nullptr));
        ASSERT_TRUE(Holds([] { return true; }));
    }

    // Runs the check on the core's thread until it holds (30 s at most).
    bool Holds(const std::function<bool()>& check, int seconds = 30) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            std::promise<bool> answer;
            if (!core_->GetMessageThread().Post([&] { answer.set_value(check()); })) return false;
            if (answer.get_future().get()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::shared_ptr<GeneralSettings> general_ = std::make_shared<GeneralSettings>();
    std::unique_ptr<SyncManager> core_;
};
