#include "sync/torrent/direct_torrent.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io_buffer.h"
#include "sync/fs/folder_transfer_gate.h"
#include "sync/fs/jobs/entry_job_controller.h"
#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/file_version_id.h"
#include "sync/torrent/peer_wire.h"
#include "sync/torrent/torrent_folder_listener.h"
#include "sync/torrent/torrent_jobs.h"
#include "sync/torrent/transfer_stream_opener.h"
#include "sync/util/benc_entity.h"
#include "sync/util/benc_parser.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/speed_counter.h"
#include "sync/util/util_helpers.h"

namespace {

void WriteBE32(uint8_t* out, uint64_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

// The bytes of `buffer` as one send: false when the stream could not give
// room for them.
bool SendBytes(TunnelledSocket& stream, const uint8_t* bytes, size_t size) {
    ArenaSpan span = stream.AllocateSpan(size);
    if (span.size() < size) return false;
    if (size != 0) std::memcpy(span.data(), bytes, size);
    stream.Send(std::move(span));
    return true;
}

// Tokens of a second-version payload as the parse driver reads them, but the
// top-level "data" string is handed on empty and only its place in the
// buffer kept: the file's bytes are then used where they arrived, never
// copied into the parsed tree.
class PayloadParser : public BencParser {
public:
    using BencParser::BencParser;

    BencToken NextToken(const uint8_t** bytes, size_t* len) override {
        const BencToken token = BencParser::NextToken(bytes, len);
        switch (token) {
            case BENC_TOKEN_LIST:
            case BENC_TOKEN_DICT:
                ++depth_;
                break;
            case BENC_TOKEN_END:
                if (--depth_ == 1) at_key_ = true;
                break;
            case BENC_TOKEN_STRING:
            case BENC_TOKEN_INT:
                if (depth_ != 1) break;
                if (at_key_) {
                    key_is_data_ = token == BENC_TOKEN_STRING && *len == 4 &&
                                   std::memcmp(*bytes, "data", 4) == 0;
                    at_key_ = false;
                    break;
                }
                at_key_ = true;
                if (!key_is_data_ || token != BENC_TOKEN_STRING) break;
                // A second "data" makes the payload ambiguous.
                if (data_ != nullptr) ambiguous_ = true;
                data_ = *bytes;
                data_size_ = *len;
                *len = 0;
                break;
            default:
                break;
        }
        return token;
    }

    const uint8_t* data() const { return ambiguous_ ? nullptr : data_; }
    size_t data_size() const { return data_size_; }

private:
    int depth_ = 0;
    bool at_key_ = true;
    bool key_is_data_ = false;
    bool ambiguous_ = false;
    const uint8_t* data_ = nullptr;
    size_t data_size_ = 0;
};

// Data that fails its verification is a bad file hash, as for the piece
// transfer, so that the log line and the folder's history name it; the code
// says the message was wrong rather than a disk or network error.
constexpr int32_t kVerifyFailedCode = EBADMSG;

}  // namespace

DirectTorrent::DirectTorrent(std::shared_ptr<TransferSettings> settings,
                             std::shared_ptr<DirectTransferMemory> memory)
    : BaseTorrentFile(std::move(settings)),
      memory_(memory ? std::move(memory) : std::make_shared<DirectTransferMemory>()),
      last_activity_(GetCachedSteadySeconds()) {}

DirectTorrent::~DirectTorrent() {
    memory_->Subtract(memory_counted_);
    KillPeers("torrent destroyed");
}

// ---------------------------------------------------------------------------
// Loading

void DirectTorrent::StartLoading() {
    const SyncFileEntry& entry = GetEntryCopy();
    if (!entry.IsDownloaded(true) || entry.GetFileHash().IsEmpty()) {
        OnMetadataLoaded();
    } else {
        LoadMetadata();
    }
}

void DirectTorrent::OnMetadataLoaded() {
    // The receiving side waits for ConnectPeer.
    if (!GetEntryCopy().IsDownloaded(true)) return;
    SetState(SEED);
    const uint64_t size = GetEntrySize();
    if (size == 0) {
        OnDoneReadingFromFile(0, nullptr);
        return;
    }
    QueueDiskJob(std::make_unique<ReadFileJob>(
        this, GetEntryCopy().GetFullPath(), size,
        [this](uint32_t error, const std::shared_ptr<DiskBuffer>& buffer) {
            OnDoneReadingFromFile(static_cast<int32_t>(error), buffer);
        }));
}

uint64_t DirectTorrent::GetEntrySize() const {
    return EntrySize(GetEntryCopy());
}

uint64_t DirectTorrent::EntrySize(const SyncFileEntry& entry) {
    const int64_t size = entry.GetSize();
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}

uint64_t DirectTorrent::GetMemoryLimit() const {
    const int64_t limit =
        GetSettings() ? GetSettings()->Get<int>(TS_direct_torrent_mem_limit) : 536870912;
    return limit > 0 ? static_cast<uint64_t>(limit) : 0;
}

// ---------------------------------------------------------------------------
// Sending side

void DirectTorrent::OnDoneReadingFromFile(int32_t status,
                                          const std::shared_ptr<DiskBuffer>& buffer) {
    if (IsRemoved()) return;
    if (status != 0) RecheckServedFile(status);
    const uint64_t size = GetEntrySize();
    if (status == 0 && size != 0 && !buffer) status = ENOMEM;
    // The size fields hold 32 bits: a larger file cannot be described.
    if (status == 0 && (size > kMaxV1FileSize || GetMetadata().size() > kMaxV1FileSize))
        status = EFBIG;
    if (status != 0) {
        Fail(kErrorReadFile, status, "read file error");
        return;
    }
    if (SyncFileEntry* live = GetEntryRef().Get(); live && GetController())
        GetController()->Disk().SetFSErrorFromCode(live, 0, true);
    payload_length_ = size;
    const ByteVector& metadata = GetMetadata();
    send_buffer_.clear();
    send_buffer_.resize(kHeaderSize + metadata.size() + size);
    WriteBE32(send_buffer_.data(), metadata.size());
    WriteBE32(send_buffer_.data() + 4, size);
    if (!metadata.empty())
        std::memcpy(send_buffer_.data() + kHeaderSize, metadata.data(), metadata.size());
    if (size != 0)
        std::memcpy(send_buffer_.data() + kHeaderSize + metadata.size(), buffer->GetMemory(), size);
    send_ready_ = true;
    SendToPeers();
}

void DirectTorrent::SendToPeers() {
    if (!send_ready_) return;
    std::vector<TunnelledSocket*> refused;
    for (Connection& connection : peers_) {
        if (connection.sent) continue;
        connection.sent = true;
        if (connection.peer.speed) connection.peer.speed->Add(0, send_buffer_.size());
        if (!SendBytes(*connection.stream, send_buffer_.data(), send_buffer_.size())) {
            Log("no room to send %z bytes", static_cast<uint64_t>(send_buffer_.size()));
            refused.push_back(connection.stream.get());
            continue;
        }
        connection.stream->SetUploading(true);
        ReportTraffic(0, payload_length_);
    }
    for (TunnelledSocket* stream : refused) DropStream(stream);
    if (!refused.empty() && peers_.empty()) OnLastStreamClosed();
}

bool DirectTorrent::OnIncomingConnection(const PeerWirePeer& peer,
                                         const std::shared_ptr<TunnelledSocket>& stream) {
    SetIdleUnloadAllowed(true);
    if (!stream || stream->state() != DataPipe::OPEN) {
        LogDetail("incoming connections was closed");
        return false;
    }
    if (IsDebugLogEnabled(LOG_FS | LOG_DETAIL3)) Log("got incoming connection");
    stream->SetListener(this);
    peers_.push_back(Connection{peer, stream, false});
    SendToPeers();
    last_activity_ = GetCachedSteadySeconds();
    return true;
}

void DirectTorrent::OnLastStreamClosed() {
    // Posted: the stream that closed is still on the stack, and the
    // controller may delete this transfer as soon as it is removed.
    AddFsRef();
    RunOnCoreThread([this] {
        ReleaseFsRef();
        if (!peers_.empty()) return;
        Remove("work complete");
        if (delete_if_done_) delete_if_done_(this);
    });
}

void DirectTorrent::ReleaseFromPostDownload() {
    BaseTorrentFile::ReleaseFromPostDownload();
    if (IsRemoved() && GetFsRefs() == 0) PostDeleteIfDone();
}

void DirectTorrent::PostDeleteIfDone() {
    // The file is in place, or its job gave up: the payload counted against
    // the folders' bound goes now, not at the controller's next pass over
    // its transfers, so that the room it leaves starts the next download at
    // once (the transfer's end asks the folder to connect more). Posted: the
    // job that let it go is still on the stack. Whoever drops the transfer
    // first meanwhile (a test, the core's end) takes it with its payload.
    std::weak_ptr<BaseTorrentFile> weak = weak_from_this();
    RunOnCoreThread([weak] {
        const std::shared_ptr<BaseTorrentFile> held = weak.lock();
        auto* self = static_cast<DirectTorrent*>(held.get());
        if (!self || self->GetFsRefs() != 0 || !self->peers_.empty()) return;
        ByteVector().swap(self->received_);
        ByteVector().swap(self->send_buffer_);
        self->HoldMemory(0);
        if (self->delete_if_done_) self->delete_if_done_(self);
    });
}

// ---------------------------------------------------------------------------
// Receiving side

bool DirectTorrent::ConnectPeer(const PeerWirePeer& peer, TransferStreamOpener& opener) {
    if (!peers_.empty()) {
        Log("%S already connected", "ConnectPeer");
        return false;
    }
    SetIdleUnloadAllowed(true);
    std::shared_ptr<TunnelledSocket> stream = opener.MakeStream();
    if (!stream || !opener.OpenTunneledConnection(peer.id, stream)) {
        Log("%S failed to connect", "ConnectPeer");
        return false;
    }
    SetState(DOWNLOAD);
    // The file's bytes count against the folder's bound from the moment
    // they are asked for, not once they are all in: the bound is then what
    // every download in flight holds, whatever the peer sends or announces.
    HoldMemory(std::max(memory_counted_, kHeaderSize + GetEntrySize()));
    stream->SetListener(this);
    peers_.push_back(Connection{peer, stream, false});
    peer_ = peer;
    // A transfer whose last connection ended unanswered may connect again:
    // this connection's end is reported anew.
    reported_ = false;
    // A stream the tunnel opened at once told no listener.
    if (stream->state() == DataPipe::OPEN) SendLogin(peers_.back());
    return true;
}

void DirectTorrent::SendLogin(Connection& connection) {
    if (connection.sent) return;
    connection.sent = true;
    PeerWire::Login login;
    login.path = GetEntryCopy().GetPathVector().Join('/');
    login.version = FileVersionId::FromEntry(GetEntryCopy());
    const PeerID own = GetFolderKeyPtr() ? GetFolderKeyPtr()->GetPeerId() : PeerID();
    login.peer_id = ByteVector(own.bytes, PeerID::kSize);
    login.folder_id = GetFolderId();
    const ByteVector bytes = PeerWire::WriteLogin(PeerWire::Ident::kV3, login);
    if (IsDebugLogEnabled(LOG_FS | LOG_DETAIL3))
        LogDetail("send login - peer:%O share:%O info:%O file:\"%S\"", &login.peer_id,
                  &login.folder_id, &login.version.hash, login.path.c_str());
    if (connection.peer.speed) connection.peer.speed->Add(0, bytes.size());
    SendBytes(*connection.stream, bytes.data(), bytes.size());
    connection.stream->SetDownloading(true);
}

void DirectTorrent::OnDataReceived(TunnelledSocket* stream) {
    Connection* connection = FindConnection(stream);
    if (!connection) return;
    BufferQueue& queue = stream->received();
    // A receiver sends nothing after its login, which the folder read.
    if (GetStateValue() == SEED || payload_complete_) {
        queue.Clear();
        return;
    }
    if (peer_.speed && queue.size() > counted_) peer_.speed->Add(queue.size() - counted_, 0);
    counted_ = queue.size();
    if (!header_read_) {
        const char* error = nullptr;
        if (!ReadHeader(queue, &error)) {
            if (error) Fail(kErrorData, 0, error);
            return;
        }
        // Beyond what was granted when the file was asked for, a payload may
        // grow by its small header and metadata, or as far as the bound
        // leaves room: never by what a peer chooses to announce.
        const uint64_t counted = CountedMemory();
        const uint64_t others = memory_->GetHeld() - memory_counted_;
        if (counted > memory_counted_ + kPayloadSlack && others + counted > GetMemoryLimit()) {
            Fail(kErrorData, 0, "unexpected payload size");
            return;
        }
        header_read_ = true;
        HoldMemory(counted);
        received_.reserve(payload_length_);
    }
    const uint64_t wanted = payload_length_ - received_.size();
    const uint64_t take = std::min<uint64_t>(queue.size(), wanted);
    if (take != 0) {
        const size_t at = received_.size();
        received_.resize(at + take);
        queue.Read(received_.data() + at, take);
    }
    counted_ = queue.size();
    if (!queue.empty()) {
        Fail(kErrorData, 0, "unexpected packet");
        return;
    }
    if (received_.size() == payload_length_) OnPayloadComplete();
}

bool DirectTorrent::ReadHeader(BufferQueue& queue, const char** error) {
    if (queue.size() < kHeaderSize) return false;
    uint32_t meta = 0;
    uint32_t file = 0;
    queue.ReadUInt32BE(&meta);
    queue.ReadUInt32BE(&file);
    meta_length_ = meta;
    payload_length_ = static_cast<uint64_t>(meta) + file;
    const uint64_t max_meta =
        static_cast<uint64_t>(std::max(0, GetGeneralSettings().max_torrent_metadata_size.load()))
        << 20;
    if (file != GetEntrySize() || meta > max_meta || CountedMemory() > GetMemoryLimit()) {
        *error = "unexpected payload size";
        return false;
    }
    return true;
}

void DirectTorrent::HoldMemory(uint64_t bytes) {
    if (bytes > memory_counted_)
        memory_->Add(bytes - memory_counted_);
    else
        memory_->Subtract(memory_counted_ - bytes);
    memory_counted_ = bytes;
}

uint64_t DirectTorrent::CountedMemory() const {
    return kHeaderSize + 2 * meta_length_ + (payload_length_ - meta_length_);
}

void DirectTorrent::OnPayloadComplete() {
    payload_complete_ = true;
    KillPeers("all data received");
    SetState(STATE_VERIFY_DATA);
    RunOnWorker([this] { VerifyData(); }, [this] { OnFileVerified(); });
}

void DirectTorrent::RunOnWorker(std::function<void()> work, std::function<void()> done) {
    AddFsRef();
    auto complete = [this, done = std::move(done)] {
        ReleaseFsRef();
        done();
    };
    std::shared_ptr<WorkerPool> pool;
    if (GetController()) {
        if (std::shared_ptr<EntryJobServices> services = GetController()->GetServices())
            pool = services->worker_pool.lock();
    }
    if (pool && pool->IsRunning()) {
        pool->RunAsync(std::move(work), std::move(complete));
        return;
    }
    // No pool (a core that is stopping, or none at all): the work runs here
    // and completes as the pool's would, on the core message thread.
    work();
    RunOnCoreThread(std::move(complete));
}

bool DirectTorrent::ParseAndCheckMetadata(const SyncFileEntry& entry, const uint8_t* bytes,
                                          size_t size) {
    std::string error;
    BencodedDict dict;
    const bool parsed =
        !entry.GetFileHash().IsEmpty() && ParseMetadataFor(entry, bytes, size, &dict, &error);
    if (!parsed) {
        Log("unable to parse metadata, err: %s", error.empty() ? "none" : error.c_str());
        return false;
    }
    return true;
}

bool DirectTorrent::CheckPieces(const SyncFileEntry& entry, const uint8_t* data, uint64_t size) {
    const std::shared_ptr<FolderKey>& key = GetFolderKeyPtr();
    const uint64_t piece_size = GetPieceSize();
    if (!key || piece_size == 0 || size != EntrySize(entry)) return false;
    for (uint64_t i = 0; i < GetPieceCount(); ++i) {
        const uint64_t begin = i * piece_size;
        if (begin > size) return false;
        const uint64_t length = std::min(piece_size, size - begin);
        std::unique_ptr<BaseHash> hasher = key->GetHashProvider().CreateHash2();
        hasher->Update(data + begin, length);
        const ByteVector got = hasher->Final();
        const ByteVector expected = GetPieces().GetHash(i);
        if (got != expected) {
            Log("wrong piece %d hash: %O != %O", static_cast<int32_t>(i), &got, &expected);
            return false;
        }
    }
    return true;
}

void DirectTorrent::VerifyData() {
    const uint64_t meta = meta_length_;
    if (GetMetadata().empty()) SetMetadata(ByteVector(received_.data(), meta));
    const ByteVector& metadata = GetMetadata();
    // The entry copy is only read here: the core thread never changes it
    // while the verification runs.
    const SyncFileEntry& entry = GetEntryCopy();
    if (!ParseAndCheckMetadata(entry, metadata.data(), metadata.size()) ||
        !CheckPieces(entry, received_.data() + meta, received_.size() - meta)) {
        verify_failed_ = true;
        return;
    }
    // The file part stays where the files controller reads it.
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(meta));
    file_ready_ = true;
}

