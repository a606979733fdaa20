/*
 * Runs the transfer of one file in pieces, from loading to removal. Init lays out the pieces,
 * builds the picker and takes over the pieces the entry already has; ApplyMetadata then reads the
 * stored metadata, and OnMetadataLoaded chooses between asking peers for it, rechecking and
 * downloading. have_bits_, have_count_ and the picker describe the same set of pieces and change
 * together in MarkPieceHave and ForgetHeldPieces. File-system references count the work in flight:
 * the object has to outlive them, so a removal during such work leaves the closing of open handles
 * to the last ReleaseFsRef.
 */
#include "sync/torrent/torrent_file.h"

#include <algorithm>
#include <utility>

#include "sync/fs/disk_io_cache.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/folder_transfer_gate.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/partial_pieces_storage.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/peer_connection.h"
#include "sync/torrent/torrent_connection.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/files/file_io.h"
#include "sync/util/util_helpers.h"

namespace {

// A zero divisor gives 0 instead of a division fault. Adding 1 for a remainder cannot wrap as
// value + by - 1 could: 10 by 4 gives 2 + 1 = 3.
uint64_t CeilDiv(uint64_t value, uint64_t by) {
    return by == 0 ? 0 : value / by + (value % by != 0 ? 1 : 0);
}

// Whole 32-bit words, bit i in byte i / 8, least significant bit first.
ByteVector ZeroBits(uint64_t count) {
    return ByteVector(static_cast<size_t>(CeilDiv(count, 32) * 4), 0);
}

}  // namespace

bool IsSizedFile(const SyncFileEntry& entry) {
    return (entry.GetType() == kEntryFile || entry.GetType() == kEntryStream) &&
           entry.GetSize() > 0;
}

TorrentFile::TorrentFile(std::shared_ptr<TransferSettings> settings)
    : BaseTorrentFile(settings),
      file_storage_(std::make_unique<FileStorage>(this)),
      last_activity_(GetCachedSteadySeconds()) {
    if (settings) prefer_net_over_disk_ = settings->Get<bool>(TS_prefer_net_over_disk_operations);
}

TorrentFile::~TorrentFile() {
    LogDetail("unloading up:%Lu/%Lu down:%Lu", bytes_uploaded_, bytes_uploaded_from_cache_,
              bytes_downloaded_);
    KillPeers(std::string());
    HARD_ASSERT(GetFsRefs() == 0);
    // The removal closed the handles through a disk job; one left open is
    // closed here rather than kept open for ever.
    SOFT_ASSERT(!file_storage_->HasOpenHandle());
    file_storage_->CloseHandle();
    // What a failed transfer wrote is not trusted by the next one.
    if (!GetFileError()) StorePartialPieces();
    // The cache is given this object's address as the owner, so it has to forget it before the
    // memory is freed and perhaps reused.
    if (disk_cache_) disk_cache_->RemoveOwner(this);
    metadata_blocks_.clear();
    if (lazy_indexing_) SavePartialMetadata();
}

