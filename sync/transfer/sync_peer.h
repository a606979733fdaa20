// What a folder knows about one remote device: its id, name, current and
// last known address, the transport and protocol version it was last seen
// with, the user it works for and when it was last in contact, and the
// working state the folder keeps per peer while it syncs (queued, active and
// failed downloads, the byte allowance, choking, speed, message
// connections). Shared between the folder's peer list and the connections
// that serve the peer; the peers worth remembering are stored with the
// folder's record and read back at start-up.
//
// Threads: the core message thread (under the core lock); the speed meter
// alone is fed from network threads and guards itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/base_error.h"
#include "sync/fs/tree/sync_file_entry_ref.h"
#include "sync/keys/peer_id.h"
#include "sync/torrent/file_version_id.h"
#include "sync/torrent/peer_wire_transfer.h"
#include "sync/util/byte_vector.h"
#include "sync/util/net/sock_addr.h"
#include "sync/util/speed_counter.h"

class BaseTransfer;
class BencodedDict;
class PeerMessageConnection;
class ScheduledTask;
class SyncFileEntry;
class SyncSerializer;
class TransferSettings;
struct GeneralSettings;

class SyncPeer : public IPrioritized, public PeerWireRecord {
public:
    // Local-network peers sort ahead of the others.
    static constexpr int32_t kLocalPriority = 64;
    // A peer stays unchoked for more than this before it can be choked.
    static constexpr int64_t kMinUnchokedSeconds = 60;
    // Failures after which a download from the peer is blocked.
    static constexpr int32_t kBlockingFailures = 3;
    // TRANSPORT's value for "none known".
    static constexpr int32_t kUnknownTransport = 6;

    struct FailedDownload {
        int32_t failures = 0;
        int64_t last_failure = 0;  // cached steady seconds
        // The version that failed: a peer that refused one version (it
        // holds a newer one already) is asked again for the next version as
        // soon as it is known, not when the failures expire.
        FileVersionId version;
    };

    // A peer found now. `settings` is the owning folder's layer (null reads
    // the defaults); `owner` is null for peers of invitations. `general` is
    // the owning core's general settings (the queue and download limits,
    // the choking); null: the process's. The peer holds them itself, as it
    // may outlive its folder.
    SyncPeer(std::shared_ptr<TransferSettings> settings, const PeerID& id, int32_t index,
             BaseTransfer* owner, std::shared_ptr<GeneralSettings> general = nullptr);
    // A peer read back from its stored record; offline until found. The
    // record's "id" must be 20 bytes or more: see IsStoredRecordUsable.
    SyncPeer(std::shared_ptr<TransferSettings> settings, const BencodedDict& stored, int32_t index,
             BaseTransfer* owner, std::shared_ptr<GeneralSettings> general = nullptr);
    ~SyncPeer() override;
    SyncPeer(const SyncPeer&) = delete;
    SyncPeer& operator=(const SyncPeer&) = delete;

    // A stored record names its peer with at least 20 id bytes; one that does
    // not is skipped by the loader rather than read as some other peer.
    static bool IsStoredRecordUsable(const BencodedDict& stored);

    // The stored record as one dictionary.
    void Serialize(SyncSerializer& out) const;

    // The name, or the current address with its port when it has none.
    std::string GetDisplayName() const;
    // The peer was found or reached at this address.
    void UpdateConnectionInfo(const SockAddr& address, int32_t transport, uint32_t version,
                              const ByteVector& user_id, bool encrypted_peer);
    // The peer is gone: no address, no transport, no file work.
    void ResetConnectionState();
    // Forgets all file work with the peer.
    void ClearFileRequests();

    // True when the peer is (now) choked; false while it has not yet been
    // unchoked for the minimum time.
    bool Choke();
    void Unchoke();
    // Recomputes the byte allowance from a speed (0: the peer's measured
    // download speed); returns the speed used.
    double UpdateQueueLimit(uint64_t speed);
    bool CanTakeMoreFiles() const;

    void AddToDownloading(SyncFileEntry* entry);
    bool IsDownloading(const SyncFileEntry* entry) const;
    void RemoveFromDownloading(int32_t index);