const ByteVector* DirectTorrent::GetMemoryBuffer() const {
    return file_ready_ ? &received_ : nullptr;
}

void DirectTorrent::OnFileVerified() {
    // Removed while it verified (a merge brought its entry anew and the
    // transfer made way for the new one): the download was cancelled, not
    // failed, whatever the verification found. The metadata check, which
    // stops at a removed transfer, finds the data wrong then.
    if (IsRemoved()) {
        verified_entry_.reset();
        verify_failed_ = false;
        return;
    }
    // The sender's entry, which the verification checked the file against,
    // becomes the transfer's own here, on the core thread that reads it.
    if (verified_entry_) {
        GetEntryCopy() = *verified_entry_;
        verified_entry_.reset();
    }
    if (verify_failed_) {
        verify_failed_ = false;
        BaseTorrentFile::SetFileError(ERROR_BAD_FILE_HASH, kVerifyFailedCode);
    }
    if (HasFileError()) {
        KillPeers("data verification failed");
        return;
    }
    SyncFileEntry* live = GetEntryRef().Get();
    if (!live) {
        KillPeers("entry changed");
        return;
    }
    ReportTraffic(GetEntrySize(), 0);
    if (!live->GetFileHash().IsEmpty() || GetEntryCopy().GetFileHash().IsEmpty()) {
        Finish();
        return;
    }
    const PeerID sender = peer_.id;
    UpdateSyncTreeFileEntry(&sender, 0, [this](bool inserted) {
        if (inserted) Finish();
    });
}

