/*
 * Keeps a folder's working record of one remote device and moves it between memory and the stored
 * dictionary. Contact updates fill in the address and user, a reset takes the peer offline, and
 * the serializer writes what should outlive a restart. While the peer is served, choking, the byte
 * allowance and the failure counts decide whether it gets file work. Choking and going offline
 * both pass through the same clearing of file requests, so neither leaves queued, active or failed
 * downloads behind.
 */
#include "sync/transfer/sync_peer.h"

#include <algorithm>
#include <cmath>

#include "sync/core/scheduled_task.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/peer_message_connection.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "sync/util/net/address_list.h"
#include "sync/util/strfmt.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"

namespace {

const char kIdKey[] = "id";
const char kLastSyncCompletedKey[] = "last_sync_completed";
const char kLastAddressKey[] = "last_addr";
const char kPeerNameKey[] = "name";
const char kLastSeenKey[] = "last_seen";
const char kLastDataSentKey[] = "last_data_sent";
const char kLastDataReceivedKey[] = "last_data_recv";
const char kUserIdKey[] = "user_id";

constexpr double kDefaultQueueFactor = 2.0;
constexpr double kMinQueueFactor = 0.1;
constexpr double kMaxQueueFactor = 20.0;

uint64_t MinQueue(const GeneralSettings& general) {
    // A negative setting counts as 0; cast directly to unsigned it would become an enormous queue.
    return static_cast<uint64_t>(std::max<int32_t>(0, general.peer_min_queue.load()));
}

}  // namespace

// The choke state and the first queue limit are read through general_, not through the parameter,
// which has been moved from by then. This relies on the header declaring general_ ahead of choked_
// and queue_limit_, since members are initialized in declaration order.
SyncPeer::SyncPeer(std::shared_ptr<TransferSettings> settings, const PeerID& id, int32_t index,
                   BaseTransfer* owner, std::shared_ptr<GeneralSettings> general)
    : settings_(std::move(settings)),
      index_(index),
      owner_(owner),
      general_(GeneralSettingsOrProcess(std::move(general))),
      peer_id_(id),
      choked_(general_->choke_peers.load()),
      queue_limit_(MinQueue(*general_)) {}

SyncPeer::SyncPeer(std::shared_ptr<TransferSettings> settings, const BencodedDict& stored,
                   int32_t index, BaseTransfer* owner, std::shared_ptr<GeneralSettings> general)
    : SyncPeer(std::move(settings), PeerID(), index, owner, std::move(general)) {
    uint64_t id_length = 0;
    const char* id = stored.GetString(kIdKey, &id_length);
    // A longer id is cut to its first kSize bytes. A shorter or absent one leaves the default id
    // in place, which is why the loader has to check IsStoredRecordUsable first.
    if (id != nullptr && id_length >= PeerID::kSize)
        PeerID::FromBytes(reinterpret_cast<const uint8_t*>(id), PeerID::kSize, &peer_id_);
    last_sync_completed_ = stored.GetInt64(kLastSyncCompletedKey, 0);
    name_ = stored.GetText(kPeerNameKey);
    last_seen_ = stored.GetInt64(kLastSeenKey, 0);
    if (const BencEntity* value = stored.Find(kLastAddressKey)) {
        size_t length = 0;
        const char* bytes = value->IsString() ? value->GetStringBytes(&length) : nullptr;
        SockAddr address;
        if (bytes == nullptr ||
            !address.FromCompact(reinterpret_cast<const uint8_t*>(bytes), length)) {
            // The peer is still worth keeping; it only has no address to try.
            SOFT_ASSERT(false);
        } else {
            last_address_ = address;
        }
    }
    last_data_sent_ = stored.GetInt64(kLastDataSentKey, 0);
    last_data_received_ = stored.GetInt64(kLastDataReceivedKey, 0);
    user_id_ = stored.GetByteVector(kUserIdKey);
}

SyncPeer::~SyncPeer() = default;

bool SyncPeer::IsStoredRecordUsable(const BencodedDict& stored) {
    if (!stored.IsDict()) return false;
    const BencEntity* id = stored.Find(kIdKey);
    size_t length = 0;
    return id != nullptr && id->IsString() && id->GetStringBytes(&length) != nullptr &&
           length >= PeerID::kSize;
}