void TorrentFile::Init(const SyncFileEntry& entry, std::shared_ptr<SyncFilesController> controller,
                       FilesControllerListener* traffic_listener,
                       std::weak_ptr<TorrentFolderListener> folder_listener,
                       std::shared_ptr<PartialPiecesStorage> partial_pieces,
                       std::shared_ptr<GlobalFileLookup> global_storage) {
    // Each step feeds the next. The base class supplies the entry, settings and piece count; the
    // write aggregation sets range_span_, which AllocatePieceState copies into the picker; and the
    // picker and empty bits must exist before held pieces are marked.
    BaseTorrentFile::Init(entry, controller, traffic_listener, std::move(folder_listener));
    if (const SyncFileEntry* parent = entry.GetParent()) parent_entry_ = *parent;
    const std::shared_ptr<TransferSettings>& settings = GetSettings();
    placeholder_progress_ =
        controller && settings && settings->Get<bool>(TS_sync_extended_attributes) &&
        controller->Store().SyncsStreams() && controller->Policy().IsSelective();
    file_hash_ = entry.GetFileHash().ToByteVector();
    global_storage_ = std::move(global_storage);
    file_storage_->Init(entry);
    file_storage_->SetPieceLayout(static_cast<uint32_t>(GetPieceCount()),
                                  static_cast<uint32_t>(GetPieceSize()));
    // The picker hands out whole write ranges.
    ComputeWriteAggregation();
    AllocatePieceState();
    partial_pieces_storage_ = std::move(partial_pieces);
    if (partial_pieces_storage_) partial_pieces_storage_->UnloadOutdated(PartialPiecesOwner());
    // Lazy indexing starts on for an entry without a hash and is switched off in two cases: the
    // file is here but metadata cannot be created, or the file is not here and no hash is
    // required. While it stays on, ApplyMetadata does not expect metadata from peers.
    lazy_indexing_ = file_hash_.empty();
    has_file_hash_ = !lazy_indexing_;
    const bool local = entry.IsDownloaded(true);
    if (lazy_indexing_) {
        if (local && !CanCreateMetadata()) {
            LogDetail("lazy indexing disabled, metadata not required");
            lazy_indexing_ = false;
        } else if (!IsHashRequired() && !local) {
            LogDetail("disable lazy indexing as metadata in not required to complete download");
            lazy_indexing_ = false;
        }
    }
    for (uint64_t i = 0; i < GetPieceCount(); ++i) {
        if (local || entry.HasPiece(static_cast<uint32_t>(i))) MarkPieceHave(i);
    }
    // The pieces marked above and the entry's own count must agree. If 7 were marked while the
    // count says 8, neither is believed and the transfer goes on with no piece held.
    const uint64_t expected = IsSizedFile(entry) ? entry.GetHaveCount() : 0;
    if (have_count_ != expected) {
        Log("inconsistent number of pieces (%z/%z), reset", have_count_, expected);
        ResetHave();
    }
    CheckRangeConsistency();
    LogDetail("aggregation=%z, range_span=%z, piece_size=%z, have=%z/%z", aggregation_, range_span_,
              GetPieceSize(), have_count_, GetPieceCount());
}

// For 1000 bytes, a minimum part of 5, at most 100 parts and no setting, 200 parts would be too
// many, so a part grows to 1000 / 100 = 10 bytes; with pieces of 4 the span is 3. For 400 bytes,
// 80 parts fit, the part stays 5 and the span is 2. A minimum of 1 without a limit demands
// nothing, and the setting alone counts.
TorrentFile::WriteAggregation TorrentFile::CalcWriteAggregation(uint64_t setting, int64_t min_part,
                                                                int64_t max_parts,
                                                                uint64_t file_size,
                                                                uint64_t piece_size) {
    const uint64_t part = min_part > 0 ? static_cast<uint64_t>(min_part) : 1;
    uint64_t store = 0;
    if (max_parts > 0 && CeilDiv(file_size, part) > static_cast<uint64_t>(max_parts)) {
        store = CeilDiv(file_size, static_cast<uint64_t>(max_parts));
    } else {
        store = part == 1 ? 0 : part;
    }
    WriteAggregation result;
    result.bytes = std::max(setting, store);
    result.range_span = CeilDiv(result.bytes, piece_size);
    return result;
}

void TorrentFile::ComputeWriteAggregation() {
    const std::shared_ptr<TransferSettings>& settings = GetSettings();
    const int64_t setting = settings ? settings->Get<int>(TS_torrent_disk_write_aggregation) : 0;
    int64_t min_part = 1;
    int64_t max_parts = -1;
    if (const std::shared_ptr<SyncFilesController>& controller = GetController()) {
        if (std::shared_ptr<FSBridgeImplBase> bridge =
                FSBridge::Create(controller->GetRootPath())) {
            min_part = bridge->GetMinPartSize();
            max_parts = bridge->GetMaxPartCount();
            uploads_in_parts_ = bridge->UploadsInParts();
        }
    }
    const int64_t size = GetEntryCopy().GetSize();
    const WriteAggregation aggregation =
        CalcWriteAggregation(setting > 0 ? static_cast<uint64_t>(setting) : 0, min_part, max_parts,
                             size > 0 ? static_cast<uint64_t>(size) : 0, GetPieceSize());
    aggregation_ = aggregation.bytes;
    range_span_ = aggregation.range_span;
}

// ---------------------------------------------------------------------------
// Pieces

