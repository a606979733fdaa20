// A fixture for tests of the files controller on a temporary folder: the
// controller (the plain one, or another kind) is set up on a root with a key
// and its trees, without its tasks or threads, and its log lines reach the
// log ring.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "sync/core/core_lock.h"
#include "sync/core/run_context.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/base64.h"
#include "sync/util/byte_vector.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/log_lines.h"
#include "tests/fs/scoped_event_ids.h"
#include "tests/support/temp_folder.h"

template <class Controller>
class ControllerFolderTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        lines_ = std::make_unique<ControllerLines>();
        context_ = std::make_shared<RunContext>();
        // The folder's core keeps a record of its own, so what a test sets
        // there never reaches the process's or the next test.
        context_->general_settings = std::make_shared<GeneralSettings>();
        settings_ = std::make_shared<TransferSettings>(context_->settings);
        key_ = MakeKey();
        ASSERT_TRUE(key_);
        root_ = dir_ + "/folder";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        controller_ = std::make_shared<Controller>(settings_, context_);
        {
            CoreLock lock;
            ASSERT_TRUE(controller_->SetUpBare(root_, key_, MakeStore()));
        }
        RefreshCachedClocks();
    }
    // The folder's key, made before the controller is set up with it.
    virtual std::shared_ptr<FolderKey> MakeKey() {
        return FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x09').data(), 20))));
    }
    // The folder's store; null: the root's own.
    virtual std::shared_ptr<FSBridgeImplBase> MakeStore() { return nullptr; }
    void TearDown() override {
        controller_.reset();
        lines_.reset();
        TempFolderTest::TearDown();
    }

    // Local changes and deletions are stamped with event numbers.
    ScopedEventIds event_ids_;
    std::unique_ptr<ControllerLines> lines_;
    std::shared_ptr<RunContext> context_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<FolderKey> key_;
    std::string root_;
    std::shared_ptr<Controller> controller_;
};
