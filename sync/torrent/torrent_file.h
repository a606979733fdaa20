// The piece-by-piece transfer of one file: which pieces are here, which may
// be requested and which are untouched; the peer connections that exchange
// its pieces; the open-file cache of the file and its suffix file; the
// table of metadata blocks gathered from peers; and the counters the rest of
// the engine reads. State changes that start work go through EnterState.
// Its file-system references are the users of its file storage.
//
// Threads: core message thread (under the core lock); its disk work runs as
// torrent jobs on the folder drive's pool.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/partial_pieces_storage.h"
#include "sync/keys/peer_id.h"
#include "sync/torrent/base_torrent_file.h"
#include "sync/torrent/file_storage.h"
#include "sync/torrent/peer_wire_transfer.h"
#include "sync/torrent/piece_picker.h"
#include "sync/torrent/torrent_jobs.h"

class CachePiece;
class DiskIOCache;
class GlobalFileLookup;
class PeersPolicy;
class SyncFileEntry;
class TransferStreamOpener;
class TorrentConnection;
class TorrentHasher;
class WorkerPool;

// A file or stream entry with bytes to move.
bool IsSizedFile(const SyncFileEntry& entry);

class TorrentFile : public BaseTorrentFile, public PeerWireTransfer {
public:
    // Bytes of the metadata's "info" value per block.
    static constexpr uint64_t kMetadataBlockSize = 16384;

    struct MetadataBlock {
        uint64_t index = 0;
        // 0 requested, 1 received.
        uint8_t received = 0;
    };

    explicit TorrentFile(std::shared_ptr<TransferSettings> settings);

    // The bytes written together (at least the folder's setting, and enough
    // that the store's upload parts fit its smallest part and its largest
    // part count; 0 for a local folder by default) and the pieces per range.
    struct WriteAggregation {
        uint64_t bytes = 0;
        uint64_t range_span = 0;
    };
    static WriteAggregation CalcWriteAggregation(uint64_t setting, int64_t min_part,
                                                 int64_t max_parts, uint64_t file_size,
                                                 uint64_t piece_size);
    // Unloads: the connections end, the cached pieces go; the handles must
    // be closed and no reference held.
    ~TorrentFile() override;

    void Init(const SyncFileEntry& entry, std::shared_ptr<SyncFilesController> controller,
              FilesControllerListener* traffic_listener,
              std::weak_ptr<TorrentFolderListener> folder_listener,
              std::shared_ptr<PartialPiecesStorage> partial_pieces,
              std::shared_ptr<GlobalFileLookup> global_storage = nullptr);

    // ---- BaseTorrentFile ----
    void SetFileEntryErrorInternal(const std::shared_ptr<BaseFileEntryError>& error) override;
    bool ApplyMetadata() override;
    void OnMetadataLoaded() override;
    void StartLoading() override { LoadMetadata(); }
    void Remove(const std::string& reason) override;
    void OnTick() override;
    void LogStatus() override;
    bool WantsConnections() const override;
    bool CanUnload() override;
    bool IsActive() const override;
    // An accepted connection is taken as AddIncomingPeer takes it.
    bool OnIncomingConnection(const std::shared_ptr<PeerConnection>& connection) override;
    bool ConnectPeer(const PeerWirePeer& peer, TransferStreamOpener& discovery) override;
    void KillPeers(const std::string& reason) override;
    std::vector<std::shared_ptr<SyncPeer>> GetConnections() const override;
    void AddFsRef() override { file_storage_->AddUser(); }
    void ReleaseFsRef() override;
    int32_t GetFsRefs() const override { return file_storage_->GetUsers(); }
    int32_t GetKind() const override { return kFileTransferPieces; }
    bool UpdateEntryFromPeer(const std::shared_ptr<SyncPeer>& peer,
                             const SyncFileEntry& entry) override;
    uint64_t GetUnwrittenBytes() const override;
    uint64_t GetHeldPieceCount() const override { return have_count_; }
    uint64_t GetWriteAggregation() const override { return range_span_; }
    FileStorage* GetFileStorage() override { return file_storage_.get(); }

    // ---- FinishedTransfer: the store's own handle ----
    bool HasOpenHandle() const override { return file_storage_->HasOpenHandle(); }
    std::shared_ptr<SyncHandle> OpenStoredFile(int32_t* error) override;
    void CloseStoredHandle() override { file_storage_->CloseHandle(); }