void SyncPeer::Serialize(SyncSerializer& out) const {
    out.AppendToken(SyncSerializer::DictBegin);
    out.AppendString(kIdKey);
    out.AppendBytes({peer_id_.bytes, PeerID::kSize});
    out.AppendString(kLastSyncCompletedKey);
    out.AppendInt64(last_sync_completed_);
    // Port 0 means no address. The current address wins, and an offline peer falls back to the
    // last one known, so saving while it is away does not lose where to look for it. With neither,
    // the key is left out and the reading constructor leaves last_address_ unset.
    const SockAddr* address =
        address_.port != 0 ? &address_ : (last_address_.port != 0 ? &last_address_ : nullptr);
    if (address != nullptr) {
        out.AppendString(kLastAddressKey);
        out.AppendSockAddr(*address);
    }
    if (!name_.empty()) {
        out.AppendString(kPeerNameKey);
        out.AppendText(name_);
    }
    if (last_seen_ != 0) {
        out.AppendString(kLastSeenKey);
        out.AppendInt64(last_seen_);
    }
    out.AppendString(kLastDataSentKey);
    out.AppendInt64(last_data_sent_);
    out.AppendString(kLastDataReceivedKey);
    out.AppendInt64(last_data_received_);
    out.AppendString(kUserIdKey);
    out.AppendByteVector(user_id_);
    out.AppendToken(SyncSerializer::DictEnd);
}

std::string SyncPeer::GetDisplayName() const {
    if (!name_.empty()) return name_;
    return Strfmt_String("%A", &address_);
}

void SyncPeer::UpdateConnectionInfo(const SockAddr& address, int32_t transport, uint32_t version,
                                    const ByteVector& user_id, bool encrypted_peer) {
    address_ = address;
    if (IsLocalNetworkAddress(address)) SetPriority(kLocalPriority);
    last_address_ = address;
    transport_ = transport;
    version_ = version;
    user_id_ = user_id;
    encrypted_peer_ = encrypted_peer;
}

void SyncPeer::ResetConnectionState() {
    // Clearing the port is what makes IsOnline false. last_address_ stays as it was, so Serialize
    // can still store it.
    address_ = SockAddr();
    transport_ = kUnknownTransport;
    ClearHaveHashes();
    ClearFileRequests();
}

void SyncPeer::ClearFileRequests() {
    downloading_.clear();
    wanted_queue_.clear();
    // The failure counts go too, so a file that was blocked for this peer can be tried again after
    // a choke or a reconnect.
    failed_downloads_.clear();
}

bool SyncPeer::Choke() {
    if (choked_) return true;
    // The comparison includes the limit: a peer unchoked at second 100 is refused a choke through
    // second 160 and can be choked from 161. The caller must look at the result, as false means
    // the peer goes on with its file work.
    if (GetCachedSteadySeconds() - unchoke_time_ <= kMinUnchokedSeconds) return false;
    DebugLog(LOG_FS, "SP[%04X] choked", static_cast<uint32_t>(peer_id_.GetShortId()));
    unchoke_time_ = 0;
    choked_ = true;
    ClearFileRequests();
    return true;
}

void SyncPeer::Unchoke() {
    if (!choked_) return;
    DebugLog(LOG_FS, "SP[%04X] unchoked", static_cast<uint32_t>(peer_id_.GetShortId()));
    choked_ = false;
    unchoke_time_ = GetCachedSteadySeconds();
}

// The allowance is speed times factor, capped by the configured maximum and then raised to the
// minimum. A speed of 1000000 with factor 2.0 gives 2000000; with a maximum of 1500000 the limit
// becomes 1500000.
double SyncPeer::UpdateQueueLimit(uint64_t speed) {
    if (speed == 0) speed = speed_.GetDownSpeed();
    double factor = settings_ ? settings_->Get<double>(TS_peer_queue_factor) : kDefaultQueueFactor;
    // A stored NaN would make every comparison false and the limit garbage.
    if (std::isnan(factor)) factor = kDefaultQueueFactor;
    factor = std::clamp(factor, kMinQueueFactor, kMaxQueueFactor);
    const double product = static_cast<double>(speed) * factor;
    const uint64_t max_queue =
        static_cast<uint64_t>(std::max<int32_t>(0, general_->peer_max_queue.load()));
    // Compared as doubles first: a product beyond 2^64 has no integer form.
    const uint64_t limit =
        product >= static_cast<double>(max_queue) ? max_queue : static_cast<uint64_t>(product);
    // The minimum is applied last, so it wins over the maximum when the settings contradict each
    // other, and a peer with no measured speed still gets an allowance.
    queue_limit_ = std::max(limit, MinQueue(*general_));
    return static_cast<double>(speed);
}

bool SyncPeer::CanTakeMoreFiles() const {
    // A queue exactly at the limit is full, so a limit of 0 admits no files. The check looks at
    // bytes already queued, not at the next file, so one large file may carry the queue past the
    // limit.
    if (queued_bytes_ >= queue_limit_) return false;
    // The size is widened to a signed type so that a negative setting compares as below it and
    // admits nothing.
    return static_cast<int64_t>(downloading_.size()) < general_->peer_max_active_downloads.load();
}

int32_t SyncPeer::IndexOf(const SyncFileEntry* entry) {
    return entry->GetSerial();
}