    // Counts a failure of the entry's current version; a failure of an
    // older version starts the count again.
    void RecordFailedDownload(SyncFileEntry* entry, const std::string& reason);
    // Blocked after the third failure of the entry's current version.
    bool IsDownloadBlocked(SyncFileEntry* entry) const;
    FailedDownload* FindFailedDownload(SyncFileEntry* entry);
    // Forgets failures `ttl` or more seconds old; true when one went.
    bool ExpireFailedDownloads(int32_t ttl);

    void UpdateLastSeen();
    void UpdateLastDataSent() override;
    void UpdateLastDataReceived() override;
    // ---- PeerWireRecord (sync_peer_wire.cc) ----
    bool IsChokedForFiles() const override { return choked_; }
    const ByteVector& GetUserIdBytes() const override { return user_id_; }
    bool CanFolderTransfer() const override;
    std::shared_ptr<SyncFilesController> GetFolderFilesController() const override;
    std::string GetUserIdString() const;

    void AddConnection(const std::shared_ptr<PeerMessageConnection>& connection);
    void RemoveConnection(const PeerMessageConnection* connection);

    // ---- fields read and written by the folder ----
    bool IsOnline() const { return address_.port != 0; }
    int32_t index() const { return index_; }
    BaseTransfer* owner() const { return owner_; }
    const PeerID& peer_id() const { return peer_id_; }
    const SockAddr& address() const { return address_; }
    const SockAddr& last_address() const { return last_address_; }
    int32_t transport() const { return transport_; }
    uint32_t version() const { return version_; }
    void set_version(uint32_t version) { version_ = version; }
    const std::string& name() const { return name_; }
    void set_name(const std::string& name) { name_ = name; }
    const ByteVector& user_id() const { return user_id_; }
    bool encrypted_peer() const { return encrypted_peer_; }
    int64_t last_seen() const { return last_seen_; }
    int64_t last_sync_completed() const { return last_sync_completed_; }
    void set_last_sync_completed(int64_t when) { last_sync_completed_ = when; }
    int64_t last_data_sent() const { return last_data_sent_; }
    int64_t last_data_received() const { return last_data_received_; }
    int64_t last_availability_time() const { return last_availability_time_; }
    void set_last_availability_time(int64_t when) { last_availability_time_ = when; }
    bool choked() const { return choked_; }
    int64_t unchoke_time() const { return unchoke_time_; }
    uint64_t queue_limit() const { return queue_limit_; }
    uint64_t queued_bytes() const { return queued_bytes_; }
    void set_queued_bytes(uint64_t bytes) { queued_bytes_ = bytes; }
    std::vector<SyncFileEntryRef>& wanted_queue() { return wanted_queue_; }
    const std::map<int32_t, SyncFileEntryRef>& downloading() const { return downloading_; }
    const std::map<SyncFileEntryRef, FailedDownload>& failed_downloads() const {
        return failed_downloads_;
    }
    SpeedCounter& speed() { return speed_; }
    int32_t error() const { return error_; }
    const std::string& error_text() const { return error_text_; }
    void SetError(int32_t code, const std::string& text) {
        error_ = code;
        error_text_ = text;
    }
    bool exchanging() const { return exchanging_; }
    void set_exchanging(bool exchanging) { exchanging_ = exchanging; }
    const std::shared_ptr<PeerMessageConnection>& sync_connection() const {
        return sync_connection_;
    }
    void set_sync_connection(std::shared_ptr<PeerMessageConnection> connection) {
        sync_connection_ = std::move(connection);
    }
    const std::shared_ptr<PeerMessageConnection>& notify_connection() const {
        return notify_connection_;
    }
    void set_notify_connection(std::shared_ptr<PeerMessageConnection> connection) {
        notify_connection_ = std::move(connection);
    }
    const std::vector<std::shared_ptr<PeerMessageConnection>>& open_connections() const {
        return open_connections_;
    }
    const std::shared_ptr<ScheduledTask>& state_sync_task() const { return state_sync_task_; }
    void set_state_sync_task(std::shared_ptr<ScheduledTask> task) {
        state_sync_task_ = std::move(task);
    }
    // The availability hash taken from the peer, the local tree hash it was
    // taken against, and the local tree hash after the last merge that took
    // entries from the peer.
    const ByteVector& last_have_pieces_hash() const { return last_have_pieces_hash_; }
    void set_last_have_pieces_hash(const ByteVector& hash) { last_have_pieces_hash_ = hash; }
    const ByteVector& tree_hash_at_availability() const { return tree_hash_at_availability_; }
    void set_tree_hash_at_availability(const ByteVector& hash) {
        tree_hash_at_availability_ = hash;
    }
    const ByteVector& last_synced_tree_hash() const { return last_synced_tree_hash_; }
    void set_last_synced_tree_hash(const ByteVector& hash) { last_synced_tree_hash_ = hash; }
    int64_t last_sync_start() const { return last_sync_start_; }
    void set_last_sync_start(int64_t when) { last_sync_start_ = when; }
    // What the last statistics pass counted for the peer.
    struct Figures {
        uint64_t up_bytes = 0;
        uint64_t up_own_bytes = 0;
        uint64_t down_bytes = 0;
        uint64_t up_files = 0;
        uint64_t down_files = 0;
        uint64_t synced_files = 0;
        uint64_t synced_bytes = 0;
    };
    Figures& figures() { return figures_; }
    const Figures& figures() const { return figures_; }
    bool is_priority_peer() const { return is_priority_peer_; }
    void set_priority_peer(bool on) { is_priority_peer_ = on; }
    int64_t synced_since() const { return synced_since_; }
    void set_synced_since(int64_t when) { synced_since_ = when; }
    const ByteVector& local_root_hash() const { return local_root_hash_; }
    void set_local_root_hash(const ByteVector& hash) { local_root_hash_ = hash; }
    // The tree hash the peer last announced (a notification or a merge).
    const ByteVector& announced_root_hash() const { return announced_root_hash_; }
    void set_announced_root_hash(const ByteVector& hash) { announced_root_hash_ = hash; }
    void ClearHaveHashes() {
        last_have_pieces_hash_.clear();
        tree_hash_at_availability_.clear();
    }

private:
    // The key of an entry in the downloading map.
    static int32_t IndexOf(const SyncFileEntry* entry);

