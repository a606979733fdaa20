// The fixture of the strategy tests: a fake controller over a real tree under
// a temporary root, entries made the way the folder makes them, and the
// controller's log lines switched on.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/logging/log_file.h"
#include "sync/util/file_kinds.h"
#include "tests/fs/log_lines.h"
#include "tests/fs/scoped_event_ids.h"
#include "tests/fs/strategy/fake_strategy_controller.h"

namespace strategytest {

class StrategyTest : public testing::Test {
protected:
    void SetUp() override {
        StartTestLog();
        saved_mask_ = DebugOptions::Get()->GetLogMask();
        DebugOptions::Get()->SetLogMask(saved_mask_ | LOG_FS | LOG_DETAIL3);
        key_ = WritableKey();
        controller_ = std::make_unique<FakeStrategyController>("/root", key_);
    }
    void TearDown() override { DebugOptions::Get()->SetLogMask(saved_mask_); }

    // "FC[<key>]: " and the text: a whole log line of the controller.
    std::string Line(const std::string& text) const {
        return "FC[" + key_->ToTString() + "]: " + text;
    }

    // A tree entry of this device, present on disk.
    SyncFileEntry* Add(const std::string& path, int32_t type) {
        SyncFileEntry* entry = controller_->GetFolderTree().Insert(
            SyncFileEntry(*key_, PathVector(path, '/'), "/root", type));
        if (entry) entry->SetExistsOnDisk(true);
        return entry;
    }
    // A file or stream with content, `have` of its `pieces` held.
    SyncFileEntry* AddSized(const std::string& path, uint32_t pieces, uint32_t have,
                            int32_t type = kEntryFile) {
        SyncFileEntry detached(*key_, PathVector(path, '/'), "/root", entrytest::Sha1(path), pieces,
                               65536 * pieces, type);
        SyncFileEntry* entry = controller_->GetFolderTree().Insert(detached);
        if (entry) entry->SetHaveCount(have, -1);
        return entry;
    }
    SyncFileEntry* Find(const std::string& path) { return controller_->LookupEntry(path); }
    // The change the controller hands over for a path: what the tree has
    // there (or null) and what the disk shows.
    static LocalChange Change(const std::string& path, SyncFileEntry* entry,
                              const SyncFileEntry& on_disk) {
        LocalChange change;
        change.path = path;
        change.entry = entry;
        change.new_entry = &on_disk;
        return change;
    }

    // Deletions are stamped with event numbers.
    ScopedEventIds event_ids_;
    std::shared_ptr<FolderKey> key_;
    std::unique_ptr<FakeStrategyController> controller_;
    uint32_t saved_mask_ = 0;
};

}  // namespace strategytest