void TorrentFile::SetBit(ByteVector& bits, uint64_t index, bool on) {
    // Bit 10 is mask 4 in byte 1. An index past the end is ignored here and reads as false in
    // GetBit, so neither touches memory outside the vector.
    const size_t byte = static_cast<size_t>(index / 8);
    if (byte >= bits.size()) return;
    const uint8_t mask = static_cast<uint8_t>(1u << (index % 8));
    bits[byte] = on ? (bits[byte] | mask) : (bits[byte] & ~mask);
}

bool TorrentFile::GetBit(const ByteVector& bits, uint64_t index) {
    const size_t byte = static_cast<size_t>(index / 8);
    return byte < bits.size() && (bits[byte] & (1u << (index % 8))) != 0;
}

bool TorrentFile::HasPiece(uint64_t piece) const {
    return GetBit(have_bits_, piece);
}
bool TorrentFile::IsRequestable(uint64_t piece) const {
    return picker_ && picker_->IsRequestable(piece);
}
bool TorrentFile::IsUntouched(uint64_t piece) const {
    return picker_ && picker_->IsUntouched(piece);
}

void TorrentFile::AllocatePieceState() {
    have_bits_ = ZeroBits(GetPieceCount());
    SetHaveCount(0);
    piece_senders_.clear();
    PiecePicker::Host host;
    host.piece_length = [this](uint64_t piece) { return file_storage_->GetPieceSize(piece); };
    host.same_hash = [this](uint64_t piece) {
        const ByteVector hash = GetPieces().GetHash(piece);
        return hash.empty() ? std::vector<uint64_t>() : GetPieces().FindByHash(hash);
    };
    host.refresh_interest = [this] { RefreshInterest(); };
    host.reserve_range = [this](uint64_t first, uint64_t end) { return ReserveRange(first, end); };
    host.log = [this](const std::string& text) { LogText(text); };
    host.prefer_net_over_disk = prefer_net_over_disk_;
    host.metadata_loaded = metadata_loaded_;
    host.range_span = range_span_;
    // The picker keeps a pointer to have_bits_ and callbacks that capture this, so it must not
    // outlive the transfer.
    picker_ = std::make_unique<PiecePicker>(GetPieceCount(), &have_bits_, std::move(host));
}

// The live entry is told of the count only from DOWNLOAD on, outside POST_DOWNLOAD_WORK and while
// pieces are missing; otherwise just have_count_ changes. The listener hears of it when
// SetHavePieces returns true, together with the old count, which is read before it is overwritten.
void TorrentFile::SetHaveCount(uint64_t count) {
    have_count_ = count;
    const State state = GetStateValue();
    if (state < DOWNLOAD || state == POST_DOWNLOAD_WORK || count == GetPieceCount()) return;
    SyncFileEntry* live = GetEntryRef().Get();
    GetEntryCopy().SetHavePieces(0, nullptr);
    if (!live) return;
    const int64_t previous = IsSizedFile(*live) ? live->GetHaveCount() : 0;
    if (live->SetHavePieces(static_cast<uint32_t>(count), &have_bits_) && GetController()) {
        GetController()->Reports().GetListener().OnEntryPiecesChanged(live, previous);
    }
}

// To be called once per piece: count and bytes grow without a test of the bit, so a repeat would
// count the piece twice and could trip the assertion. The bit is set before SetHaveCount, which
// hands have_bits_ to the live entry.
void TorrentFile::MarkPieceHave(uint64_t piece) {
    SetBit(have_bits_, piece, true);
    if (picker_) picker_->SetPieceHad(piece);
    SetHaveCount(have_count_ + 1);
    have_bytes_ += file_storage_->GetPieceSize(piece);
    HARD_ASSERT(have_bytes_ <= file_storage_->GetFileSize());
}

void TorrentFile::ResetHave() {
    if (SyncFileEntry* live = GetEntryRef().Get()) {
        const int64_t previous = IsSizedFile(*live) ? live->GetHaveCount() : 0;
        live->SetHavePieces(0, nullptr);
        if (GetController())
            GetController()->Reports().GetListener().OnEntryPiecesChanged(live, previous);
    }
    GetEntryCopy().SetHavePieces(0, nullptr);
    ForgetHeldPieces();
}

void TorrentFile::ForgetLostSuffix() {
    // The suffix file's store no longer holds what was written to it (a
    // cloud upload the store lost): no held piece is there any more, and the
    // next try fetches the file whole instead of finding its pieces missing.
    Log("the suffix file lost its %Lu held pieces", have_count_);
    ResetHave();
}

