// The piece transfer's side of what its peers tell it besides pieces: the
// size of the file's metadata and the choice of the connection that sends
// it, the metadata once every block arrived (checked against the file before
// it is used), the file entries peers send, the devices they name and what
// they hold.
#include <algorithm>
#include <utility>

#include "sync/fs/folder_transfer_gate.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/peer_connection.h"
#include "sync/torrent/torrent_file.h"
#include "sync/torrent/torrent_folder_listener.h"
#include "sync/util/benc_entity.h"
#include "sync/util/util_helpers.h"

namespace {

uint64_t BlockCount(uint64_t size) {
    return (size + TorrentFile::kMetadataBlockSize - 1) / TorrentFile::kMetadataBlockSize;
}

}  // namespace

bool TorrentFile::SetMetadataSize(uint64_t size) {
    const uint64_t known = GetInfoLength();
    if (known == 0) {
        const uint64_t limit = static_cast<uint64_t>(std::max(
                                   0, GetGeneralSettings().max_torrent_metadata_size.load())) *
                               1048576;
        if (size > limit) {
            Log("Got metadata with too large size %Lu", size);
            return false;
        }
        SetInfoSpan(7, size);
        if (!GetEntryCopy().GetFileHash().IsEmpty()) metadata_expected_ = true;
        LogDetail("got metadata size %Lu, pieces %u", size,
                  static_cast<uint32_t>(BlockCount(size)));
        return true;
    }
    if (size == known) return true;
    Log("got metadata size %Lu when I already thought it was %Lu", size, known);
    return !metadata_expected_;
}

void TorrentFile::ChooseMetadataPeer(bool reset) {
    if (reset) {
        metadata_blocks_received_ = 0;
        SetInfoSpan(0, 0);
    }
    metadata_peer_chosen_ = true;
    auto collect = [this, reset] {
        std::vector<PeerConnection*> offering;
        for (const std::shared_ptr<PeerConnection>& connection : peers_) {
            if (connection->IsClosed() || !connection->IsLoggedIn() ||
                !connection->PeerHasMetadata()) {
                continue;
            }
            if (reset) connection->SetMetadataSource(false);
            if (!connection->IsMetadataTried()) offering.push_back(connection.get());
        }
        return offering;
    };
    std::vector<PeerConnection*> offering = collect();
    if (offering.empty()) {
        // Every source was tried since the last round: all may be again.
        for (const std::shared_ptr<PeerConnection>& connection : peers_) {
            if (connection->PeerHasMetadata()) connection->SetMetadataTried(false);
        }
        offering = collect();
    }
    if (offering.empty()) return;
    PeerConnection* chosen = offering[Mt19937Next() % offering.size()];
    chosen->SetMetadataSource(true);
    chosen->SetMetadataTried(true);
}

void TorrentFile::CancelMetadataRequest(uint64_t block) {
    auto it = std::lower_bound(
        metadata_blocks_.begin(), metadata_blocks_.end(), block,
        [](const MetadataBlock& held, uint64_t index) { return held.index < index; });
    if (it != metadata_blocks_.end() && it->index == block) metadata_blocks_.erase(it);
}

const uint8_t* TorrentFile::GetInfoBytes() const {
    const ByteVector& metadata = GetMetadata();
    if (!metadata_loaded_ || GetInfoLength() == 0 ||
        GetInfoOffset() + GetInfoLength() > metadata.size()) {
        return nullptr;
    }
    return metadata.data() + GetInfoOffset();
}

int64_t TorrentFile::GetPeerDataTimeout() const {
    return GetSettings() ? GetSettings()->Get<int>(TS_peer_data_timeout) : 300;
}

void TorrentFile::OnMetadataReceived() {
    if (IsRemoved()) return;
    const ByteVector& metadata = GetMetadata();
    BencodedDict parsed;
    std::string error;
    // Checked before it is applied: what peers send is refused here, not
    // treated as a damaged stored copy.
    const bool valid = ParseMetadata(metadata.data(), metadata.size(), &parsed, &error);
    if (!valid || !ApplyMetadata()) {
        Log("Metadata could not be loaded!");
        if (metadata_peer_chosen_) Log("BAN peer: Responsible for metadata not being loaded!");
        metadata_loaded_ = false;
        metadata_blocks_.clear();
        MutableMetadata().clear();
        ChooseMetadataPeer(true);
        return;
    }
    LogDetail("finished receiving metadata");
    if (GetController()) GetController()->GetTransferGate().PutMetadata(file_hash_, GetMetadata());
    metadata_blocks_.clear();
    metadata_loaded_ = true;
    const auto peers = peers_;
    for (const std::shared_ptr<PeerConnection>& connection : peers)
        connection->OnPieceCountChanged();
    LogDetail("metadata loaded for file \"%s\", setting up download type",
              GetEntryCopy().GetFullPath().c_str());
    // A check of the whole file starts only while no block is on its way:
    // metadata a peer offers in the middle of a download leaves it going,
    // with the pieces held so far checked against the hashes that came.
    const bool blocks_in_flight = picker_ && !picker_->GetDownloadPieces().empty();
    if (has_file_hash_ && !blocks_in_flight) {
        SetIdleUnloadAllowed(false);
        StartInitialRecheck();
        return;
    }
    lazy_indexing_ = false;
    // Pieces hashed before the metadata came are held only if they match it.
    for (uint64_t piece = 0; piece < GetPieceCount(); ++piece) {
        const ByteVector computed = GetPieces().GetComputedHash(piece);
        const ByteVector expected = GetPieces().GetHash(piece);
        if (computed.empty() || computed == expected) continue;
        Log("wrong hash of piece %z, %O != %O", piece, &computed, &expected);
        MarkPieceLost(piece);
    }
    if (have_count_ == GetPieceCount()) {
        SetupPostDownloadWork(false);
    } else {
        SetState(DOWNLOAD);
        CheckRangeConsistency();
    }
}