    // ---- states ----
    // Sets the state and starts its work; nothing once removed.
    void EnterState(State state);

    // ---- pieces ----
    void AllocatePieceState();
    void SetHaveCount(uint64_t count);
    // The caller checks that the piece is not held yet.
    void MarkPieceHave(uint64_t piece);
    void ResetHave();
    bool HasPiece(uint64_t piece) const override;
    bool IsRequestable(uint64_t piece) const override;
    bool IsUntouched(uint64_t piece) const;
    uint64_t GetHaveCount() const override { return have_count_; }
    uint64_t GetHaveBytes() const { return have_bytes_; }
    const ByteVector& GetHaveBits() const override { return have_bits_; }
    // Marks a verified piece held and announces it; `check_complete`: the
    // last one moves the transfer on.
    void SetHavePiece(uint64_t piece, bool check_complete);
    // Whether every piece of the write range holding `piece` is held.
    bool HasRange(uint64_t piece) const;
    // A held piece no longer is.
    void MarkPieceLost(uint64_t piece);
    // Copies a verified piece into the untouched pieces of the same hash.
    void CheckDuplicatePieces(uint64_t piece);
    void UpdatePercentCompleted();
    uint64_t GetPercentCompleted() const { return percent_completed_; }
    // Closes the connections with nothing left to exchange.
    void DropFinishedPeers();
    uint64_t GetHashFailures() const { return hash_failures_; }
    uint64_t GetWastedBytes() const { return wasted_bytes_; }
    uint64_t GetBytesDownloaded() const { return bytes_downloaded_; }
    PiecePicker* GetPicker() { return picker_.get(); }

    // ---- PeerWireTransfer ----
    uint64_t GetPieceCount() const override { return BaseTorrentFile::GetPieceCount(); }
    bool IsDownloading() const override { return GetStateValue() == DOWNLOAD; }
    bool IsHashRequired() const override { return BaseTorrentFile::IsHashRequired(); }
    int64_t GetMetadataSize() const override;
    bool OfferMetadataSize(uint64_t size) override;
    ByteVector GetFileHash() const override { return file_hash_; }
    PeerWire::Login GetLogin(const PeerWirePeer& peer) const override;
    PeerID GetOwnPeerId() const override;
    bool SeedsPartialFiles() const override;
    int64_t GetSyncedTimeout() const override;
    uint64_t GetPieceLength(uint64_t piece) const override;
    uint64_t GetWriteRangeBytes() const override { return range_span_ * GetPieceSize(); }
    RequestWindowSettings GetWindowSettings() const override { return RequestWindowSettings(); }
    size_t PickChunks(const std::shared_ptr<PeerConnection>& connection,
                      const ByteVector& peer_bits, ChunkID* out, int32_t budget, size_t max,
                      uint64_t hint, int64_t max_request, uint64_t speed,
                      const std::deque<uint64_t>& recent_haves) override;
    bool IsPieceInProgress(uint64_t piece) const override;
    bool WantsChunk(const ChunkID& chunk) const override;
    void GotChunk(const ChunkID& chunk, const uint8_t* data,
                  const std::shared_ptr<PeerConnection>& connection) override;
    void OnRequestReleased(const ChunkID& chunk, bool rejected) override;
    void ReadChunk(uint64_t offset, uint64_t length, ReadDone done) override;
    const uint8_t* FindCachedBlock(uint64_t piece, uint64_t begin, uint64_t length) override;
    bool IsPeerChoked(const PeerWirePeer& peer) const override;
    uint64_t GetPeerDownSpeed(const PeerWirePeer& peer) const override;
    void OnDataDownloaded(const PeerWirePeer& peer, uint64_t bytes) override;
    void OnDataUploaded(const PeerWirePeer& peer, uint64_t bytes, bool from_cache) override;
    bool ReportUploaded(const PeerWirePeer& peer, uint64_t bytes) override;
    bool CryptBlock(uint64_t piece, uint64_t begin, uint8_t* data, uint64_t length) const override;
    void HashPiecesForEncryption() override;
    void OnReadError(int32_t status) override;
    void AttachConnection(const std::shared_ptr<PeerConnection>& connection) override;
    void AddPeerAvailability(const ByteVector& bits, int delta) override;
    void OnPeerHave(uint64_t piece) override;
    void OnBadPieceFromPeer(PeerConnection* connection, uint64_t piece) override;
    void UpdatePeerFileInfo(const PeerWirePeer& peer, uint64_t have_count,
                            const ByteVector* bits) override;
    void OnPeerConnectionChanged(const PeerWirePeer& peer, bool closed, bool failed,
                                 const std::string& reason, bool disconnect) override;

