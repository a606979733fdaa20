// A core test whose folders joined by link are made in a "Folders" folder of
// the test's own, as the program makes them in the user's folders place; the
// place the settings held before is put back after the test. The program's
// core, which these tests start, runs on the process's record, so that is
// where the place is set, before the core starts.
#pragma once

#include <sys/stat.h>

#include <string>

#include "sync/settings/global_settings.h"
#include "tests/core/core_storage_fixture.h"

class FoldersStorageTest : public CoreStorageTest {
protected:
    void SetUp() override {
        CoreStorageTest::SetUp();
        folders_ = dir_ + "/Folders";
        ASSERT_EQ(mkdir(folders_.c_str(), 0700), 0);
        previous_folders_ = ProcessGeneralSettings()->folders_storage_path.Copy();
        ProcessGeneralSettings()->folders_storage_path.Set(folders_);
    }
    void TearDown() override {
        SyncManager::Destroy();
        ProcessGeneralSettings()->folders_storage_path.Set(previous_folders_);
        CoreStorageTest::TearDown();
    }

    std::string folders_;

private:
    std::string previous_folders_;
};