void DirectTorrent::Finish() {
    SetState(POST_DOWNLOAD_WORK);
    Remove("work complete");
    const std::shared_ptr<SyncFilesController>& controller = GetController();
    if (!controller) return;
    if (!GetMetadata().empty())
        controller->GetTransferGate().PutMetadata(GetEntryCopy(), GetMetadata());
    if (SyncFileEntry* live = GetEntryRef().Get())
        controller->GetTransferGate().OnTorrentFinished(live, shared_from_this());
}

// ---------------------------------------------------------------------------
// Streams

DirectTorrent::Connection* DirectTorrent::FindConnection(TunnelledSocket* stream) {
    for (Connection& connection : peers_) {
        if (connection.stream.get() == stream) return &connection;
    }
    return nullptr;
}

void DirectTorrent::DropStream(TunnelledSocket* stream) {
    auto found = std::find_if(peers_.begin(), peers_.end(),
                              [stream](const auto& held) { return held.stream.get() == stream; });
    if (found == peers_.end()) return;
    found->stream->SetListener(nullptr);
    found->stream->Close();
    // Released later: the stream may be reporting to us right now.
    retired_.push_back(std::move(found->stream));
    peers_.erase(found);
}

void DirectTorrent::OnStateChanged(TunnelledSocket* stream) {
    Connection* connection = FindConnection(stream);
    if (!connection) return;
    const DataPipe::State state = stream->state();
    if (state == DataPipe::OPEN) {
        if (GetStateValue() != SEED) SendLogin(*connection);
        return;
    }
    if (state < DataPipe::FAILED) return;
    if (GetStateValue() == SEED) {
        DropStream(stream);
        if (peers_.empty()) OnLastStreamClosed();
        return;
    }
    // Some of a header and no more: the message was cut short before it
    // could even say how long it is.
    const bool short_header = !header_read_ && !stream->received().empty();
    const bool answered = header_read_ || short_header;
    const bool broken = state == DataPipe::FAILED;
    DropStream(stream);
    if (short_header) {
        Fail(kErrorData, 0, "unexpected data size");
    } else if (answered) {
        Fail(kErrorConnection, 0, "connection closed");
    } else {
        EndUnanswered(broken);
    }
}