bool TorrentFile::OnFileEntryFromPeer(const PeerWirePeer& peer, const BencodedDict& dict) {
    Log("got file entry from peer %H: %S", peer.id.bytes, BencEntity::ToJsonString(dict).c_str());
    std::unique_ptr<SyncFileEntry> received = ParsePeerFileEntry(dict);
    if (!received) return false;
    const SyncFileEntry& own = GetEntryCopy();
    if (own.GetFileHash().IsEmpty()) {
        // A signature only proves that some writer made the entry: one of
        // another file, or an older version of this one, would redirect the
        // download to other content.
        if (received->GetPath() != own.GetPath() || !IsSameVersion(own, *received)) {
            Log("ignore file entry from peer %H: unexpected payload", peer.id.bytes);
            return false;
        }
        if (received->GetFileHash().IsEmpty()) {
            Log("ignore file entry from peer %H: local one is up to date", peer.id.bytes);
            return true;
        }
        AcceptPeerFileEntry(peer, *received);
        return true;
    }
    if (!std::equal(own.GetSig(), own.GetSig() + SyncFileEntry::kSigSize, received->GetSig())) {
        Log("ignore file entry from peer %H: unexpected payload", peer.id.bytes);
        return false;
    }
    Log("ignore file entry from peer %H: local one is up to date", peer.id.bytes);
    return true;
}

void TorrentFile::AcceptPeerFileEntry(const PeerWirePeer& peer, const SyncFileEntry& entry) {
    GetEntryCopy() = entry;
    file_hash_ = entry.GetFileHash().ToByteVector();
    // The entry never becomes complete this way: at most all pieces but one
    // are counted, and the last one's bit is put back after the write.
    const uint64_t count = GetPieceCount();
    const bool all = count > 0 && have_count_ == count;
    if (all) SetBit(have_bits_, count - 1, false);
    GetEntryCopy().SetHavePieces(static_cast<uint32_t>(all ? count - 1 : have_count_), &have_bits_);
    if (all) SetBit(have_bits_, count - 1, true);
    const PeerID* sender = peer.id == PeerID() ? nullptr : &peer.id;
    UpdateSyncTreeFileEntry(sender, 0);
    if (!all) return;
    metadata_expected_ = true;
    SetState(REC_METADATA);
    const auto peers = peers_;
    for (const std::shared_ptr<PeerConnection>& connection : peers) {
        if (connection->IsClosed()) continue;
        if (connection->PeerHasMetadata() || connection->GetPeerId() == entry.GetOwner())
            connection->RequestMetadata();
    }
}

bool TorrentFile::GetPeerFileEntry(const PeerWirePeer& peer, BencodedDict* entry) const {
    if (!GetFolderKeyPtr()) return false;
    GetEntryCopy().ToPeerDict(*entry, peer.encrypted, *GetFolderKeyPtr());
    return true;
}

void TorrentFile::SendFileInfoToPeers() {
    const auto peers = peers_;
    for (const std::shared_ptr<PeerConnection>& connection : peers) {
        if (connection->IsLoggedIn() && !connection->IsClosed()) connection->SendFileInfo();
    }
}

std::vector<PeerID> TorrentFile::GetOtherPeerIds(const PeerConnection* except) const {
    std::vector<PeerID> ids;
    for (const std::shared_ptr<PeerConnection>& connection : peers_) {
        if (connection.get() == except || connection->IsClosed()) continue;
        ids.push_back(connection->GetPeerId());
    }
    return ids;
}

void TorrentFile::OnPexPeers(const PeerWirePeer& sender, const std::vector<PeerID>& peers) {
    std::weak_ptr<TorrentFolderListener> folder = GetFolderListener();
    std::weak_ptr<SyncPeer> record = sender.record;
    const bool named = sender.record != nullptr;
    SyncFileEntryRef entry = GetEntryRef();
    // The folder hears of it after the message that carried the list, and
    // only while it and the sender's record are still there.
    RunOnCoreThread([folder, record, named, entry, id = sender.id, peers] {
        std::shared_ptr<TorrentFolderListener> listener = folder.lock();
        if (!listener || (named && !record.lock())) return;
        listener->OnPexPeers(entry, id, peers);
    });
}

void TorrentFile::UpdatePeerFileInfo(const PeerWirePeer& peer, uint64_t have_count,
                                     const ByteVector* bits) {
    SyncFileEntry* live = GetEntryRef().Get();
    std::shared_ptr<TorrentFolderListener> folder = GetFolderListener();
    if (!live || !folder) return;
    folder->UpdatePeerFileInfo(peer.record, live, static_cast<uint32_t>(have_count), bits);
}