// Writes the counters directly and not through SetHaveCount, which could publish them. ResetHave
// is the way in when the live entry and the listener have to follow.
void TorrentFile::ForgetHeldPieces() {
    for (uint64_t i = 0; i < GetPieceCount(); ++i) {
        SetBit(have_bits_, i, false);
        if (picker_) picker_->SetPieceLost(i);
    }
    have_count_ = 0;
    have_bytes_ = 0;
}

// ---------------------------------------------------------------------------
// Metadata

bool TorrentFile::ApplyMetadata() {
    // Three ways out: no stored metadata gives LOADED and true; metadata that does not parse gives
    // false and leaves the state alone; parsed metadata settles file_hash_ and gives true. Init
    // must have run, because lazy_indexing_ decides here whether metadata is expected.
    const ByteVector& metadata = GetMetadata();
    if (metadata.empty()) {
        metadata_expected_ = lazy_indexing_ ? false : IsHashRequired();
        metadata_loaded_ = false;
        InitPartialMetadata();
        SetState(LOADED);
        return true;
    }
    BencodedDict dict;
    std::string error;
    if (!ParseMetadata(metadata.data(), metadata.size(), &dict, &error)) {
        Log("unable to parse meta of size %z, err: %s", static_cast<uint64_t>(metadata.size()),
            error.empty() ? "none" : error.c_str());
        SOFT_ASSERT(!"stored metadata does not parse");
        // None of it is trusted: a transfer that goes on (its files
        // controller drops the stored copy) takes the metadata from peers.
        metadata_expected_ = lazy_indexing_ ? false : IsHashRequired();
        metadata_loaded_ = false;
        return false;
    }
    metadata_blocks_received_ = (GetInfoLength() + kMetadataBlockSize - 1) / kMetadataBlockSize;
    metadata_loaded_ = true;
    metadata_expected_ = false;
    if (picker_) picker_->SetMetadataLoaded(true);
    // The entry's own hash names the metadata wherever it is known, also
    // when it came from a peer after the transfer started without one: a
    // device that cannot encrypt would compute another from the pieces.
    if (GetEntryCopy().GetFileHash().IsEmpty() && GetFolderKeyPtr()) {
        std::unique_ptr<BaseHash> hash = GetFolderKeyPtr()->GetHashProvider().CreateHash2();
        if (GetFolderKeyPtr()->CanEncrypt()) {
            hash->Update(metadata.data(), metadata.size());
        } else {
            for (uint64_t i = 0; i < GetPieceCount(); ++i) {
                const ByteVector piece = GetPieces().GetHash(i);
                if (!piece.empty()) hash->Update(piece.data(), piece.size());
            }
        }
        file_hash_ = hash->Final();
    } else {
        file_hash_ = GetEntryCopy().GetFileHash().ToByteVector();
    }
    if (GetStateValue() <= LOAD) SetState(LOADED);
    return true;
}

void TorrentFile::OnMetadataLoaded() {
    // Waiting for peers comes first if metadata is expected. Otherwise the file is rechecked,
    // except with lazy indexing, no local copy and no held piece: there is nothing to check then,
    // and the download starts at once.
    if (metadata_expected_ && !metadata_loaded_) {
        // Blocks from peers fill a fresh buffer.
        MutableMetadata().clear();
        EnterState(REC_METADATA);
    } else if (!lazy_indexing_ || GetEntryCopy().IsDownloaded(true) || have_count_ != 0) {
        StartInitialRecheck();
    } else {
        EnterState(DOWNLOAD);
    }
}