void DirectTorrent::EndUnanswered(bool broken) {
    // Nothing of the answer came: the peer refused the login (it no longer
    // holds the version asked for, as when another device's request made it
    // hash the file meanwhile) or went away before answering. The file
    // holds no error for it, so it is not left for the retry of failed
    // files a minute later; the peer counts the refusal against the version
    // asked for, which is asked for again until a third refusal and then
    // waits for the version the next merge brings.
    LogDetail("connection closed before any data");
    ReleaseReceived();
    PostConnectionChanged(peer_, true, "connection closed before any data", broken);
    SetIdleUnloadAllowed(true);
    reported_ = true;
}

void DirectTorrent::ReportTraffic(uint64_t downloaded, uint64_t uploaded) {
    // A removed transfer has let its folder's meter go.
    if (IsRemoved()) return;
    std::shared_ptr<TorrentFolderListener> folder = GetFolderListener();
    if (!folder) return;
    if (uploaded != 0) folder->OnDataUploaded(uploaded);
    if (downloaded != 0) folder->OnDataDownloaded(downloaded);
}

void DirectTorrent::Fail(int32_t kind, int32_t code, const std::string& reason) {
    SetFileError(kind, code);
    KillPeers(reason);
    // A download that failed on the way holds nothing worth keeping.
    if (GetStateValue() == DOWNLOAD) ReleaseReceived();
}