    // ---- metadata blocks ----
    // Up to `max` block indexes to ask peers for, written to `out`.
    size_t PickMetadataBlocks(uint64_t* out, size_t max) override;
    // A block a peer sent (null data: the peer has none).
    void StoreMetadataBlock(uint64_t block, const uint8_t* data, uint64_t length) override;
    const std::vector<MetadataBlock>& GetMetadataBlocks() const { return metadata_blocks_; }
    uint64_t GetMetadataBlocksReceived() const { return metadata_blocks_received_; }
    bool IsMetadataLoaded() const override { return metadata_loaded_; }
    bool IsMetadataExpected() const override { return metadata_expected_; }
    // The size of the "info" value, learned from a peer. A size above the
    // global limit is refused, so that a peer never makes the buffer grow
    // beyond it; so is a changed size while the metadata is expected.
    bool SetMetadataSize(uint64_t size);
    bool IsMetadataSourceChosen() const override { return metadata_peer_chosen_; }
    void ChooseMetadataPeer(bool reset) override;
    // The block is picked again.
    void CancelMetadataRequest(uint64_t block) override;
    const uint8_t* GetInfoBytes() const override;
    int64_t GetPeerDataTimeout() const override;
    std::vector<PeerID> GetOtherPeerIds(const PeerConnection* except) const override;
    void OnPexPeers(const PeerWirePeer& sender, const std::vector<PeerID>& peers) override;
    bool OnFileEntryFromPeer(const PeerWirePeer& peer, const BencodedDict& entry) override;
    bool GetPeerFileEntry(const PeerWirePeer& peer, BencodedDict* entry) const override;
    // The entry and its metadata size go to every logged-in peer.
    void SendFileInfoToPeers();

    // ---- connections ----
    // A connection opened by or for this transfer.
    void AttachConnection(std::shared_ptr<TorrentConnection> connection);
    size_t GetConnectionCount() const { return connections_.size(); }
    // An accepted connection whose login named this file: taken now, or
    // parked while the transfer loads or checks its file.
    void AddIncomingPeer(const std::shared_ptr<PeerConnection>& connection);
    // The parked connections are taken, or refused when their device is
    // already connected.
    void ConnectPendingPeers();
    size_t GetPendingCount() const { return pending_connections_.size(); }
    // Lazy indexing: the state of a piece (0 to 3) and the pieces indexed.
    uint8_t GetIndexState(uint64_t piece) const {
        return piece < index_states_.size() ? index_states_[piece] : 0;
    }
    uint64_t GetIndexedPieces() const { return indexed_pieces_; }
    // A piece whose hash the hasher already holds: it is served with plain
    // reads and not hashed again.
    void MarkPieceIndexed(uint64_t piece);
    // The requests answered by the running read of a piece.
    size_t GetLazyWaiting(uint64_t piece) const {
        auto it = lazy_reads_.find(piece);
        return it == lazy_reads_.end() ? 0 : it->second.waiting.size();
    }
    const std::vector<std::shared_ptr<PeerConnection>>& GetPeerConnections() const {
        return peers_;
    }
    // The folder's peers policy: a device it does not allow is only served.
    void SetPeersPolicy(std::shared_ptr<PeersPolicy> policy) { peers_policy_ = std::move(policy); }

    // ---- counters ----
    const ByteVector& GetFileHashBytes() const { return file_hash_; }
    bool IsLazyIndexing() const { return lazy_indexing_; }
    uint64_t GetAggregation() const { return aggregation_; }
    uint64_t GetRangeSpan() const { return range_span_; }
    int64_t GetLastActivity() const { return last_activity_; }
    void TouchActivity() override;
    const InitialRecheckJob::Result& GetRecheckResult() const { return recheck_result_; }
    void SetRecheckResult(const InitialRecheckJob::Result& result) { recheck_result_ = result; }

