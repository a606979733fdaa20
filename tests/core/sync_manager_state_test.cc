/*
 * Checks what the core does at start with its state file sync.dat, once damaged and once good. The
 * fixture points the storage path at a new temporary directory, and the test writes the file there
 * before it calls StartCore. TearDown destroys the manager before it restores the old path and
 * deletes the directory.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <future>
#include <string>

#include "sync/core/core_message_thread.h"
#include "sync/core/storage_paths.h"
#include "sync/core/sync_manager.h"
#include "sync/fs/util/file_guard.h"
#include "sync/logging/pnlog.h"

namespace {

// A file that cannot be opened gives an empty string, which differs from the damaged text the test
// expects.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SyncManagerStateTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
        char pattern[] = "/tmp/vudi_manager_state.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        previous_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(dir_));
        DebugOptions::Create();
    }
    void TearDown() override {
        SyncManager::Destroy();
        SetStoragePath(previous_);
        std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    // Starts the core and waits until its thread loaded the state.
    SyncManager* StartCore() {
        SyncManager::Create();
        SyncManager* manager = SyncManager::GetInstance();
        manager->SetShutdownLimits(1, std::chrono::milliseconds(2000));
        if (!manager->Start(nullptr)) return nullptr;
        std::promise<bool> loaded;
        // The call uses the local promise by reference; the get below waits until it has run.
        PostToMessageThread([&] { loaded.set_value(SyncManager::IsStateLoaded()); });
        return loaded.get_future().get() ? manager : nullptr;
    }

    std::string dir_;
    std::string previous_;
};

TEST_F(SyncManagerStateTest, DamagedStateRaisesTheFileErrorAndStaysOnDisk) {
    const std::string damaged = "d7:version5:3.1.2";  // cut short
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the core starts.
    std::ofstream(dir_ + "/sync.dat") << damaged;
    testing::internal::CaptureStderr();
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(manager->GetCoreState().HasError(SE_SETTINGS_NO_ACCESS, true));
    // Saving reports success although the file must keep its damaged content. The comparison at
    // the end covers this save and the shutdown.
    EXPECT_TRUE(manager->SaveStateFile());
    SyncManager::Destroy();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadAll(dir_ + "/sync.dat"), damaged);
}

TEST_F(SyncManagerStateTest, GoodStateClearsTheErrorAndLoadsItsCounters) {
    const std::string state = "d6:device5:probe13:next_event_idi7e7:version5:3.1.2e";
    ASSERT_TRUE(WriteGuardedFile((dir_ + "/sync.dat").c_str(),
                                 reinterpret_cast<const uint8_t*>(state.data()), state.size()));
    testing::internal::CaptureStderr();
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    EXPECT_FALSE(manager->GetCoreState().HasError(SE_SETTINGS_NO_ACCESS, true));
    EXPECT_EQ(manager->GetDeviceName(), "probe");
    // The stored counter is 7 and is raised before it is returned.
    EXPECT_EQ(manager->GenerateEventId(), 8);
    SyncManager::Destroy();
    testing::internal::GetCapturedStderr();
}

}  // namespace