void DirectTorrent::ReleaseReceived() {
    ByteVector().swap(received_);
    HoldMemory(0);
}

void DirectTorrent::PostConnectionChanged(const PeerWirePeer& peer, bool failed,
                                          const std::string& reason, bool disconnect) {
    std::shared_ptr<TorrentFolderListener> folder = GetFolderListener();
    if (!folder) return;
    std::weak_ptr<TorrentFolderListener> listener = folder;
    const bool has_record = peer.record != nullptr;
    std::weak_ptr<SyncPeer> record = peer.record;
    const int32_t index = static_cast<int32_t>(GetEntryCopy().GetSerial());
    const SyncFileEntryRef entry = GetEntryRef();
    const PeerID id = peer.id;
    RunOnCoreThread([listener, has_record, record, index, entry, id, failed, reason, disconnect] {
        std::shared_ptr<TorrentFolderListener> target = listener.lock();
        if (!target || (has_record && record.expired())) return;
        target->OnPeerConnectionChanged(index, entry, id, true, failed, reason, disconnect);
    });
}

void DirectTorrent::KillPeers(const std::string& reason) {
    const bool seeding = GetStateValue() == SEED;
    if (peers_.empty()) {
        if (!seeding && !reported_) {
            PostConnectionChanged(peer_, true, reason, false);
            SetIdleUnloadAllowed(true);
            reported_ = true;
        }
        return;
    }
    if (IsDebugLogEnabled(LOG_FS | LOG_DETAIL3)) Log("kill peers: %s", reason.c_str());
    std::vector<Connection> connections = std::move(peers_);
    peers_.clear();
    for (Connection& connection : connections) {
        if (seeding) continue;
        PostConnectionChanged(connection.peer, HasFileError(), reason,
                              connection.stream->state() == DataPipe::FAILED);
        reported_ = true;
    }
    for (Connection& connection : connections) {
        connection.stream->SetListener(nullptr);
        connection.stream->Close();
        retired_.push_back(std::move(connection.stream));
    }
}