    // Queues the job that closes both handles of the file storage.
    void MakeCloseHandlesJob();

    // ---- recheck and full rescan ----
    // Where a full rescan stands. It reads the original file (the older
    // local version) or the suffix file block by block; the original's
    // blocks are matched against every piece, at any byte offset when the
    // metadata has rolling checksums, and found pieces are copied into the
    // suffix file.
    using ScanDone = std::function<void(State state)>;
    struct RescanState {
        bool scan_original = false;
        uint64_t scan_end = 0;
        uint64_t scan_pos = 0;
        uint64_t rolling_false_positives = 0;
        // Copies and rolling searches outstanding.
        int32_t pending_copies = 0;
        // The block before the current one (rolling search only), and its
        // rolling checksum.
        std::shared_ptr<DiskBuffer> previous_buffer;
        uint32_t previous_checksum = 0;
        // Runs once the scan ends with the state to follow (STATE_NONE
        // after a file error).
        ScanDone on_scan_done;
        // One bit per possible rolling checksum value (folded) of the
        // pieces: most window positions are ruled out without a lookup.
        std::shared_ptr<const ByteVector> checksum_filter;
    };
    // Every piece becomes not held, requestable and untouched, without
    // touching the entry.
    void ForgetHeldPieces();
    // A write failed with ESTALE: what the suffix file held is gone, the
    // entry's held pieces too.
    void ForgetLostSuffix();
    // Starts a full rescan of the original or the suffix file that ends in
    // `done`.
    void BeginRescan(bool scan_original, ScanDone done);
    const RescanState& GetRescan() const { return rescan_; }
    // With write ranges a range is either whole on disk or not used at all.
    void CheckRangeConsistency();

    // ---- partial metadata ----
    // Checks and adopts the loaded partial metadata of a lazily indexed
    // file.
    void InitPartialMetadata();
    // ---- disk cache (torrent_file_cache.cc) ----
    // The process-wide piece cache; none: every block has a buffer of its
    // own and every piece is read back for hashing.
    void SetDiskCache(std::shared_ptr<DiskIOCache> cache) { disk_cache_ = std::move(cache); }
    const std::shared_ptr<DiskIOCache>& GetDiskCache() const { return disk_cache_; }
    // Where the buffers of piece reads take their mappings from; null
    // without a cache.
    std::shared_ptr<MappingPool> GetBufferPool() const;
    // The cache entry of one of this transfer's pieces, or none.
    std::shared_ptr<CachePiece> FindCachedPiece(uint64_t piece) const;

    // ---- completion, lazy indexing and the global cache ----
    // Finishes the file's hash and metadata from the piece hashes of
    // `hasher`; `done` runs first in the completion and must be callable.
    void CompleteIndexing(std::function<void()> done);
    // Copies the file from an identical local file when one is indexed.
    void CheckGlobalCache();
    const std::shared_ptr<TorrentHasher>& GetHasher() const { return hasher_; }
    void SetHasher(std::shared_ptr<TorrentHasher> hasher) { hasher_ = std::move(hasher); }

protected:
    // Metadata gathered from peers is complete.
    virtual void OnMetadataReceived();
    // Queues the check of the local files; its result decides what follows.
    virtual void StartInitialRecheck();
    virtual void OnRecheckCompleted(const InitialRecheckJob::Result& result);
    // Takes over a peer's entry of the same content.
    virtual void AcceptPeerFileEntry(const PeerWirePeer& peer, const SyncFileEntry& entry);
    // The peer's entry is the version of the file ours names: same owner,
    // size, modification time, type and state.
    static bool IsSameVersion(const SyncFileEntry& own, const SyncFileEntry& theirs);