size_t TorrentFile::PickMetadataBlocks(uint64_t* out, size_t max) {
    size_t written = 0;
    if (GetInfoLength() == 0) {
        // With the length unknown, block 0 is asked for alone and once: while its record stands,
        // later calls return 0.
        if (metadata_blocks_.empty() && max > 0) {
            metadata_blocks_.push_back(MetadataBlock{0, 0});
            out[0] = 0;
            written = 1;
        }
        return written;
    }
    const uint64_t blocks = (GetInfoLength() + kMetadataBlockSize - 1) / kMetadataBlockSize;
    uint64_t candidate = 0;
    // Fills the gaps between the sorted records; a picked block is recorded at once and not handed
    // out again while its record stands. With 0, 1 and 3 recorded of 5 blocks and max 2, candidate
    // skips to 2, inserts it, passes 3 and inserts 4, so out gets 2 and 4. Inserting in place
    // keeps the order that the binary search in StoreMetadataBlock needs.
    auto it = metadata_blocks_.begin();
    while (written < max) {
        while (it != metadata_blocks_.end() && it->index < candidate) ++it;
        while (it != metadata_blocks_.end() && it->index == candidate) {
            ++candidate;
            ++it;
        }
        if (candidate >= blocks) break;
        it = metadata_blocks_.insert(it, MetadataBlock{candidate, 0});
        out[written++] = candidate;
    }
    metadata_blocks_.shrink_to_fit();
    if (metadata_blocks_.capacity() < 16) metadata_blocks_.reserve(16);
    return written;
}

void TorrentFile::StoreMetadataBlock(uint64_t block, const uint8_t* data, uint64_t length) {
    auto it = std::lower_bound(
        metadata_blocks_.begin(), metadata_blocks_.end(), block,
        [](const MetadataBlock& held, uint64_t index) { return held.index < index; });
    // A record exists only for a block that was asked for; any other block, or one that comes
    // after the metadata was loaded, is dropped. Where a record is erased below,
    // PickMetadataBlocks can hand the block out again.
    if (it == metadata_blocks_.end() || it->index != block || metadata_loaded_) return;
    if (!data || length > kMetadataBlockSize) {
        metadata_blocks_.erase(it);
        return;
    }
    // A repeat must not raise metadata_blocks_received_, which is compared with the number of
    // blocks at the end.
    if (it->received) return;
    const uint64_t info_length = GetInfoLength();
    const uint64_t offset = block * kMetadataBlockSize;
    // A block past the announced "info" value cannot be placed.
    if (info_length == 0 || offset + length > info_length) {
        metadata_blocks_.erase(it);
        return;
    }
    it->received = 1;
    ++metadata_blocks_received_;
    ByteVector& buffer = MutableMetadata();
    // The 8 extra bytes wrap the value: 7 for the head in front and 1 for the closing 'e'. An info
    // value of 100 bytes makes a buffer of 108, with the value at 7 to 106 and the 'e' at 107.
    if (buffer.size() < info_length + 8) buffer.resize(static_cast<size_t>(info_length + 8), 0);
    if (block == 0) {
        static const char kHead[] = "d4:info";
        std::copy(kHead, kHead + 7, buffer.begin());
        buffer[static_cast<size_t>(info_length + 7)] = 'e';
    }
    std::copy(data, data + length, buffer.begin() + static_cast<std::ptrdiff_t>(7 + offset));
    const uint64_t blocks = (info_length + kMetadataBlockSize - 1) / kMetadataBlockSize;
    if (metadata_expected_ && metadata_blocks_received_ == blocks) {
        // The posted call captures this, and the reference keeps CanDelete from letting the object
        // go before it has run. A removal may come in between, so the call tests for it again.
        AddFsRef();
        RunOnCoreThread([this] {
            ReleaseFsRef();
            if (!IsRemoved()) OnMetadataReceived();
        });
    }
}

// ---------------------------------------------------------------------------
// States

void TorrentFile::EnterState(State state) {
    if (IsRemoved()) return;
    SetState(state);
    switch (state) {
        case REC_METADATA:
        case DOWNLOAD:
        case SEED: {
            // A copy is walked, so that a change to connections_ during OnTick, such as KillPeers
            // emptying it, does not invalidate the loop.
            const auto connections = connections_;
            for (const std::shared_ptr<TorrentConnection>& connection : connections) {
                if (!connection->IsLoggedIn()) continue;
                SetIdleUnloadAllowed(true);
                connection->OnTick();
            }
            ConnectPendingPeers();
            break;
        }
        case LOOKUP_LOCAL_COPY:
            CheckGlobalCache();
            break;
        case RECHECK:
            EnterRecheck();
            break;
        case POST_DOWNLOAD_WORK:
            LogDetail("performing postdownloadwork right after start - have all pieces");
            SetupPostDownloadWork(false);
            break;
        default:
            break;
    }
}

