// The figures of one folder: what each peer and the folder still have to
// exchange, the folder's size counters, its speeds, transferred totals and
// times left, the upload work of its priority peers, and the data status
// those figures give. The folder owns one and feeds it: a pass over the tree
// (the "UpdatePeersStat" task), a speed sample once a second, the bytes its
// file transfers move and the files it completes.
//
// The figures tell the folder's listeners of what changed in them; the
// events name the transfer given at construction.
//
// Threads: core message thread (under the core lock); the speeds are also
// read from other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/keys/peer_id.h"
#include "sync/transfer/folder_size_stats.h"
#include "sync/transfer/transfer_stats.h"
#include "sync/util/speed_counter.h"

class BaseTransfer;
class ByteVector;
class CoreListenerList;
class FolderKey;
class FolderState;
class SyncFilesController;
class SyncPeer;
class TransferSettings;

// What the figures read of the folder they count for, and what they ask of
// it.
class TransferFiguresFolder {
public:
    virtual ~TransferFiguresFolder() = default;
    // The files controller once it exists and finished loading; null before.
    virtual SyncFilesController* GetLoadedFilesController() const = 0;
    virtual std::shared_ptr<TransferSettings> GetFiguresSettings() const = 0;
    // The folder's key; null without one.
    virtual const FolderKey* GetFiguresKey() const = 0;
    // The speeds of the folder's tunnels, download in the high 32 bits;
    // 0 without a discovery.
    virtual uint64_t GetTunnelSpeeds() const = 0;
    // The size of the folder's files on disk changed.
    virtual void OnSizeOnDiskChanged() = 0;
    // A peer that had something to exchange has nothing left.
    virtual void OnSyncedWithPeer(const SyncPeer& peer) = 0;
    // Arms the next pass over the tree.
    virtual void ScheduleFiguresPass(const char* reason) = 0;
    virtual std::string GetFiguresLogName() const = 0;
};

class TransferFigures {
public:
    // What the folder's data is doing, from its figures: 3 downloading, 4
    // uploading (whether or not files wait for a source), 5 both, 6 files
    // to download but no source, 7 nothing to exchange.
    enum DataStatus : int32_t {
        kStatusDownloading = 3,
        kStatusUploading = 4,
        kStatusDownloadingAndUploading = 5,
        kStatusNoSource = 6,
        kStatusIdle = 7,
    };

    // `peers` is the folder's list of peers, read at each pass; `subject` is
    // what the listeners' events name.
    TransferFigures(TransferFiguresFolder& folder, FolderState& state,
                    const std::vector<std::shared_ptr<SyncPeer>>& peers,
                    CoreListenerList& listeners, BaseTransfer* subject);
    TransferFigures(const TransferFigures&) = delete;
    TransferFigures& operator=(const TransferFigures&) = delete;

    // One pass over the tree: what each peer and the folder still have to
    // exchange, the size figures and the files no peer can provide. Nothing
    // before the files controller finished loading.
    void UpdatePeersStat();
    int32_t ComputeStatus() const;
    // Once a second: the speeds of the folder's tunnels, the bytes its
    // meter counted since the last sample into the totals, and the times
    // left at the meter's averaged speeds. The listeners hear of a changed
    // speed.
    void UpdateSpeeds();
    // The priority peers from their setting ("priority_peers": ids in hex or
    // Base32 separated by ';'); this device's own id and the all-zero id are
    // left out. The same text as `previous` changes nothing.
    void ApplyReferencePeers(const std::string& text, const std::string* previous);

    // Of the download, 0 to 100, from the size figures.
    int32_t GetCompletionPercent() const;
    // The same from the bytes left, the bytes completed by downloads since
    // nothing was left, and the current, complete and selected sizes.
    static int32_t CompletionPercent(uint64_t down_remaining, uint64_t progress, uint64_t current,
                                     uint64_t payload, uint64_t selected);
    // Of the upload work of the priority peers.
    int32_t GetProgressPercent() const;
    // The figures' part of the folder's record for the core's totals.
    void FillStats(TransferStats& stats) const;

    // A file was completed by downloading it from peers.
    void CountDownloadedFile() { ++files_downloaded_; }
    // Bytes of a file completed here, by a download or a local job.
    void AddProgressDown(uint64_t bytes) { progress_down_ += bytes; }
    // The folder's meter, which its file transfers add the bytes they move
    // to.
    SpeedCounter& GetTraffic() { return traffic_; }

    FolderSizeStats& GetSizeStats() { return size_stats_; }
    FolderSizeStats& GetSizeStatsAccum() { return size_stats_accum_; }
    const FolderSizeStats& GetSizeStats() const { return size_stats_; }
    const FolderSizeStats& GetSizeStatsAccum() const { return size_stats_accum_; }
    uint64_t GetFilesDownloaded() const { return files_downloaded_; }
    uint64_t GetProgressDown() const { return progress_down_; }
    uint32_t GetDownSpeed() const { return down_speed_.load(std::memory_order_relaxed); }
    uint32_t GetUpSpeed() const { return up_speed_.load(std::memory_order_relaxed); }
    uint64_t GetDownEta() const { return down_eta_; }
    uint64_t GetUpEta() const { return up_eta_; }
    uint64_t GetDownTransferred() const { return down_transferred_; }
    uint64_t GetUpTransferred() const { return up_transferred_; }
    void SetTransferred(uint64_t down, uint64_t up) {
        down_transferred_ = down;
        up_transferred_ = up;
    }
    uint64_t GetDownRemaining() const { return down_remaining_; }
    uint64_t GetUpRemaining() const { return up_remaining_; }
    uint64_t GetUpWorkTotal() const { return up_work_total_; }
    uint64_t GetUpWorkLeft() const { return up_work_left_; }
    int64_t GetLastSyncCompleted() const { return last_sync_completed_; }
    void SetLastSyncCompleted(int64_t when) { last_sync_completed_ = when; }
    int32_t GetBusyPeers() const { return busy_peers_; }
    // The folder recounted its online peers and those still exchanging.
    void SetBusyPeers(int32_t count) { busy_peers_ = count; }
    const std::vector<PeerID>& GetPriorityPeers() const { return priority_peers_; }

private:
    // The steps of a pass: every peer's figures and the folder's sizes from
    // the tree, then the peers' exchange states and the upload work.
    void CountTree(SyncFilesController& controller, const ByteVector& root_hash);
    void UpdatePeerExchange(const std::string& name);
    void NotifyStatusChange(int32_t status_before, const ByteVector& root_hash);

    TransferFiguresFolder& folder_;
    FolderState& state_;
    const std::vector<std::shared_ptr<SyncPeer>>& peers_;
    CoreListenerList& listeners_;
    BaseTransfer* subject_;

    FolderSizeStats size_stats_;
    FolderSizeStats size_stats_accum_;
    uint64_t down_remaining_ = 0;
    uint64_t up_remaining_ = 0;
    uint64_t up_work_total_ = 0;
    uint64_t up_work_left_ = 0;
    uint64_t progress_down_ = 0;
    uint64_t files_downloaded_ = 0;
    SpeedCounter traffic_{true};
    std::atomic<uint32_t> down_speed_{0};
    std::atomic<uint32_t> up_speed_{0};
    uint64_t down_eta_ = 0;
    uint64_t up_eta_ = 0;
    uint64_t down_transferred_ = 0;
    uint64_t up_transferred_ = 0;
    int64_t last_sync_completed_ = 0;
    int32_t busy_peers_ = 0;
    std::vector<PeerID> priority_peers_;
};