std::vector<std::shared_ptr<SyncPeer>> DirectTorrent::GetConnections() const {
    std::vector<std::shared_ptr<SyncPeer>> records;
    for (const Connection& connection : peers_) {
        if (connection.peer.record) records.push_back(connection.peer.record);
    }
    return records;
}

// ---------------------------------------------------------------------------
// Life

void DirectTorrent::Remove(const std::string& reason) {
    if (IsRemoved()) return;
    MarkRemoved();
    ClearTrafficListener();
    KillPeers(Strfmt_String("torrent removed: %s", reason.c_str()));
    if (IsDebugLogEnabled(LOG_FS | LOG_DETAIL3))
        LogDetail("removing direct torrent for file: %s, io: %d", reason.c_str(), GetFsRefs());
}

bool DirectTorrent::IsActive() const {
    const int64_t timeout = GetSettings() ? GetSettings()->Get<int>(TS_peer_data_timeout) : 300;
    return GetCachedSteadySeconds() - last_activity_ <= timeout;
}

void DirectTorrent::OnTick() {
    retired_.clear();
    if (IsActive()) return;
    CheckInactivity();
    if (!IsRemoved()) KillPeers("direct torrent peer timed out");
}

bool DirectTorrent::CanUnload() {
    return IsIdleUnloadAllowed() && peers_.empty() && GetFsRefs() == 0;
}