void TorrentFile::Remove(const std::string& reason) {
    if (IsRemoved()) return;
    KillPeers(Strfmt_String("torrent removed: %s", reason.c_str()));
    LogDetail("removing torrent for file: %s, io: %d", reason.c_str(), GetFsRefs());
    ClearTrafficListener();
    SetIdleUnloadAllowed(true);
    recheck_result_.suffix_exists = false;
    recheck_result_.file_exists = false;
    // With references outstanding the handles stay open for the work that holds them, and the last
    // ReleaseFsRef sees to the closing instead.
    if (GetFsRefs() == 0 && file_storage_->HasOpenHandle()) MakeCloseHandlesJob();
    MarkRemoved();
}

void TorrentFile::SetFileEntryErrorInternal(const std::shared_ptr<BaseFileEntryError>& error) {
    // The first error is kept and later ones are ignored. With the peers gone and idle unload
    // allowed, CanUnload turns true as soon as no reference is left.
    if (GetFileError()) return;
    SetIdleUnloadAllowed(true);
    KillPeers(std::string());
    BaseTorrentFile::SetFileEntryErrorInternal(error);
}

void TorrentFile::ReleaseFsRef() {
    // Tested while the count is still 1: once a removed transfer reaches 0, CanDelete lets the
    // controller destroy it, and open handles would be left to the destructor.
    if (IsRemoved() && GetFsRefs() == 1 && file_storage_->HasOpenHandle()) MakeCloseHandlesJob();
    HARD_ASSERT(GetFsRefs() > 0);
    file_storage_->ReleaseUser();
}

void TorrentFile::MakeCloseHandlesJob() {
    FileStorage* storage = file_storage_.get();
    const bool queued = QueueDiskJob(
        std::make_unique<AnonJob>(
            this, [storage] { storage->CloseHandle(); },
            [this] { LogDetail("closed all handles, fs_refs = %d", GetFsRefs() - 1); }),
        true);
    // Without a pool to run it the handles close here: none may stay open
    // once the transfer goes.
    if (!queued) storage->CloseHandle();
}

std::shared_ptr<SyncHandle> TorrentFile::OpenStoredFile(int32_t* error) {
    int32_t open_error = 0;
    std::shared_ptr<SyncHandle> handle = file_storage_->OpenFile(kOpenReadWriteCreate, &open_error);
    if (!handle || !handle->IsOpen()) {
        // error is written on failure alone. EBADF fills in when the open gave no code, so that a
        // failure is not read as 0.
        if (error) *error = open_error != 0 ? open_error : EBADF;
        return nullptr;
    }
    return handle;
}

// ---------------------------------------------------------------------------
// Connections and activity

void TorrentFile::AttachConnection(std::shared_ptr<TorrentConnection> connection) {
    if (!connection) return;
    // After a first connection the transfer may go before the timeout, once its connections and
    // references are gone; CanUnload tests this.
    SetIdleUnloadAllowed(true);
    connections_.push_back(std::move(connection));
}

void TorrentFile::KillPeers(const std::string& reason) {
    std::vector<std::shared_ptr<TorrentConnection>> connections;
    std::vector<std::shared_ptr<PeerConnection>> pending;
    // The lists are swapped into locals first, so that whatever Disconnect calls back into finds
    // them empty and cannot disturb the loops.
    connections.swap(connections_);
    pending.swap(pending_connections_);
    peers_.clear();
    for (const std::shared_ptr<TorrentConnection>& connection : connections) {
        if (!connection->IsClosed()) connection->Disconnect(reason, false);
    }
    for (const std::shared_ptr<PeerConnection>& connection : pending) {
        if (!connection->IsClosed()) connection->Disconnect(reason, false);
    }
}

std::vector<std::shared_ptr<SyncPeer>> TorrentFile::GetConnections() const {
    std::vector<std::shared_ptr<SyncPeer>> peers;
    for (const std::shared_ptr<TorrentConnection>& connection : connections_) {
        if (std::shared_ptr<SyncPeer> peer = connection->GetPeer()) peers.push_back(peer);
    }
    return peers;
}