    // The last piece is held and verified: the file is flushed and checked
    // again when the folder asks for it (not when `verified`), then handed
    // to the files controller.
    virtual void SetupPostDownloadWork(bool verified);

private:
    using HashDone = std::function<void(const ByteVector& hash, uint32_t error,
                                        const std::shared_ptr<DiskBuffer>& buffer)>;
    void ComputeWriteAggregation();
    void OnDoneWriteToDisk(uint64_t piece, uint32_t error, uint64_t block);
    void QueueHashJob(uint64_t offset, uint64_t length, std::shared_ptr<DiskBuffer> buffer,
                      FileStorageFileType type, HashDone done);
    void OnPieceHashed(uint64_t piece, const ByteVector& hash, uint32_t error);
    void ResetPieceForRedownload(PiecePicker::DownloadPiece* download);
    void ResetDownloadPiece(PiecePicker::DownloadPiece* download);
    std::shared_ptr<BaseFileEntryError> MakePieceError(bool write, uint64_t piece, uint32_t error);
    void RefreshInterest();
    // The open connection to that device, or null.
    TorrentConnection* FindConnectionTo(const PeerID& peer) const;
    // What peers are served from: the complete file while seeding, else
    // the suffix file.
    FileStorageFileType GetServingFileType() const;
    // The entry's read errors are cleared once serving works.
    void ClearServingErrors();
    void OnBadPieceChecked(uint64_t piece, const ByteVector& hash, uint32_t error);
    // A serving read of `type` finished; `lazy_piece` is the piece read whole
    // for lazy indexing (kNoLazyPiece: a plain read answering `done`).
    static constexpr uint64_t kNoLazyPiece = ~uint64_t{0};
    void OnServingRead(const std::shared_ptr<DiskBuffer>& buffer, const ReadDone& done,
                       uint64_t lazy_piece, FileStorageFileType type, uint32_t error);
    // Hashes a piece read whole into the file's hash, on a worker.
    void IndexPiece(uint64_t piece, const std::shared_ptr<DiskBuffer>& buffer);
    // Runs `work` on the folder's worker pool (the drive's without one) and
    // `done` back on the core thread; false when nothing was queued.
    bool RunOnFolderWorker(std::function<void()> work, std::function<void()> done);
    // Tells the folder, once the current call returned, of a connection with
    // one of its peers that opened or closed.
    void PostPeerConnectionChange(const PeerWirePeer& peer, bool closed, bool failed,
                                  const std::string& reason, bool disconnect);
    static void SetBit(ByteVector& bits, uint64_t index, bool on);
    static bool GetBit(const ByteVector& bits, uint64_t index);

    // Recheck and rescan (torrent_file_recheck.cc).
    struct RollingSearch;
    void RestorePartialPieces();
    void EnterRecheck();
    void StartFullRescan();
    void CheckNextPiece();
    void FinishScan(State state);
    void OnDoneChecking(uint64_t offset, const ByteVector& hash, uint32_t error,
                        const std::shared_ptr<DiskBuffer>& buffer);
    void CopyFoundPiece(uint64_t piece, std::shared_ptr<DiskBuffer> buffer);
    void StartRollingSearch(std::shared_ptr<DiskBuffer> current, uint64_t offset);
    // On a worker.
    void RunRollingSearch(RollingSearch& search) const;
    void OnRollingSearchDone(RollingSearch& search);
    void OnPieceCopied(uint64_t piece, uint32_t error);
    void OnRescanDone(State state);
    bool HasRollingChecksums() const;

    // Partial pieces and metadata (torrent_file_partial.cc).
    PartialPiecesStorage::Owner PartialPiecesOwner() const;
    void StorePartialPieces();
    // The digest length of the folder key's hash kind (0 without a key).
    size_t GetDigestSize() const;
    void SavePartialMetadata();
    // The hasher of a file indexed here, taking up the hashes known.
    void IndexFromPartialMetadata(bool usable);
    // ---- disk cache (torrent_file_cache.cc) ----
    // The block in its piece's cache entry (announcing a piece that is then
    // whole in the cache), or in a buffer of its own; null without memory.
    std::shared_ptr<DiskBuffer> BufferChunk(const ChunkID& chunk, const uint8_t* data,
                                            const PeerConnection* sender);
    // A range's block goes into the range's cache buffer; false without one.
    bool BufferRangeChunk(const ChunkID& chunk, const uint8_t* data, const PeerConnection* sender);
    // Queues the one write of a range whose every block is in.
    void WriteRangeIfComplete(uint64_t piece);
    void OnDoneWriteRangeToDisk(uint64_t start, uint32_t error);
    // The piece's bytes held in the cache, or none.
    std::shared_ptr<DiskBuffer> CachedPieceBuffer(uint64_t piece);
    bool ReserveRange(uint64_t first, uint64_t end);
    void DropCachedPiece(uint64_t piece);
    void AnnounceCachedPiece(uint64_t piece, const PeerConnection* sender);
    // Whether the transfer's memory may hold whole pieces.
    bool CachesPieces() const;
    std::string GetTimingText(const PiecePicker::DownloadPiece& download) const;
    // The folder's running worker pool, or none.
    std::shared_ptr<WorkerPool> GetHashPool() const;

