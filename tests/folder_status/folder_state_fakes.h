// Stand-ins for what a folder's state reads of its folder: file entries whose
// answers a test sets in public fields, links that find an entry while the
// test keeps it, and a folder that records what its listeners were told.
// A clock fixture puts the records' steady and wall clocks in the test's
// hands.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/base_error.h"
#include "sync/folder_status/folder_entry.h"
#include "sync/folder_status/folder_state_owner.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/keys/peer_id.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/files/path_vector.h"

namespace folderstate {

// Made by MakeEntry; a link finds it while the test holds it and `alive` is
// set (clear it to stand for an entry replaced by another version).
class FakeEntry final : public FolderEntry, public std::enable_shared_from_this<FakeEntry> {
public:
    int32_t serial = 0;
    int32_t type = kFile;
    int64_t size = 100;
    uint32_t pieces = 4;
    uint32_t have = 0;
    bool downloading = false;
    bool invalidated = false;
    int64_t local_change_time = 0;
    uint32_t state = kCreated;
    // What GetState(true) and IsCreated(true) see above the entry.
    bool ancestors_created = true;
    uint32_t fs_errors = 0;
    uint8_t lock_type = 0;
    bool name_on_disk = false;
    std::set<uint64_t> held_pieces;
    bool needs_download = true;
    std::string path;       // relative, '/' between names
    std::string full_path;  // "/root/" + path
    bool alive = true;

    int32_t GetSerial() const override { return serial; }
    int32_t GetType() const override { return type; }
    int64_t GetSize() const override { return size; }
    uint32_t GetPieceCount() const override { return pieces; }
    uint32_t GetHaveCount() const override { return have; }
    bool IsDownloadRunning() const override { return downloading; }
    bool IsInvalidated() const override { return invalidated; }
    int64_t GetLocalChangeTime() const override { return local_change_time; }
    uint32_t GetState(bool recursive) const override {
        if (recursive && state == kCreated && !ancestors_created) return kDeleted;
        return state;
    }
    bool IsCreated(bool ancestors) const override { return GetState(ancestors) == kCreated; }
    bool HasFSError(uint32_t mask) const override { return (fs_errors & mask) != 0; }
    uint8_t GetLockType() const override { return lock_type; }
    bool HasNameOnDisk() const override { return name_on_disk; }
    bool HasPiece(uint64_t piece) const override { return held_pieces.count(piece) != 0; }
    bool NeedsDownload(const TransferSettings* settings) const override {
        return settings != nullptr && type == kFile && needs_download;
    }
    std::string GetPath() const override { return path; }
    std::string GetFullPath() const override { return full_path; }
    PathVector GetPathVector() const override { return PathVector(path, '/'); }
    FileEntryLink MakeLink() const override {
        return FileEntryLink(serial, std::make_shared<Target>(
                                         std::const_pointer_cast<FakeEntry>(shared_from_this())));
    }

private:
    class Target final : public FileEntryLink::Target {
    public:
        explicit Target(std::weak_ptr<FakeEntry> entry) : entry_(std::move(entry)) {}
        const FolderEntry* Get() const override {
            std::shared_ptr<FakeEntry> entry = entry_.lock();
            return entry && entry->alive ? entry.get() : nullptr;
        }

    private:
        std::weak_ptr<FakeEntry> entry_;
    };
};

// A file entry at the relative path with the serial number.
inline std::shared_ptr<FakeEntry> MakeEntry(int32_t serial, const std::string& path) {
    auto entry = std::make_shared<FakeEntry>();
    entry->serial = serial;
    entry->path = path;
    entry->full_path = "/root/" + path;
    return entry;
}

// A folder of fake entries and peers that records what it was told.
class FakeOwner : public NullFolderStateOwner {
public:
    struct Event {
        RecordEvent event;
        std::shared_ptr<BaseTransferError> record;
    };

    FakeOwner() : settings(std::make_shared<TransferSettings>()) {
        TransferSettings::InitDefinitions(settings);
    }

    void NotifyRecordEvent(RecordEvent event,
                           const std::shared_ptr<BaseTransferError>& record) override {
        events.push_back({event, record});
    }
    std::string GetStateLogName() const override { return "AAAA:BBBB"; }
    std::shared_ptr<TransferSettings> GetStateSettings() const override { return settings; }
    const GeneralSettings& GetStateGeneralSettings() const override { return *general; }
    bool HasFilesController() const override { return has_files; }
    FileEntryLink FindLocalEntry(const std::string& local_path) const override {
        for (const auto& entry : entries) {
            if (entry->full_path == local_path) return entry->MakeLink();
        }
        return FileEntryLink();
    }
    FileEntryLink FindEntry(const std::string& relative_path) const override {
        for (const auto& entry : entries) {
            if (entry->path == relative_path) return entry->MakeLink();
        }
        return FileEntryLink();
    }
    bool GetPeerSyncResult(const PeerID& peer, SYNC_ERROR* result) const override {
        for (const auto& [id, code] : peers) {
            if (id == peer) {
                *result = code;
                return true;
            }
        }
        return false;
    }
    bool CanWrite() const override { return can_write; }
    bool IsMasterShareFilesJob() const override { return master_share_job; }
    void ScheduleUpdatePeersStat(const char* reason) override { scheduled.push_back(reason); }

    // How many of the events were of that kind.
    size_t Count(RecordEvent event) const {
        size_t count = 0;
        for (const Event& told : events) count += told.event == event ? 1 : 0;
        return count;
    }

    std::shared_ptr<TransferSettings> settings;
    // The general settings of the folder's core: a record of the test's own.
    std::shared_ptr<GeneralSettings> general = std::make_shared<GeneralSettings>();
    bool has_files = true;
    std::vector<std::shared_ptr<FakeEntry>> entries;
    std::vector<std::pair<PeerID, SYNC_ERROR>> peers;
    bool can_write = false;
    bool master_share_job = false;
    std::vector<std::string> scheduled;
    std::vector<Event> events;
};

// The records' clocks, moved by the test.
class RecordClockTest : public testing::Test {
protected:
    static constexpr int64_t kWallStart = 1700000000;
    static constexpr int64_t kSteadyStart = 5000;

    void SetUp() override {
        steady_ = kSteadyStart;
        wall_ = kWallStart;
        ErrorClock::Set(&Steady, &Wall);
    }
    void TearDown() override { ErrorClock::Set(nullptr, nullptr); }
    static void Advance(int64_t seconds) {
        steady_ += seconds;
        wall_ += seconds;
    }

    static int64_t Steady() { return steady_; }
    static int64_t Wall() { return wall_; }
    static inline int64_t steady_ = kSteadyStart;
    static inline int64_t wall_ = kWallStart;
};

}  // namespace folderstate