bool TorrentFile::WantsConnections() const {
    if (GetStateValue() > DOWNLOAD || IsRemoved() || GetFileError()) return false;
    const auto unchoked = std::count_if(connections_.begin(), connections_.end(),
                                        [](const auto& c) { return !c->IsPeerChoking(); });
    // For a file of up to 7 pieces one unchoked peer is enough; from 8 pieces on further
    // connections are still wanted.
    if (unchoked == 0) return true;
    return GetPieceCount() > 7;
}

void TorrentFile::TouchActivity() {
    last_activity_ = GetCachedSteadySeconds();
}

bool TorrentFile::IsActive() const {
    const int64_t timeout =
        GetSettings() ? GetSettings()->Get<int>(TS_torrent_inactive_timeout) : 300;
    // The bound is included: with a timeout of 300 and the last activity at second 100, the
    // transfer is active through 400 and inactive at 401.
    return GetCachedSteadySeconds() - last_activity_ <= timeout;
}

bool TorrentFile::CanUnload() {
    // Within the timeout a transfer can go only when it is idle; past it, connections and
    // references no longer hold it. The controller's pass then removes it, but CanDelete still
    // delays the deletion until the references are gone.
    if (IsActive()) {
        return connections_.empty() && file_storage_ && GetFsRefs() == 0 && IsIdleUnloadAllowed();
    }
    LogMessage(LOG_FS, "TF[%O] [%p][%s]: unloading torrent by timeout", GetLogKey(),
               static_cast<const void*>(this), GetName().c_str());
    return true;
}

void TorrentFile::LogStatus() {
    const std::string error = GetErrorName();
    LogDetail("state:%S error:%s meta:%d conns:%d io:%d %s", GetStateName(GetStateValue()),
              error.c_str(), metadata_loaded_ ? 1 : 0, static_cast<int32_t>(connections_.size()),
              file_storage_ ? file_storage_->GetUsers() : -1, GetLoadText().c_str());
}

uint64_t TorrentFile::GetUnwrittenBytes() const {
    const SyncFileEntry& entry = GetEntryCopy();
    if (entry.IsDownloaded(true)) return 0;
    const uint64_t size = entry.GetSize() > 0 ? static_cast<uint64_t>(entry.GetSize()) : 0;
    if (GetStateValue() <= RECHECK) return size;
    // An estimate that takes the file as written up to its highest held piece, plus half a piece.
    // For size 100, pieces of 10 and piece 5 as the highest, written is 60 unless suffix_size is
    // larger, and 100 - 65 = 35 bytes remain. With the last piece held the estimate is 105, and 0
    // is returned, as the subtraction would wrap.
    const uint64_t first = file_storage_->GetPieceSize(0);
    uint64_t written = recheck_result_.suffix_size;
    for (uint64_t i = GetPieceCount(); i > 0; --i) {
        if (HasPiece(i - 1)) {
            written = std::max(written, i * first);
            break;
        }
    }
    const uint64_t estimate = written + first / 2;
    return estimate > size ? 0 : size - estimate;
}

bool TorrentFile::IsSameVersion(const SyncFileEntry& own, const SyncFileEntry& theirs) {
    return own.GetOwner() == theirs.GetOwner() && own.GetSize() == theirs.GetSize() &&
           own.GetMTime() == theirs.GetMTime() && own.GetType() == theirs.GetType() &&
           own.GetState(true) == theirs.GetState(true);
}

bool TorrentFile::UpdateEntryFromPeer(const std::shared_ptr<SyncPeer>& peer,
                                      const SyncFileEntry& entry) {
    // A transfer serving the whole local copy is not turned into a wait for
    // metadata: it would read for its peers from where a download writes,
    // find nothing there and report the file it holds as a failed download.
    // The entry replaces it in the tree as any other version does.
    if (GetStateValue() == SEED) return false;
    const SyncFileEntry& own = GetEntryCopy();
    // Covers the one case where our entry lacks the hash and the peer's has it. IsSameVersion
    // leaves the hash out of its comparison, since here the two differ in it by definition.
    if (!own.GetFileHash().IsEmpty() || entry.GetFileHash().IsEmpty()) return false;
    if (!IsSameVersion(own, entry)) return false;
    SyncFileEntry adopted(entry);
    if (GetController()) GetController()->GetTransferGate().CopyEntryWithPVInfo(own, adopted);
    PeerWirePeer sender;
    sender.record = peer;
    AcceptPeerFileEntry(sender, adopted);
    return true;
}