    // ---- completion (torrent_file_completion.cc) ----
    bool WantsVerification(bool verified) const;
    // The suffix file's handle, open; null (noted for the completion) when
    // it cannot be opened.
    std::shared_ptr<SyncHandle> OpenSuffixForPostDownload(int32_t mode);
    void FlushSuffix();
    void StartVerification();
    void VerificationDone();
    void ReleaseHandles();
    void DoPostDownloadWork();
    void FinishPostDownload();
    bool HoldsWholeFile() const;
    bool OnGlobalCacheBlock(uint64_t offset, const std::shared_ptr<DiskBuffer>& buffer,
                            const ByteVector& hash, int32_t error);
    void OnGlobalCacheWritten(uint64_t piece, uint64_t offset, uint64_t length, uint32_t error);
    // DOWNLOAD, or RECHECK when an older local file may hold pieces.
    void EnterStateAfterLookup();

    std::unique_ptr<FileStorage> file_storage_;
    SyncFileEntry parent_entry_;
    std::shared_ptr<GlobalFileLookup> global_storage_;
    std::shared_ptr<TorrentHasher> hasher_;
    // Set by the flush on a disk thread, read by its completion only.
    bool flush_failed_ = false;
    int32_t flush_error_ = 0;
    std::shared_ptr<PartialPiecesStorage> partial_pieces_storage_;
    uint64_t have_count_ = 0;
    uint64_t metadata_blocks_received_ = 0;
    ByteVector have_bits_;
    // Which pieces are wanted and untouched, and the pieces in progress.
    std::unique_ptr<PiecePicker> picker_;
    // The peers that sent blocks of a piece not yet verified.
    std::map<uint64_t, std::vector<PeerID>> piece_senders_;
    std::vector<std::shared_ptr<PeerConnection>> peers_;
    uint64_t hash_failures_ = 0;
    uint64_t wasted_bytes_ = 0;
    uint64_t percent_completed_ = 0;
    ByteVector file_hash_;
    bool metadata_expected_ = false;
    bool metadata_loaded_ = false;
    bool metadata_peer_chosen_ = false;
    bool lazy_indexing_ = false;
    bool has_file_hash_ = true;
    bool prefer_net_over_disk_ = false;
    std::vector<std::shared_ptr<TorrentConnection>> connections_;
    std::vector<std::shared_ptr<PeerConnection>> pending_connections_;
    std::shared_ptr<PeersPolicy> peers_policy_;
    std::vector<MetadataBlock> metadata_blocks_;
    uint64_t bytes_uploaded_ = 0;
    // Lazy indexing, per piece: 0 not read, 1 being read, 2 being hashed,
    // 3 indexed; and the requests waiting for a piece's read.
    struct LazyRead {
        std::shared_ptr<DiskBuffer> buffer;
        std::vector<ReadDone> waiting;
    };
    std::vector<uint8_t> index_states_;
    uint64_t indexed_pieces_ = 0;
    std::map<uint64_t, LazyRead> lazy_reads_;
    // Below it every piece is indexed: where HashPiecesForEncryption goes on.
    uint64_t encryption_index_from_ = 0;
    uint64_t bytes_downloaded_ = 0;
    uint64_t have_bytes_ = 0;
    uint64_t bytes_uploaded_from_cache_ = 0;
    int64_t last_activity_ = 0;
    bool placeholder_progress_ = false;
    InitialRecheckJob::Result recheck_result_;
    RescanState rescan_;
    uint64_t aggregation_ = 0;
    uint64_t range_span_ = 0;
    // The folder's store takes a file as an upload in parts, one write
    // range each.
    bool uploads_in_parts_ = false;
    std::shared_ptr<DiskIOCache> disk_cache_;
};
