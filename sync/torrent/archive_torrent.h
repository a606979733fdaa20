// The transfer of a file whose content already lies in the folder's archive
// of replaced and deleted files: it reserves the archived copy by the
// entry's hash, checks on a disk job that the copy still has the recorded
// size and modification time, and hands it to the files controller, which
// moves it into place. The reservation keeps a second transfer (and the
// archive's expiry) from taking the same copy; when the transfer ends the
// copy is released and, once it has been moved into place, its record is
// dropped and the folder hears that the archive lost it. No peer is
// involved: it takes no connection and loads no metadata.
//
// Threads: core message thread; the check runs on the folder drive's pool
// and reads only this transfer's own fields.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/torrent/base_torrent_file.h"

class ArchiveTorrent final : public BaseTorrentFile {
public:
    explicit ArchiveTorrent(std::shared_ptr<TransferSettings> settings);
    // Releases the reservation; a copy that was moved into place leaves the
    // archive's index.
    ~ArchiveTorrent() override;

    void OnMetadataLoaded() override;
    void StartLoading() override { OnMetadataLoaded(); }
    void Remove(const std::string& reason) override;
    void LogStatus() override;
    bool CanUnload() override { return GetFsRefs() == 0; }
    int32_t GetKind() const override { return kFileTransferArchive; }
    std::string GetDataPath() const override { return archive_path_; }

    bool HasReservedCopy() const { return found_.record != nullptr; }
    const std::string& GetArchivePath() const { return archive_path_; }

private:
    void CheckCopy();
    void OnCopyChecked();

    std::string archive_path_;
    uint64_t archived_size_ = static_cast<uint64_t>(-1);
    int64_t archived_mtime_ = 0;
    std::shared_ptr<SyncTrashFolder> trash_;
    SyncTrashFolder::FoundFile found_;
    uint32_t check_error_ = 0;
    bool check_failed_ = false;
};