void SyncPeer::AddToDownloading(SyncFileEntry* entry) {
    const int32_t index = IndexOf(entry);
    DebugLog(LOG_FS | LOG_DETAIL3, "SP[%04X] AddToDownloading index = %d",
             static_cast<uint32_t>(peer_id_.GetShortId()), index);
    // emplace leaves an existing entry alone, so adding the same serial twice has no further
    // effect and one removal is enough.
    downloading_.emplace(index, SyncFileEntryRef(entry));
}

bool SyncPeer::IsDownloading(const SyncFileEntry* entry) const {
    return downloading_.count(IndexOf(entry)) != 0;
}

void SyncPeer::RemoveFromDownloading(int32_t index) {
    DebugLog(LOG_FS | LOG_DETAIL3, "SP[%04X] RemoveFromDownloading index = %d",
             static_cast<uint32_t>(peer_id_.GetShortId()), index);
    downloading_.erase(index);
}

void SyncPeer::RecordFailedDownload(SyncFileEntry* entry, const std::string& reason) {
    const int64_t now = GetCachedSteadySeconds();
    const SyncFileEntryRef key(entry);
    // The version is taken at the moment of failure; IsDownloadBlocked later compares it with the
    // entry as it is then.
    FileVersionId version = FileVersionId::FromEntry(*entry);
    auto found = failed_downloads_.find(key);
    if (found == failed_downloads_.end()) {
        failed_downloads_.emplace(key, FailedDownload{1, now, std::move(version)});
        return;
    }
    found->second.last_failure = now;
    // Failures add up only while the version stays the same. Two failures of one version followed
    // by one of the next leave a count of 1, not 3, and the file stays open for download.
    if (FileVersionId::Differs(found->second.version, version)) {
        found->second.failures = 1;
        found->second.version = std::move(version);
        return;
    }
    // The count keeps growing past the threshold, so the message is logged again for each further
    // failure of the same version.
    if (++found->second.failures >= kBlockingFailures) {
        LogMessage(LOG_FS, "SP[%04X] Blocked downloading file %s due %s",
                   static_cast<uint32_t>(peer_id_.GetShortId()), entry->GetPath().c_str(),
                   reason.c_str());
    }
}

bool SyncPeer::IsDownloadBlocked(SyncFileEntry* entry) const {
    auto found = failed_downloads_.find(SyncFileEntryRef(entry));
    // The version is compared again here, so a changed entry is unblocked at once, even while its
    // old record is still in the map.
    return found != failed_downloads_.end() && found->second.failures >= kBlockingFailures &&
           !FileVersionId::Differs(found->second.version, FileVersionId::FromEntry(*entry));
}

SyncPeer::FailedDownload* SyncPeer::FindFailedDownload(SyncFileEntry* entry) {
    auto found = failed_downloads_.find(SyncFileEntryRef(entry));
    // The pointer leads into the map and stays valid until that record is erased, which clearing
    // the file requests, choking or expiry can do.
    return found == failed_downloads_.end() ? nullptr : &found->second;
}

bool SyncPeer::ExpireFailedDownloads(int32_t ttl) {
    const int64_t now = GetCachedSteadySeconds();
    bool removed = false;
    for (auto it = failed_downloads_.begin(); it != failed_downloads_.end();) {
        if (now - it->second.last_failure >= ttl) {
            // erase returns the next element; the iterator passed to it is no longer valid and
            // must not be advanced.
            it = failed_downloads_.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    return removed;
}

void SyncPeer::UpdateLastSeen() {
    // Wall-clock time, because this value is stored and read again in a later run. The steady
    // clock used for choking and failures has no meaning across restarts.
    last_seen_ = GetCachedWallSeconds();
}

void SyncPeer::UpdateLastDataSent() {
    last_data_sent_ = GetCachedWallSeconds();
}

void SyncPeer::UpdateLastDataReceived() {
    last_data_received_ = GetCachedWallSeconds();
}

std::string SyncPeer::GetUserIdString() const {
    return Base32Encode(user_id_);
}

void SyncPeer::AddConnection(const std::shared_ptr<PeerMessageConnection>& connection) {
    open_connections_.push_back(connection);
}

void SyncPeer::RemoveConnection(const PeerMessageConnection* connection) {
    // The last reference may be one of these: the caller keeps the
    // connection alive while it closes.
    open_connections_.erase(
        std::remove_if(open_connections_.begin(), open_connections_.end(),
                       [connection](const auto& held) { return held.get() == connection; }),
        open_connections_.end());
    // The sync and notify slots hold references of their own, apart from the open list. Leaving
    // either set would keep a closed connection alive and hand it to the next user of the slot.
    if (sync_connection_.get() == connection) sync_connection_.reset();
    if (notify_connection_.get() == connection) notify_connection_.reset();
}
