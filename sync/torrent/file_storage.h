// The open-file cache of one piece transfer: one cached handle of the
// entry's original, complete file (read when serving or rechecking, held
// under an opportunistic lock while open) and one of the suffix file, the
// partial download that becomes the file once complete. Handles open on
// first use and stay open until closed; a newly opened suffix file gets its
// size prepared unless the transfer already holds pieces, whose data it must
// keep.
//
// Threads: the transfer uses it on the core message thread and its disk jobs
// on disk threads: every handle operation holds the storage's recursive
// lock. The handles' own reads and writes run outside it, through the shared
// handles handed out. The user count is changed on the core thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sync/fs/opp_lock.h"

class BaseTorrentFile;
class SyncFileEntry;
class SyncHandle;

// Which file a disk job addresses.
enum FileStorageFileType : int32_t {
    kFileStorageSuffix = 0,
    kFileStorageOriginal = 1,
};

class FileStorage final : public OppLockListener {
public:
    explicit FileStorage(BaseTorrentFile* owner);
    ~FileStorage() override;
    FileStorage(const FileStorage&) = delete;
    FileStorage& operator=(const FileStorage&) = delete;

    // Chooses the two paths and handle kinds; opens nothing.
    void Init(const SyncFileEntry& entry);
    // Tests put handles that fail on purpose in place of the two made by
    // Init (after Init; both closed).
    void SetHandlesForTesting(std::shared_ptr<SyncHandle> original,
                              std::shared_ptr<SyncHandle> suffix);
    void SetPieceLayout(uint32_t count, uint32_t size);
    uint64_t GetPieceSize(uint64_t piece) const;
    uint64_t GetFileSize() const { return file_size_; }

    // The original file's handle (open or not); mode -1, 0 or 3 only.
    std::shared_ptr<SyncHandle> OpenOriginal(int32_t mode, int32_t* error);
    // The suffix file's handle (open or not).
    std::shared_ptr<SyncHandle> OpenFile(int32_t mode, int32_t* error);
    // The original for type 1; otherwise the suffix file, read-write without
    // creating for the read modes 0 and 3.
    std::shared_ptr<SyncHandle> GetHandle(int32_t type, int32_t mode, int32_t* error);
    void CloseOriginal();
    // Closes both.
    void CloseHandle();
    bool HasOpenHandle();
    std::string GetPath(int32_t type) const;
    bool IsAsync() const { return async_; }

    void AddUser() { ++users_; }
    void ReleaseUser() { --users_; }
    int32_t GetUsers() const { return users_; }

    // OppLockListener: another program wants the original file.
    void OnOppLockBroken() override;

private:
    // Under the lock.
    void CloseOriginalLocked();
    void CloseSuffixLocked();
    void PrepareSuffix(int32_t* error);

    BaseTorrentFile* owner_;
    int32_t users_ = 0;
    bool async_ = false;
    bool executable_ = false;
    uint32_t kind_ = 1;
    uint64_t piece_count_ = 0;
    uint64_t piece_size_ = 0;
    uint64_t file_size_ = 0;
    std::recursive_mutex lock_;
    std::shared_ptr<SyncHandle> original_;
    std::shared_ptr<SyncHandle> suffix_;
    std::shared_ptr<OppLock> opp_lock_;
    std::string original_path_;
    std::string suffix_path_;
    std::string upload_state_;
    int64_t last_check_ = 0;
};
