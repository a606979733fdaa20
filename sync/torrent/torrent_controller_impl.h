// The one owner of every loaded per-file transfer of all folders. The files
// controllers register new transfers with it (through their folder's
// FileTransfers, ForFolder), the folders find, prioritise and unload
// transfers through it, and once a second (and once more at shutdown) its
// pass writes each transfer's status, unloads idle or out-prioritised
// transfers, deletes the removed ones nothing references any more and totals
// the bytes each disk still has to receive. It keeps the highest priority of
// the loaded transfers: a download below it is removed ("priority") so that
// the folders of higher priority get the disk and the network first.
//
// Threads: core message thread only (callers hold the core lock); no lock of
// its own.
#pragma once

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/file_transfers.h"
#include "sync/torrent/torrent_controller.h"

class DirectTransferMemory;
class GlobalFileLookup;
struct RunContext;

class TorrentControllerImpl final : public TorrentController {
public:
    explicit TorrentControllerImpl(std::shared_ptr<RunContext> context);
    ~TorrentControllerImpl() override;

    // Takes the transfer over: registered under its full path, counted as an
    // upload when it had a local copy, and its priority joins the maximum.
    void AddTorrent(std::shared_ptr<BaseTorrentFile> torrent);
    // Removes the first transfer of the entry; false when none is loaded.
    bool RemoveTorrentOf(const SyncFileEntry& entry, const std::string& reason);
    std::shared_ptr<BaseTorrentFile> FindByPath(const std::string& full_path) const;
    uint64_t GetUnwrittenBytes(uint64_t disk_key) const override;
    // Deletes the transfer now when it is removed and unreferenced.
    void DeleteIfDone(BaseTorrentFile* torrent);
    int32_t GetMaxPriority() const override { return max_priority_; }
    // The index of local copies that new piece transfers ask before they
    // download (none: they download).
    void SetGlobalFileLookup(std::shared_ptr<GlobalFileLookup> lookup) {
        global_lookup_ = std::move(lookup);
    }
    uint64_t GetUploadCount() const override { return upload_count_; }
    size_t GetCount() const { return torrents_.size(); }
    // Every loaded transfer, in the order they were loaded.
    const std::vector<std::shared_ptr<BaseTorrentFile>>& GetTorrents() const { return torrents_; }
    size_t GetTorrentCount() const override { return torrents_.size(); }
    // How often the pass gave the heap's free memory back to the system.
    uint32_t GetHeapReleases() const { return heap_releases_; }
    // Seconds without a loaded transfer after which the pass does that the
    // first time; it does again each time the wait has doubled, this many
    // times in all.
    static constexpr int64_t kHeapReleaseIdleSeconds = 5;
    static constexpr int kHeapReleasesPerBurst = 6;

    // TorrentController.
    void UnloadAll() override;
    void ForceUnload() override;
    bool IsEmpty() const override { return torrents_.empty(); }
    BaseTorrentFile* FindTorrent(const SyncFileEntry& entry) const override;
    bool HasTorrent(const SyncFileEntry& entry) const override {
        return FindTorrent(entry) != nullptr;
    }
    void RemoveTorrent(const SyncFileEntry& entry, const std::string& reason) override {
        RemoveTorrentOf(entry, reason);
    }
    std::shared_ptr<FileTransfers> ForFolder(
        std::shared_ptr<SyncFilesController> controller,
        std::weak_ptr<TorrentFolderListener> listener) override;
    void SetSharePriority(int32_t priority, const ByteVector& folder_id) override;
    bool HasShare(const ByteVector& folder_id) const override;
    void UnloadByShareId(const ByteVector& folder_id) override;
    uint64_t GetDirectMemoryHeld() const override;

    // A new transfer of the kind the request asks for, initialised for its
    // folder; null when none can be made (an entry without pieces, a kind
    // this engine does not run).
    std::shared_ptr<BaseTorrentFile> MakeTorrent(const FileTransferRequest& request,
                                                 std::weak_ptr<TorrentFolderListener> listener);

private:
    // A whole-file transfer of the version the request names; null when the
    // first version cannot describe the file.
    std::shared_ptr<BaseTorrentFile> MakeDirectTorrent(
        const FileTransferRequest& request, std::weak_ptr<TorrentFolderListener> listener);
    // Whether the removed transfer may be deleted now (logged).
    bool CanDelete(const BaseTorrentFile& torrent) const;
    void ForgetTorrent(const BaseTorrentFile& torrent);
    // Once no transfer has been loaded for a while after some were: what the
    // transfers' buffers held is free, but the allocator keeps it mapped.
    void ReleaseHeapWhenIdle();

    std::shared_ptr<RunContext> context_;
    std::shared_ptr<DirectTransferMemory> direct_memory_;
    std::shared_ptr<GlobalFileLookup> global_lookup_;
    std::map<uint64_t, uint64_t> unwritten_;
    uint64_t upload_count_ = 0;
    std::vector<std::shared_ptr<BaseTorrentFile>> torrents_;
    std::map<std::string, BaseTorrentFile*> by_path_;
    int32_t max_priority_ = INT_MIN;
    // The steady second the last transfer went; -1 while some are loaded
    // (or were since the last pass), 0 once the heap was released after them.
    int64_t idle_since_ = 0;
    uint32_t heap_releases_ = 0;
    int64_t next_heap_release_ = kHeapReleaseIdleSeconds;
    // The folders' registries hold it weakly: they stop finding and making
    // transfers once the controller is gone.
    std::shared_ptr<TorrentControllerImpl*> self_;
};