uint64_t DirectTorrent::GetUnwrittenBytes() const {
    switch (GetStateValue()) {
        case SEED:
            return 0;
        case POST_DOWNLOAD_WORK:
            return GetEntrySize() / 2;
        default:
            return GetEntrySize();
    }
}

void DirectTorrent::LogStatus() {
    int32_t open = 0;
    for (const Connection& connection : peers_) {
        if (connection.stream->state() == DataPipe::OPEN) ++open;
    }
    const std::string error = GetErrorName();
    // Written at every pass over each file: out of the default log.
    if (IsDebugLogEnabled(LOG_FS | LOG_DETAIL3))
        LogDetail("state: '%S' error: '%s' connected: %d, refs: %d,  %s",
                  GetStateName(GetStateValue()), error.c_str(), open, GetFsRefs(),
                  GetLoadText().c_str());
}

// ---------------------------------------------------------------------------
// The second version

bool DirectTorrent_v2::CanCreateMetadata() {
    return GetMetadata().empty() && BaseTorrentFile::CanCreateMetadata();
}

const ByteVector* DirectTorrent_v2::GetMemoryBuffer() const {
    return data_kept_ ? &GetSendBuffer() : nullptr;
}

uint64_t DirectTorrent_v2::CountedMemory() const {
    return 4 + GetPayloadLength();
}

bool DirectTorrent_v2::ReadHeader(BufferQueue& queue, const char** error) {
    if (queue.size() < 4) return false;
    uint32_t length = 0;
    queue.ReadUInt32BE(&length);
    SetPayloadLength(length);
    if (CountedMemory() > GetMemoryLimit()) {
        *error = "unexpected payload size";
        return false;
    }
    return true;
}

void DirectTorrent_v2::OnDoneReadingFromFile(int32_t status,
                                             const std::shared_ptr<DiskBuffer>& buffer) {
    if (IsRemoved()) return;
    if (status != 0) RecheckServedFile(status);
    if (status == 0 && GetEntrySize() != 0 && !buffer) status = ENOMEM;
    if (status != 0) {
        Fail(kErrorReadFile, status, "read file error");
        return;
    }
    RunOnWorker([this, buffer] { BuildMessage(buffer); }, [this] { SendBuilt(); });
}

void DirectTorrent_v2::BuildMessage(const std::shared_ptr<DiskBuffer>& buffer) {
    const uint64_t size = GetEntrySize();
    const uint8_t* data = buffer ? buffer->GetMemory() : nullptr;
    may_create_ = CanCreateMetadata();
    BencodedDict message;
    const std::shared_ptr<FolderKey>& key = GetFolderKeyPtr();
    if (may_create_ && key) {
        TorrentHasher hasher(GetSettings(), key, size, 0);
        // The hasher encrypts what it hashes in folders that encrypt: the
        // file itself is sent as it is.
        ByteVector copy;
        uint8_t* hashed = const_cast<uint8_t*>(data);
        if (hasher.IsEncrypting() && size != 0) {
            copy = ByteVector(data, size);
            hashed = copy.data();
        }
        ByteVector metadata;
        ByteVector hash;
        if ((size == 0 || hasher.HashBuffer(hashed, size, 0)) &&
            hasher.BuildMetadata(&metadata, &hash)) {
            built_metadata_ = std::move(metadata);
            // The core thread reads the entry copy meanwhile: the new entry
            // is made apart and taken over in SendBuilt.
            if (hash != GetEntryCopy().GetFileHash().ToByteVector()) {
                auto entry = std::make_unique<SyncFileEntry>(GetEntryCopy());
                entry->SetOwner(*key);
                entry->SetFileHash(*key, hash, static_cast<int64_t>(size),
                                   static_cast<uint32_t>(hasher.GetPieceCount()));
                key->SignFile(*entry, false);
                BencodedDict peer_form;
                entry->ToPeerDict(peer_form, key->CanEncrypt(), *key);
                message.InsertCopy("entry", peer_form);
                built_entry_ = std::move(entry);
            }
        }
    }
    const ByteVector& metadata = built_metadata_.empty() ? GetMetadata() : built_metadata_;
    if (!metadata.empty()) message.SetByteVector("meta", metadata);
    // The dictionary without the file, whose bytes go straight from the read
    // buffer into the message: its one copy, in the keys' order ("data"
    // sorts before "entry" and "meta").
    const ByteVector rest = BencEntity::SerializeToByteVector(message);
    const std::string data_key = "4:data" + std::to_string(size) + ":";
    // What follows the dictionary's 'd', its closing 'e' included.
    static const uint8_t kEnd = 'e';
    const uint8_t* tail = rest.size() >= 2 ? rest.data() + 1 : &kEnd;
    const size_t rest_size = rest.size() >= 2 ? rest.size() - 1 : 1;
    const uint64_t body_size = 1 + data_key.size() + size + rest_size;
    built_.resize(4 + body_size);
    uint8_t* out = built_.data();
    WriteBE32(out, body_size);
    out += 4;
    *out++ = 'd';
    std::memcpy(out, data_key.data(), data_key.size());
    out += data_key.size();
    if (size != 0) std::memcpy(out, data, size);
    out += size;
    std::memcpy(out, tail, rest_size);
}

