// The piece transfer as its connections see the peers they serve: the
// folder's record of each peer (whether it is choked, its speed), this
// device's own id in the folder, the login that names the file to a peer,
// the cipher of an encrypted peer's blocks, and what the folder hears of its
// connections and traffic.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "sync/fs/sync_file_entry.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/torrent/file_version_id.h"
#include "sync/torrent/peer_block_cipher.h"
#include "sync/torrent/peer_connection_messages.h"
#include "sync/torrent/torrent_file.h"
#include "sync/torrent/torrent_folder_listener.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/speed_counter.h"

PeerID TorrentFile::GetOwnPeerId() const {
    return GetFolderKeyPtr() ? GetFolderKeyPtr()->GetPeerId() : PeerID();
}

bool TorrentFile::IsPeerChoked(const PeerWirePeer& peer) const {
    return peer.wire && peer.wire->IsChokedForFiles();
}

uint64_t TorrentFile::GetPeerDownSpeed(const PeerWirePeer& peer) const {
    return peer.speed ? peer.speed->GetDownSpeed() : 0;
}

PeerWire::Login TorrentFile::GetLogin(const PeerWirePeer& peer) const {
    PeerWire::Login login;
    const SyncFileEntry& entry = GetEntryCopy();
    // The peer looks the file up in its own tree: a peer holding the folder
    // encrypted knows it only by its encrypted path.
    std::shared_ptr<SyncSecret> secret;
    if (peer.encrypted && GetFolderKeyPtr() && GetFolderKeyPtr()->CanEncrypt())
        secret = GetFolderKeyPtr()->GetSecret();
    const PathVector path = secret ? entry.GetEncryptedPathVector(*secret) : entry.GetPathVector();
    login.path = path.Join('/');
    login.version = FileVersionId::FromEntry(entry);
    const PeerID own = GetOwnPeerId();
    login.peer_id = ByteVector(own.bytes, PeerID::kSize);
    login.folder_id = GetFolderId();
    return login;
}

bool TorrentFile::CryptBlock(uint64_t piece, uint64_t begin, uint8_t* data, uint64_t length) const {
    const std::shared_ptr<FolderKey>& key = GetFolderKeyPtr();
    if (!key || piece >= GetPieceCount()) return false;
    return CryptPeerBlock(*key, GetPieces().GetHash(piece), GetPieceSize(), piece, begin, data,
                          length);
}

void TorrentFile::HashPiecesForEncryption() {
    // A file without its hashes is hashed piece by piece as it is served.
    if (!lazy_indexing_ || IsRemoved() || !GetEntryCopy().IsDownloaded(true)) return;
    // Pieces read and hashed at the same time: each holds its buffer.
    constexpr uint64_t kWindow = 8;
    const uint64_t count = GetPieceCount();
    if (index_states_.size() != count) index_states_.assign(count, 0);
    while (encryption_index_from_ < count && index_states_[encryption_index_from_] == 3)
        ++encryption_index_from_;
    const uint64_t end = std::min(count, encryption_index_from_ + kWindow);
    for (uint64_t piece = encryption_index_from_; piece < end; ++piece) {
        // A whole read of a piece not yet read hashes it; its answer is
        // nobody's.
        if (index_states_[piece] == 0)
            ReadChunk(piece * GetPieceSize(), GetPieceLength(piece),
                      [](int32_t, const uint8_t*) {});
        if (!lazy_indexing_ || IsRemoved()) return;
    }
}

void TorrentFile::OnDataDownloaded(const PeerWirePeer&, uint64_t bytes) {
    TouchActivity();
    if (!GetTrafficListener()) return;
    if (std::shared_ptr<TorrentFolderListener> folder = GetFolderListener())
        folder->OnDataDownloaded(bytes);
}

bool TorrentFile::ReportUploaded(const PeerWirePeer&, uint64_t bytes) {
    if (!GetTrafficListener()) return false;
    if (std::shared_ptr<TorrentFolderListener> folder = GetFolderListener())
        folder->OnDataUploaded(bytes);
    return true;
}

void TorrentFile::PostPeerConnectionChange(const PeerWirePeer& peer, bool closed, bool failed,
                                           const std::string& reason, bool disconnect) {
    PeerConnectionChange change;
    // The serial lives with the folder's entry, not with the copy kept here.
    const SyncFileEntry* live = GetEntryRef().Get();
    change.index = live ? live->GetSerial() : GetEntryCopy().GetSerial();
    change.entry = GetEntryRef();
    change.peer = peer.id;
    change.closed = closed;
    change.failed = failed;
    change.reason = reason;
    change.disconnect = disconnect;
    auto message = std::make_shared<SyncPeerDisconnectThreadMessage>(
        GetController(), peer.wire, GetFolderListener(), std::move(change));
    RunOnCoreThread([message] { message->Run(); });
}

void SyncPeerDisconnectThreadMessage::Run() {
    std::shared_ptr<SyncFilesController> controller = controller_.lock();
    std::shared_ptr<PeerWireRecord> peer = peer_.lock();
    std::shared_ptr<TorrentFolderListener> folder = folder_.lock();
    if (!controller || !peer || !folder) return;
    folder->OnPeerConnectionChanged(change_.index, change_.entry, change_.peer, change_.closed,
                                    change_.failed, change_.reason, change_.disconnect);
}