    std::shared_ptr<TransferSettings> settings_;
    int32_t index_;
    std::map<SyncFileEntryRef, FailedDownload> failed_downloads_;
    BaseTransfer* owner_;
    std::shared_ptr<GeneralSettings> general_;
    SockAddr address_;
    int32_t transport_ = kUnknownTransport;
    SockAddr last_address_;
    PeerID peer_id_;
    std::string name_;
    int64_t last_availability_time_ = 0;
    ByteVector last_have_pieces_hash_;
    ByteVector tree_hash_at_availability_;
    ByteVector last_synced_tree_hash_;
    int64_t last_sync_start_ = 0;
    Figures figures_;
    bool is_priority_peer_ = false;
    int64_t synced_since_ = 0;
    ByteVector local_root_hash_;
    ByteVector announced_root_hash_;
    std::shared_ptr<PeerMessageConnection> sync_connection_;
    std::shared_ptr<PeerMessageConnection> notify_connection_;
    std::vector<std::shared_ptr<PeerMessageConnection>> open_connections_;
    bool exchanging_ = false;
    int64_t last_sync_completed_ = 0;
    int64_t last_seen_ = 0;
    bool choked_;
    bool encrypted_peer_ = false;
    int64_t unchoke_time_ = 0;
    uint64_t queue_limit_;
    uint64_t queued_bytes_ = 0;
    std::vector<SyncFileEntryRef> wanted_queue_;
    std::map<int32_t, SyncFileEntryRef> downloading_;
    SpeedCounter speed_{true};
    std::string error_text_;
    int32_t error_ = 0;
    std::shared_ptr<ScheduledTask> state_sync_task_;
    uint32_t version_ = 0;
    int64_t last_data_sent_ = 0;
    int64_t last_data_received_ = 0;
    ByteVector user_id_;
};