void DirectTorrent_v2::SendBuilt() {
    if (!built_metadata_.empty()) SetMetadata(std::move(built_metadata_));
    built_metadata_.clear();
    std::unique_ptr<SyncFileEntry> made = std::move(built_entry_);
    if (made) GetEntryCopy() = *made;
    if (IsRemoved()) return;
    if (!GetEntryRef().Get()) {
        KillPeers("entry changed");
        return;
    }
    if (!GetMetadata().empty() || !may_create_) {
        SetPayloadLength(GetEntrySize());
        MutableSendBuffer() = std::move(built_);
        built_.clear();
        MarkSendReady();
        SendToPeers();
        if (made) UpdateSyncTreeFileEntry(nullptr, 0);
        return;
    }
    built_.clear();
    Fail(ERROR_NO_ERROR, EIO, "hash file error");
}

void DirectTorrent_v2::VerifyData() {
    BencEntity payload;
    ByteVector& received = MutableReceived();
    const uint8_t* begin = received.data();
    PayloadParser parser(begin, begin + received.size());
    const bool parsed = !received.empty() && BencEntity::ParseWith(&payload, &parser);
    const BencodedDict* dict = parsed ? payload.AsDict() : nullptr;
    if (!dict) {
        ByteVector().swap(received);
        Log("unable to parse payload");
        SetVerifyFailed();
        return;
    }
    if (dict->Find("meta")) SetMetadata(dict->GetByteVector("meta"));
    const uint8_t* data = parser.data();
    const uint64_t data_size = parser.data_size();
    if (data) {
        // The file's bytes move to the front of the buffer they came in,
        // which then becomes the kept copy: one copy of the file, not two.
        std::memmove(received.data(), data, data_size);
        received.resize(data_size);
        MutableSendBuffer() = std::move(received);
        data_kept_ = true;
    }
    const BencodedDict* peer_entry = dict->GetDict("entry");
    std::unique_ptr<SyncFileEntry> replaced;
    if (!HasFileError() && peer_entry) {
        replaced = ParsePeerFileEntry(*peer_entry);
        if (!replaced) {
            SetVerifyFailed();
            ByteVector().swap(received);
            return;
        }
    }
    ByteVector().swap(received);
    if (HasFileError()) return;
    // The core thread reads the entry copy meanwhile: the sender's entry is
    // checked here as it came and taken over when the verification ends.
    if (replaced) {
        replaced->SetHavePieces(0, nullptr);
    } else if (GetEntryCopy().GetFileHash().IsEmpty() && IsHashRequired()) {
        Log("missing file entry in responce while meta hash is unknown");
        SetVerifyFailed();
        return;
    }
    const SyncFileEntry& entry = replaced ? *replaced : GetEntryCopy();
    // Never a file of another size than its entry says.
    const bool whole = data && data_size == EntrySize(entry);
    const bool checked =
        whole && (!IsHashRequired() ||
                  (ParseAndCheckMetadata(entry, GetMetadata().data(), GetMetadata().size()) &&
                   CheckPieces(entry, GetSendBuffer().data(), GetSendBuffer().size())));
    if (!checked) SetVerifyFailed();
    if (replaced) SetVerifiedEntry(std::move(replaced));
}
