// Folder messages and the state sync with one peer: of each pair of devices
// the one with the greater id merges ("SyncState") and the other only tells
// it that its state changed ("StateNotify"). A merge connection carries the
// two "id" messages and then the merge; when it ends the folder takes over
// the peer's availability records and its result.
#include <algorithm>
#include <cstring>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/core/core_state.h"
#include "sync/core/scheduled_task.h"
#include "sync/core/sync_core_listener.h"
#include "sync/core/sync_log_controller.h"
#include "sync/fs/availability_records.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_scan_feedback.h"
#include "sync/fs/received_batches.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_encrypted_file_tree.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/concurrent_merge_controller.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "sync/transfer/sync_folder_merge_controller.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/benc_entity.h"
#include "sync/util/net/peer_version.h"
#include "sync/util/string/string_parse.h"
#include "sync/util/util_helpers.h"

namespace {

// Compared as a signed value: an unreadable text (all bits set) and a major
// version of 128 or more read as negative and are refused with the old ones.
constexpr int32_t kOldestPeerVersion = 0x01000059;
// Every peer with a known address is merged with at least this often.
constexpr int64_t kStateSyncPeriodSeconds = 600;
// Has to equal the scope under which CheckAccessRevoked stores the revoked state, because
// FinishStateSync reads that state through this constant.
constexpr ErrorScope kStateSyncAccessErrorScope = 2;

// The peer a batch of received entries came from.
class PeerEntryOrigin : public EntryOrigin {
public:
    // Keeps copies of the id, the address and the encrypted flag rather than a reference to the
    // peer, so the origin of a batch stays what it was when the merge began, even if the peer
    // moves or goes away.
    PeerEntryOrigin(const PeerID& peer, const SockAddr& address, bool encrypted)
        : peer_(peer), address_(address), encrypted_(encrypted) {}
    bool IsEncrypted() const override { return encrypted_; }
    PeerID GetPeerId() const override { return peer_; }
    SockAddr GetAddress() const override { return address_; }

private:
    PeerID peer_;
    SockAddr address_;
    bool encrypted_;
};

// The short id for log lines, or 0 while a connection has no peer yet, so callers can log before
// they check the peer.
uint32_t Tag(const std::shared_ptr<SyncPeer>& peer) {
    return peer ? static_cast<uint32_t>(peer->peer_id().GetShortId()) : 0;
}

// Takes over the digest object just to ask its size and frees it on return. Without a digest the
// length is 20, the same default that OnPeerConnected uses when the tree has no hash provider.
size_t DigestLength(std::unique_ptr<BaseHash> digest) {
    return digest ? static_cast<size_t>(digest->GetDigestSize()) : 20;
}

std::string Hex(const ByteVector& bytes) {
    return bytes.to_hex_string<std::string>();
}

// Gives null for a missing key and for a folder that is not managed. The cast holds only after the
// IsManaged check. The pointer is borrowed from the key, so callers use it at once and do not
// store it.
const FolderACL* AclOf(const FolderKey* key) {
    if (key == nullptr || !key->IsManaged()) return nullptr;
    return static_cast<const ManagedFolderKey*>(key)->GetFolderACL().get();
}

}  // namespace

// ---------------------------------------------------------------------------
// Tasks

void BaseTransfer::CreateStateSyncTask(const std::shared_ptr<SyncPeer>& peer) {
    // Both devices compare the same two ids from opposite ends, so exactly one of two different
    // ids gets the merging task. The bytes compare as unsigned from the first one on: against an
    // own id starting with 0x3A, a peer starting with 0x9F is greater and is just notified.
    const FolderKey* key = GetFolderKey();
    // Without this device's own id the roles cannot be decided, so the peer is left without a task
    // until OnPeerFound asks again.
    if (task_thread_ == nullptr || key == nullptr || !key->GetPeerId().IsSet()) return;
    std::shared_ptr<TransferSettings> settings = GetStateSettings();
    // The interval is a function that reads the setting when asked, so a changed setting can take
    // effect without a new task. It holds its own reference to the settings, and gives 10 when
    // there are none.
    auto interval = [settings] {
        return settings ? settings->Get<int>(TS_state_notify_interval) : 10;
    };
    // The device whose id is greater starts every merge with the other; the
    // other only tells it when something changed.
    if (std::memcmp(peer->peer_id().bytes, key->GetPeerId().bytes, PeerID::kSize) > 0) {
        // The task gets a weak reference because the peer itself owns the task: a strong one would
        // form a cycle and neither would ever be freed.
        peer->set_state_sync_task(std::make_shared<ScheduledTask>(
            *task_thread_, interval,
            new ScheduledTaskCallbackWithArg<BaseTransfer, std::weak_ptr<SyncPeer>,
                                             &BaseTransfer::SendStateNotifyToPeer>(this, peer),
            "StateNotify"));
        return;
    }
    peer->set_state_sync_task(std::make_shared<ScheduledTask>(
        *task_thread_, interval,
        new ScheduledTaskCallbackWithArg<BaseTransfer, std::weak_ptr<SyncPeer>,
                                         &BaseTransfer::SyncStateWithPeer>(this, peer),
        "SyncState"));
}

// Relies on being called about once a second. At a steady time of 1200 the remainder by 600 is 0
// and the online peers are scheduled; at 1201 nothing happens. A round is missed if no call falls
// into that second.
void BaseTransfer::ScheduleStateSyncWithPeers() {
    if (GetFolderState().IsStopped()) return;
    if (GetCachedSteadySeconds() % kStateSyncPeriodSeconds != 0) return;
    for (const std::shared_ptr<SyncPeer>& peer : peers_)
        if (peer->IsOnline()) ScheduleTask(peer->state_sync_task(), "ScheduleStateSyncWithPeers");
}

// Checks everything that may forbid a merge, then opens the connection. The result tells the task
// whether this run is settled: a passing obstacle such as a full merge queue or a folder still
// loading gives false, while a folder error or a peer without an address gives true and leaves it
// to another event to start the task again.
bool BaseTransfer::SyncStateWithPeer(std::weak_ptr<SyncPeer> weak) {
    CoreLock lock;
    const std::string name = TransferLogName();
    std::shared_ptr<SyncPeer> peer = weak.lock();
    if (!discovery_) {
        DebugLog(LOG_CORE, "SF[%s]: %s - discovery is disabled", name.c_str(), "SyncStateWithPeer");
        return true;
    }
    if (!files_controller_) return true;
    if (!peer) return false;
    const uint32_t tag = Tag(peer);
    // One merge at a time with a peer. FinishStateSync clears this field, so each end of a merge
    // has to pass through it or later syncs with this peer stay blocked here.
    if (peer->sync_connection()) {
        DebugLog(LOG_CORE, "SF[%s] [%04X]: SyncStateWithPeer - already pending request [%p]",
                 name.c_str(), tag, static_cast<void*>(peer->sync_connection().get()));
        return false;
    }
    if (!peer->IsOnline()) {
        DebugLog(LOG_CORE, "SF[%s] [%04X]: SyncStateWithPeer - no valid addr", name.c_str(), tag);
        return true;
    }
    if (!GetMergeQueue().CanStart()) {
        DebugLog(LOG_CORE, "SF[%s] [%04X]: SyncStateWithPeer - waiting concurrent merge",
                 name.c_str(), tag);
        return false;
    }
    if (!IsFilesControllerLoaded()) {
        DebugLog(LOG_CORE, "SF[%s] [%04X]: SyncStateWithPeer - waiting for fc to load",
                 name.c_str(), tag);
        return false;
    }
    // Entries taken by an earlier merge are still going into the tree. A merge started now would
    // compare a half-updated tree and ask for the same entries again.
    if (files_controller_->GetReceivedBatches().IsAdding()) {
        DebugLog(LOG_CORE,
                 "SF[%s] [%04X]: SyncStateWithPeer - waiting for previous merge to complete",
                 name.c_str(), tag);
        return false;
    }
    if (files_controller_->GetFolderError(false) != 0) {
        DebugLog(LOG_CORE, "SF[%s] [%04X]: SyncStateWithPeer - blocked by an error on FC",
                 name.c_str(), tag);
        return true;
    }
    // The end of the first scan schedules the task again.
    if (IsBlockedByInitialIndexing()) {
        DebugLog(LOG_CORE, "SF[%s] [%04X]: SyncStateWithPeer - blocked by initial indexing policy",
                 name.c_str(), tag);
        return true;
    }
    DebugLog(LOG_CORE, "SF[%s] [%04X]: Going to sync state with peer %A", name.c_str(), tag,
             &peer->address());
    auto connection = std::make_shared<PeerMessageConnection>(peer, this, "outgoing merge",
                                                              GetSharedGeneralSettings());
    // No open handler is given: once the connection is up, OnPeerConnected sends the id message
    // and the first request.
    if (!connection->Connect(*discovery_, nullptr)) {
        DebugLog(LOG_CORE, "SF[%s] [%04X]: SyncStateWithPeer - can't create outgoing req",
                 name.c_str(), tag);
        return false;
    }
    // OnPeerConnected recognises a merge by comparing its connection with this field. It takes the
    // core lock, which is held here, so an open reported by another thread waits until the field
    // is set.
    peer->set_sync_connection(connection);
    peer->set_last_sync_start(GetCachedSteadySeconds());
    peer->AddConnection(connection);
    // Takes one of the places that CanStart counts. FinishStateSync gives it back when it removes
    // the connection from the queue.
    GetMergeQueue().AddActive(connection);
    DebugLog(LOG_CORE,
             "SF[%s] [%04X]: ConecurrentMergeController has started request[%p] processing",
             name.c_str(), tag, static_cast<void*>(connection.get()));
    return true;
}

// Opens the connection that carries a single "state_notify" message. The message itself is built
// in OnPeerConnected, so it tells the hashes as they are when the connection opens, not as they
// were when the task ran.
bool BaseTransfer::SendStateNotifyToPeer(std::weak_ptr<SyncPeer> weak) {
    CoreLock lock;
    const std::string name = TransferLogName();
    if (!discovery_ || !files_controller_ || !IsFilesControllerLoaded()) return true;
    std::shared_ptr<SyncPeer> peer = weak.lock();
    if (!peer) return true;
    const uint32_t tag = Tag(peer);
    // The notification on its way reads the hashes when it opens, so a second connection beside it
    // is not needed. The task is told to come back later instead.
    if (peer->notify_connection()) {
        DebugLog(LOG_CORE, "SF[%s] [%04X]: SendStateNotifyToPeer - already pending request [%p]",
                 name.c_str(), tag, static_cast<void*>(peer->notify_connection().get()));
        return false;
    }
    if (!peer->IsOnline()) return true;
    if (files_controller_->GetFolderError(false) != 0) {
        DebugLog(LOG_CORE, "SF[%s] [%04X]: SendStateNotifyToPeer - blocked by an error on FC",
                 name.c_str(), tag);
        return true;
    }
    if (IsBlockedByInitialIndexing()) {
        DebugLog(LOG_CORE,
                 "SF[%s] [%04X]: SendStateNotifyToPeer - blocked by initial indexing policy",
                 name.c_str(), tag);
        return true;
    }
    // The hashes are read here for the log line alone.
    SyncFileEntryTree* tree = TreeForPeer(*peer);
    DebugLog(LOG_CORE, "SF[%s] [%04X]: Going to send state notify to peer %A - root:%s pieces:%s",
             name.c_str(), tag, &peer->address(), Hex(tree->GetTreeHash()).c_str(),
             Hex(tree->GetAvailabilityData(peer->version())).c_str());
    auto connection = std::make_shared<PeerMessageConnection>(peer, this, "state notify",
                                                              GetSharedGeneralSettings());
    if (!connection->Connect(*discovery_, nullptr)) {
        DebugLog(LOG_CORE, "SF[%s] [%04X]: SendStateNotifyToPeer - can't create outgoing req",
                 name.c_str(), tag);
        return false;
    }
    // This field is what marks the connection as a notification: OnPeerConnected and OnPeerMessage
    // both compare against it to tell it from a merge.
    peer->set_notify_connection(connection);
    return true;
}

// ---------------------------------------------------------------------------
// Messages

void BaseTransfer::SendIdMessage(PeerMessageConnection* connection) {
    // Without a key there is neither an id nor a share to name, so nothing is sent.
    const FolderKey* key = GetFolderKey();
    if (key == nullptr) return;
    BencodedDict message;
    message.SetText("m", "id");
    message.SetString("peer", key->GetPeerId().bytes, PeerID::kSize);
    message.SetText("name", device_name_);
    // The receiver of an incoming connection parses this text and refuses versions up to
    // kOldestPeerVersion, so it has to stay in a form that ParsePackedVersion can read.
    message.SetText("v", "3.1.2");
    message.SetByteVector("share", key->GetId());
    // Always present, empty when the device has no tags: a peer may rely on
    // finding the list.
    message.Insert("tags", conditions_.GetAgentTags().ToBencoding());
    // A read-only device proves a peer's entries with the secret's public
    // key, which only the folder's writers can give it.
    if (!key->IsManaged()) {
        // An empty public key is left out rather than sent, because the receiver takes the
        // presence of "pk" as an offer and would then reject it for its size.
        std::shared_ptr<SyncSecret> secret = key->GetSecret();
        if (secret && !secret->GetPubKey().empty())
            message.SetByteVector("pk", secret->GetPubKey());
    }
    connection->SendMessage(message);
}

// Runs on both ends. The accepting side checks the sender, binds the connection to a known peer
// and answers with its own id; the starting side already has its peer and just takes the name and
// the key. As it does not answer, the exchange stops after two messages.
void BaseTransfer::OnIdMessage(PeerMessageConnection* connection, const BencodedDict& message) {
    const std::string name = TransferLogName();
    std::shared_ptr<SyncPeer> peer = connection->peer();
    const PeerID sender(message.Find("peer"));
    const std::string version = message.GetText("v");
    // Until the connection is bound to a peer the log uses the id that the sender claims.
    const uint32_t tag = peer ? Tag(peer) : static_cast<uint32_t>(sender.GetShortId());
    DebugLog(LOG_CORE, "SF[%s] [%04X]: Got id message from peer %s (%s) %s", name.c_str(), tag,
             message.GetText("name").c_str(), sender.ToHex().c_str(), version.c_str());
    if (!peer || connection->IsIncoming()) {
        if (static_cast<int32_t>(ParsePackedVersion(version)) <= kOldestPeerVersion) {
            DebugLog(LOG_CORE,
                     "SF[%s] [%04X]: Got sync request from unsupported peer version, cancelling",
                     name.c_str(), tag);
            FinishStateSync(connection);
            return;
        }
        if (!sender.IsSet()) {
            SOFT_ASSERT(false);
            FinishStateSync(connection);
            return;
        }
        // An id message does not create a peer: the sender must already be in peers_, put there by
        // discovery or by the stored list.
        std::shared_ptr<SyncPeer> found = FindSyncPeer(sender);
        if (!found) {
            LogMessage(LOG_CORE, "SF[%s] [%04X]: Got id message from unknown peer", name.c_str(),
                       tag);
            FinishStateSync(connection);
            return;
        }
        if (found != peer) connection->BindPeer(found);
        peer = found;
        // Marks the merge as pending on this side too, so SyncStateWithPeer does not start a
        // second one beside it. The later messages of this connection then find the bound peer.
        peer->set_sync_connection(connection->shared_from_this());
        SendIdMessage(connection);
        DebugLog(LOG_CORE, "SF[%s] [%04X]: Got state sync request", name.c_str(), tag);
    }
    // The field has to be present but may be empty; an empty name is taken over as it is.
    if (!message.Find("name")) {
        LogMessage(LOG_CORE, "SF[%s] [%04X]: Got id message without name", name.c_str(), tag);
        FinishStateSync(connection);
        return;
    }
    peer->set_name(message.GetText("name"));
    // The history names the device in the events it caused.
    if (std::shared_ptr<SyncLogController> history = GetHistory())
        history->SetPeerName(peer->peer_id().ToByteVector(), peer->name());
    LogMessage(LOG_CORE, "SF[%s] [%04X]: identified peer \"%s\" over a folder message connection",
               name.c_str(), tag, peer->name().c_str());
    // A device that only reads learns the folder's public key from a peer;
    // the secret keeps it only when it proves to belong to the share. Once
    // known it is not set again: the entry checks on the workers read it.
    const FolderKey* key = GetFolderKey();
    // Stays null for a managed folder, which ends the function at the check below: no key is taken
    // from a peer there.
    std::shared_ptr<SyncSecret> secret = key && !key->IsManaged() ? key->GetSecret() : nullptr;
    const BencEntity* offered = message.Find("pk");
    // Four conditions have to hold before a key is taken: the folder has a secret, the peer offers
    // a key, none is known yet, and this device has read-only or encrypted access.
    if (!secret || offered == nullptr || !secret->GetPubKey().empty() ||
        (secret->GetAccessType() != ACCESS_READ_ONLY &&
         secret->GetAccessType() != ACCESS_ENCRYPTED))
        return;
    const ByteVector public_key = message.GetByteVector("pk");
    // A key of the wrong size is logged and dropped, but the merge goes on. The public key stays
    // unset, so the next id message can still supply it.
    if (public_key.size() != 32) {
        LogMessage(LOG_CORE, "SF[%s] [%04X]: Got pk with wrong size %u", name.c_str(), tag,
                   static_cast<uint32_t>(public_key.size()));
        return;
    }
    secret->SetPubKey(public_key);
}

void BaseTransfer::OnStateNotify(PeerMessageConnection* connection, const BencodedDict& message) {
    std::shared_ptr<SyncPeer> peer = connection->peer();
    // A notification is one message.
    connection->Close();
    const ByteVector tree_hash = message.GetByteVector("tree_hash");
    const ByteVector pieces_hash = message.GetByteVector("have_pieces_hash");
    const ByteVector acl_hash = message.GetByteVector("acl_hash");
    DebugLog(LOG_CORE, "SF[%s] [%04X]: Got state notify - tree:%s pieces:%s",
             TransferLogName().c_str(), Tag(peer), Hex(tree_hash).c_str(),
             Hex(pieces_hash).c_str());
    // The peer is looked up again by its id, so a notification counts only while the folder still
    // lists that peer.
    std::shared_ptr<SyncPeer> sender = peer ? FindSyncPeer(peer->peer_id()) : nullptr;
    if (!sender || !files_controller_ || !files_controller_->GetTree()) return;
    if (!tree_hash.empty()) sender->set_announced_root_hash(tree_hash);
    // A missing or empty hash says nothing: it counts as a change.
    const FolderACL* acl = AclOf(GetFolderKey());
    // All parts have to match. If the tree hash is the same but the pieces hash differs from the
    // one TakeAvailability stored last, the peer has gained or lost file data and the sync runs.
    // The ACL hash is compared only in a managed folder.
    const bool unchanged =
        SyncFolderMergeController::SameHash(tree_hash, TreeForPeer(*sender)->GetTreeHash()) &&
        SyncFolderMergeController::SameHash(pieces_hash, sender->last_have_pieces_hash()) &&
        (acl == nullptr || acl_hash == acl->GetHash());
    // The sender's own interval already spaces its notifications: waiting
    // another of ours would only hold its change back.
    if (!unchanged && sender->state_sync_task())
        sender->state_sync_task()->RunNow("OnReceivedStateNotify");
}

// The entry point for each message of a folder connection. It takes care of the notifications, the
// bad signatures and the ids, and passes what remains to OnMergeMessage as part of a merge.
void BaseTransfer::OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) {
    CoreLock lock;
    // Closing or finishing can drop the last other reference to the connection, so this one keeps
    // it alive until the function returns.
    std::shared_ptr<PeerMessageConnection> held = connection->shared_from_this();
    std::shared_ptr<SyncPeer> peer = connection->peer();
    const std::string name = TransferLogName();
    if (peer && peer->notify_connection().get() == connection) {
        // The receiver closes a notification once it has it.
        connection->Close();
        return;
    }
    const std::string kind = message.GetText("m");
    // Ends through FinishStateSync rather than a plain close, so that a merge under way on this
    // connection also frees its place in the queue and its field in the peer.
    if (kind.empty() || !IsFilesControllerLoaded()) {
        FinishStateSync(connection);
        return;
    }
    DebugLog(LOG_CORE, "SF[%s] [%04X]: Received request \"%s\"", name.c_str(), Tag(peer),
             kind.c_str());
    if (kind == "state_notify") {
        OnStateNotify(connection, message);
        return;
    }
    // The counterpart of OnBadFileSignature: one message with the path in "f", after which the
    // connection has served its purpose. It does not touch any merge with the same peer.
    if (kind == "bad_signature") {
        connection->Close();
        if (peer && files_controller_)
            files_controller_->Changes().OnBadSignature(peer->peer_id(), message.GetText("f"));
        return;
    }
    if (kind == "id") {
        OnIdMessage(connection, message);
        return;
    }
    // The connection stays open, so a peer that sends this before its merge request can still go
    // on.
    if (kind == "peers") {
        LogMessage(LOG_CORE, "SF[%s] [%04X]: Ignoring \"peers\" message", name.c_str(), Tag(peer));
        return;
    }
    OnMergeMessage(connection, message);
}

// Handles one step of a merge: on the first message of an accepted connection it decides whether
// to merge at all, then lets the controller work out the reply and sends it. The refusals all come
// before the controller is created and a queue place is taken.
void BaseTransfer::OnMergeMessage(PeerMessageConnection* connection, const BencodedDict& message) {
    std::shared_ptr<PeerMessageConnection> held = connection->shared_from_this();
    std::shared_ptr<SyncPeer> peer = connection->peer();
    const std::string name = TransferLogName();
    const std::string kind = message.GetText("m");
    if (GetFolderState().IsStopped() || !files_controller_ || !files_controller_->GetTree() ||
        !AcceptsMerges()) {
        FinishStateSync(connection);
        return;
    }
    // Only these two kinds carry the extra data. It is read before a controller exists, so it can
    // end the sync before the merge costs anything.
    if (kind == "root" || kind == "get_root") {
        if (const BencodedDict* extra = message.GetDict("extra")) {
            bool end = false;
            ProcessStateSyncExtra(peer, *extra, &end);
            if (end) {
                FinishStateSync(connection);
                return;
            }
        }
    }
    // Null marks the first merge message on the accepting side. The starting side created its
    // controller in OnPeerConnected, so the checks below do not run for the replies it receives.
    SyncFolderMergeController* controller = connection->merge_controller();
    if (controller == nullptr) {
        if (files_controller_->GetFolderError(false) != 0) {
            DebugLog(LOG_CORE, "SF[%s] [%04X]: decline merge request due to an error on FC",
                     name.c_str(), Tag(peer));
            FinishStateSync(connection);
            return;
        }
        // A tree still being indexed for the first time would answer with
        // entries it has not found yet.
        if (IsBlockedByInitialIndexing()) {
            DebugLog(LOG_CORE,
                     "SF[%s] [%04X]: decline merge request due to initial indexing policy",
                     name.c_str(), Tag(peer));
            FinishStateSync(connection);
            return;
        }
        // Closed directly, because FinishStateSync would also call Finish on the received batches,
        // and the batch being added here belongs to the previous merge.
        if (files_controller_->GetReceivedBatches().IsAdding()) {
            LogMessage(LOG_CORE,
                       "SF[%s] [%04X]: Got state sync request while processing previous merge, "
                       "aborting",
                       name.c_str(), Tag(peer));
            connection->Close();
            return;
        }
        // The request is kept together with a reference to its connection, so it can be taken up
        // when a place is free and the sender need not repeat it.
        if (!GetMergeQueue().CanStart()) {
            DebugLog(LOG_CORE,
                     "SF[%s] [%04X]: ConecurrentMergeController can't start merge - adding merge "
                     "request[%p] to queue",
                     name.c_str(), Tag(peer), static_cast<void*>(connection));
            GetMergeQueue().Enqueue(message, held);
            return;
        }
        // The peer gets bound by its id message, so that has to arrive before any merge request.
        // CreateMergeController reads the peer without a check and depends on this one.
        if (!peer) {
            LogMessage(LOG_CORE,
                       "SF[%s] [%04X]: Got state sync message (%s) while peer is still unknown",
                       name.c_str(), Tag(peer), kind.c_str());
            connection->Close();
            return;
        }
        // Without this check TreeForPeer would fall back to the plain tree, and a peer that holds
        // only the encrypted form would be merged with entries under plain names.
        if (GetFolderKey() && GetFolderKey()->CanEncrypt() && peer->encrypted_peer() &&
            !files_controller_->Trees().EncryptedTree()) {
            LogMessage(LOG_CORE,
                       "SF[%s] [%04X]: Got state sync request for encrypted tree, but I don't have "
                       "it",
                       name.c_str(), Tag(peer));
            connection->Close();
            return;
        }
        // False makes this side the answering one: it sends no opening request and does not
        // reschedule the sync when the merge stays unfinished.
        controller = CreateMergeController(connection, false);
        GetMergeQueue().AddActive(held);
        DebugLog(LOG_CORE,
                 "SF[%s] [%04X]: ConecurrentMergeController has started merge request[%p] "
                 "processing",
                 name.c_str(), Tag(peer), static_cast<void*>(connection));
    }
    BencodedDict reply;
    const bool go_on =
        controller->ProcessRemoteMessage(message, reply, merge_queue_.get(), connection);
    // The connection may have lost its socket while the message was processed. Then there is
    // nowhere to send a reply.
    if (!connection->socket()) return;
    // A reply without a kind means that the controller has nothing to say.
    const bool answered = reply.Find("m") != nullptr;
    if (answered) {
        const std::string reply_kind = reply.GetText("m");
        if (reply_kind == "root" || reply_kind == "get_root") {
            BencodedDict* extra = reply.AddDict("extra")->AsDict();
            FillStateSyncExtra(peer, *extra);
        }
        connection->SendMessage(reply);
    }
    // The reply goes out before this, as FinishStateSync closes the connection. A last answer is
    // therefore still sent when the controller wants to stop; and with no answer at all the merge
    // ends, since the other side has nothing to react to.
    if (!go_on || !answered) FinishStateSync(connection);
}

// Sends the first messages on a connection that this device opened. Which ones depends on the
// field of the peer that holds the connection: one notification, or an id message followed by the
// first merge request.
void BaseTransfer::OnPeerConnected(PeerMessageConnection* connection) {
    CoreLock lock;
    std::shared_ptr<PeerMessageConnection> held = connection->shared_from_this();
    std::shared_ptr<SyncPeer> peer = connection->peer();
    // The folder may have been unloaded between the connect and the open, so what the tasks
    // checked is checked again.
    if (!IsFilesControllerLoaded() || !files_controller_ || !files_controller_->GetTree() ||
        !peer) {
        connection->Close();
        return;
    }
    DebugLog(LOG_CORE, "SF[%s] [%04X]: connected", TransferLogName().c_str(), Tag(peer));
    SyncFileEntryTree* tree = TreeForPeer(*peer);
    if (peer->notify_connection().get() == connection) {
        // The two hashes can have different lengths: the tree hash is written with the digest size
        // of CreateHash0 and the pieces hash with that of CreateHash1, or each with 20 when there
        // is no provider.
        const HashProvider* provider = tree->GetHashProvider();
        BencodedDict notify;
        notify.SetText("m", "state_notify");
        SyncFileEntryTree::WriteHash(notify, "tree_hash", tree->GetTreeHash(),
                                     provider ? DigestLength(provider->CreateHash0()) : 20);
        SyncFileEntryTree::WriteHash(notify, "have_pieces_hash",
                                     tree->GetAvailabilityData(peer->version()),
                                     provider ? DigestLength(provider->CreateHash1()) : 20);
        if (const FolderACL* acl = AclOf(GetFolderKey()))
            notify.SetByteVector("acl_hash", acl->GetHash());
        connection->SendMessage(notify);
        return;
    }
    // Connections that are neither the notification nor the current merge get no opening message
    // here.
    if (peer->sync_connection().get() != connection) return;
    // The id has to go first: the receiver closes a merge request that comes from a peer it cannot
    // name yet. The request follows at once, without waiting for the receiver's own id message.
    SendIdMessage(connection);
    SyncFolderMergeController* controller = CreateMergeController(connection, true);
    BencodedDict request;
    controller->WriteInitialRequest(request);
    BencodedDict* extra = request.AddDict("extra")->AsDict();
    FillStateSyncExtra(peer, *extra);
    connection->SendMessage(request);
}

// The encrypted tree is chosen only if the key can encrypt, the peer holds the encrypted form and
// such a tree exists; otherwise it is the plain tree, or null without a files controller.
// Notifications, merges and availability all choose through here, so the hashes they compare
// belong to the same tree.
SyncFileEntryTree* BaseTransfer::TreeForPeer(const SyncPeer& peer) const {
    if (!files_controller_) return nullptr;
    const FolderKey* key = GetFolderKey();
    SyncFileEntryTree* encrypted = files_controller_->Trees().EncryptedTree();
    if (key && key->CanEncrypt() && peer.encrypted_peer() && encrypted) return encrypted;
    return files_controller_->GetTree();
}

SyncFolderMergeController* BaseTransfer::CreateMergeController(PeerMessageConnection* connection,
                                                               bool master) {
    std::shared_ptr<SyncPeer> peer = connection->peer();
    // A peer that holds only the encrypted form merges with the tree under
    // encrypted names, and takes and gives entries in that form.
    SyncFileEntryTree* tree = TreeForPeer(*peer);
    // Read off the tree actually chosen, not off the peer's flag, so the controller's mode cannot
    // disagree with its tree.
    const bool encrypted = tree != files_controller_->GetTree();
    // The peer's full list of held pieces is asked for again only after the interval: with 3600
    // seconds, 4000 since the last one asks and exactly 3600 does not. OnPeerFound sets the time
    // to 0 for a moved peer, which makes this difference as large as the steady clock allows.
    const int64_t since = GetCachedSteadySeconds() - peer->last_availability_time();
    const bool request_availability =
        since > GetGeneralSettings().request_availability_interval.load();
    auto controller = std::make_unique<SyncFolderMergeController>(
        GetStateSettings(), files_controller_, tree, encrypted, master, GetSharedFolderKey(),
        files_controller_->GetRootPath(), request_availability, peer->last_have_pieces_hash(),
        peer->version(), peer->peer_id(), GetSharedGeneralSettings());
    controller->set_entry_origin(std::make_shared<PeerEntryOrigin>(peer->peer_id(), peer->address(),
                                                                   peer->encrypted_peer()));
    // The last merge took entries and the tree is where it left it: those
    // entries never made it in, so the history shortcut cannot be trusted.
    if (!peer->last_synced_tree_hash().empty() &&
        peer->last_synced_tree_hash() == tree->GetTreeHash())
        controller->set_force_full_merge(true);
    // Ownership moves to the connection in the next line. The raw pointer stays valid until
    // TakeMergeController removes the controller, so callers must not use it after
    // FinishStateSync.
    SyncFolderMergeController* raw = controller.get();
    connection->SetMergeController(std::move(controller));
    return raw;
}

// Reads which pieces the peer holds into the availability records of this folder, under the peer's
// index. A false result means an unreadable record or one that does not fit the tree; the caller
// then counts the merge as unfinished.
bool BaseTransfer::TakeAvailability(const std::shared_ptr<SyncPeer>& peer,
                                    const SyncFolderMergeController& controller,
                                    const ByteVector& tree_hash) {
    const std::string name = TransferLogName();
    SyncFileEntryTree* tree = TreeForPeer(*peer);
    // The layout of the record follows from the version of the peer that wrote it, not from this
    // device's own.
    const int version = PeerVersion::GetAvailabilityInfoVersion(peer->version());
    std::unique_ptr<AvailabilityInfo> record = AvailabilityInfo::CreateReader(
        version, tree_hash, controller.received_availability(), tree->GetHashProvider());
    if (!record) return false;
    DebugLog(LOG_CORE, "SF[%s] [%04X]: Parsing availability info AvailabilityInfo_v%d",
             name.c_str(), Tag(peer), version);
    SyncNode* bad = nullptr;
    std::vector<SyncFileEntry*> hash_awaited;
    bool wanted = false;
    if (!ReadPeerAvailability(*record, *tree, peer->index(),
                              files_controller_->Trees().Availability(), &bad, &hash_awaited,
                              &wanted)) {
        // The failing node may be unknown or have no entry, in which case the log shows an empty
        // path.
        const SyncFileEntry* entry = bad ? bad->GetEntry() : nullptr;
        const std::string path = entry ? entry->GetPath() : std::string();
        LogMessage(LOG_NET, "SF[%s] [%04X]: Invalid have_pieces info for entry %s", name.c_str(),
                   Tag(peer), path.c_str());
        DebugLog(LOG_CORE, "SF[%s]: [%04X] Invalid have_pieces info for entry %s", name.c_str(),
                 Tag(peer), path.c_str());
        return false;
    }
    // A peer holding a copy of the same size waits for the hash to know
    // whether its copy is this version; a file indexed lazily here would get
    // one only as a peer fetches it, which that peer never does, so it is
    // hashed now (where this device holds it whole and may sign its index).
    if (!hash_awaited.empty() && files_controller_->Policy().IsLazyIndexingEnabled()) {
        FolderScanFeedback::ForceIndexBatch batch;
        for (SyncFileEntry* entry : hash_awaited)
            files_controller_->GetScanFeedback().ForceIndexFile(entry, &batch);
    }
    // Stored only after the whole record was read. After a failure the old hash stays, so the
    // peer's next notification still differs from it and leads to another sync.
    peer->set_last_have_pieces_hash(record->GetHash());
    peer->set_tree_hash_at_availability(tree_hash);
    DebugLog(LOG_CORE, "SF[%s] [%04X]: Last pieces hash is %s", name.c_str(), Tag(peer),
             Hex(record->GetHash()).c_str());
    // A file still wanted is asked for in the next pass, whatever an
    // earlier run found nothing to connect.
    if (wanted) {
        nothing_to_connect_ = false;
        RunConnectTaskSoon("FinishStateSync - received availability info");
    } else {
        ScheduleTask(connect_task_, "FinishStateSync - received availability info");
    }
    return true;
}

// Each merge ends here, whether completed, refused or broken off. The controller's results go to
// the peer first; then the pending connection, the received batch and the queue place are
// released. A call without a controller skips the results and schedules another try.
void BaseTransfer::FinishStateSync(PeerMessageConnection* connection) {
    // The peer's field and the queue may hold the other references, and both are cleared below, so
    // the connection needs this one until the end.
    std::shared_ptr<PeerMessageConnection> held = connection->shared_from_this();
    std::shared_ptr<SyncPeer> peer = connection->peer();
    const std::string name = TransferLogName();
    DebugLog(LOG_CORE, "SF[%s] [%04X]: State sync finished", name.c_str(), Tag(peer));
    // Taking the controller out makes its results count once: a second call for the same
    // connection finds none.
    std::unique_ptr<SyncFolderMergeController> controller = connection->TakeMergeController();
    if (controller && peer && files_controller_ && files_controller_->GetTree()) {
        const ByteVector tree_hash = TreeForPeer(*peer)->GetTreeHash();
        if (!controller->remote_root_hash().empty())
            peer->set_announced_root_hash(controller->remote_root_hash());
        // The controller's results describe the tree as it was at the start. If the tree has
        // changed since, the availability would be matched against the wrong entries, so this
        // whole part is skipped, including the decision to sync again.
        if (tree_hash == controller->start_tree_hash()) {
            bool invalid = false;
            if (controller->availability_received()) {
                // The time is stored even when the received record is empty: the peer has
                // answered, and asking again can wait for the interval.
                peer->set_last_availability_time(GetCachedSteadySeconds());
                if (!controller->received_availability().empty())
                    invalid = !TakeAvailability(peer, *controller, tree_hash);
            }
            // Entries were accepted, yet the tree has not moved. If that is still so at the next
            // merge, CreateMergeController sees this same hash and forces a full comparison.
            if (controller->accepted_count() > 0) peer->set_last_synced_tree_hash(tree_hash);
            // A merge can be unfinished although the trees are equal: if the availability was
            // asked for and did not come, this is true and the starting side tries again.
            const bool unfinished =
                !controller->trees_equal() || invalid ||
                (controller->availability_requested() && !controller->availability_received());
            // Only the side that started the merge schedules the retry, so the two devices do not
            // both react to the same unfinished one.
            if (controller->is_master() && peer->state_sync_task() && unfinished) {
                ScheduleTask(peer->state_sync_task(), "FinishStateSync - sync not completed");
            } else if (!invalid) {
                ScheduleUpdatePeersStat("FinishStateSync");
            }
        }
        // Read outside the comparison above, so an error is recorded even when the tree changed
        // during the merge.
        const int32_t code = controller->error();
        // A peer with an invalid ACL is treated as lost. That happens before its error is set
        // below, so the reset of its connection state cannot wipe the new error.
        if (code == SE_MC_INVALID_ACL) {
            connection->Close();
            OnPeerLost(peer->peer_id());
            if (GetFolderState().GetScopeErrorCode(kStateSyncAccessErrorScope) ==
                SE_FS_ACCESS_REVOKED)
                CheckAccessRevoked();
        }
        // The old code is read before it is replaced. A merge that ends without an error sets 0
        // here and so clears what an earlier one left behind.
        const int32_t old_code = peer->error();
        peer->SetError(code, controller->error_text());
        std::shared_ptr<CoreState> core = GetCoreState();
        // A peer whose clock stops the merge may mean that this device's clock
        // is the wrong one: the core checks its own against the tracker's.
        if (code == SE_MC_EXCESSIVE_TIME_DIFF && core) core->CheckTimeDifference();
        // Listeners hear of changes alone, and a return to 0 is one as well, so a shown error can
        // be taken back.
        if (code != old_code) {
            DebugLog(LOG_CORE,
                     "SF[%s] [%04X]: New sync peer error found (code:%d, msg:%s, oldCode:%d)",
                     name.c_str(), Tag(peer), code, controller->error_text().c_str(), old_code);
            listeners_.Notify(&SyncCoreListener::OnPeerError, this, code);
            listeners_.Notify(&SyncCoreListener::OnFolderPeerEvent, this, peer->peer_id(), 2, code);
            // The folder warns of a peer whose clock stops its merges, until a
            // merge with it ends otherwise; while the core already reports its
            // own clock as off, the peer is not the one to blame.
            const bool core_clock_off = code == SE_MC_EXCESSIVE_TIME_DIFF && core &&
                                        core->HasError(SE_MC_EXCESSIVE_TIME_DIFF, false);
            if ((code == SE_MC_EXCESSIVE_TIME_DIFF || old_code == SE_MC_EXCESSIVE_TIME_DIFF) &&
                !core_clock_off)
                GetFolderState().UpdatePeerTimeDiffWarning(peer->peer_id(),
                                                           static_cast<SYNC_ERROR>(code));
        }
    }
    if (peer) {
        if (!controller) ScheduleTask(peer->state_sync_task(), "FinishStateSync - failed (no MC)");
        // Cleared only if it is this very connection: when a second connection from the same peer
        // is refused, the merge already running on another one must stay marked as pending.
        if (peer->sync_connection().get() == connection) peer->set_sync_connection(nullptr);
        // Stamped again at the end, so the time counts from the end of the last merge and not from
        // its start.
        peer->set_last_sync_start(GetCachedSteadySeconds());
    }
    controller.reset();
    connection->Close();
    if (files_controller_) files_controller_->GetReceivedBatches().Finish();
    // Gives the queue place back last, when the peer and the received batch are already settled
    // for whichever merge comes next.
    if (merge_queue_) merge_queue_->Remove(connection);
}

// False means that the peer is unknown or offline, and the result is then left untouched. True
// with a code of 0 means that the last merge left no error. A null result pointer is allowed for
// callers that just ask whether the peer is there.
bool BaseTransfer::GetPeerSyncResult(const PeerID& id, SYNC_ERROR* result) const {
    std::shared_ptr<SyncPeer> peer = FindSyncPeer(id);
    if (!peer || !peer->IsOnline()) return false;
    if (result != nullptr) *result = static_cast<SYNC_ERROR>(peer->error());
    return true;
}

// ---------------------------------------------------------------------------
// Bad signatures

void BaseTransfer::OnBadFileSignature(const std::shared_ptr<SyncPeer>& peer,
                                      const SyncFileEntry& entry) {
    if (!peer) return;
    const std::string name = TransferLogName();
    const uint32_t tag = Tag(peer);
    // The entry's own path is preferred, joined with '/' whatever the platform: the parts "docs"
    // and "a.txt" give "docs/a.txt". The text is built here because the entry may be gone when the
    // connection opens.
    const PathVector* own = entry.GetOwnPathVector();
    const std::string path = own ? own->Join('/') : entry.GetPath();
    auto connection = std::make_shared<PeerMessageConnection>(peer, this, "bad signature",
                                                              GetSharedGeneralSettings());
    // Runs later, when the connection is open, so it captures copies. It gets the connection as an
    // argument and does not capture it, because a connection holding a handler that holds the
    // connection would never be freed.
    auto on_open = [name, tag, path](PeerMessageConnection* open) {
        std::shared_ptr<PeerMessageConnection> held = open->shared_from_this();
        BencodedDict message;
        message.SetText("m", "bad_signature");
        message.SetText("f", path);
        // Closing drops this handler with its captures: they are used first.
        DebugLog(LOG_CORE, "SF[%s] [%04X]: sending bad signature for file %s", name.c_str(), tag,
                 path.c_str());
        open->SendMessage(message);
        open->Close();
    };
    // Discovery may be switched off, so it is tested before it is used. On failure the local
    // reference is the last one and the connection goes away with it.
    if (!discovery_ || !connection->Connect(*discovery_, on_open)) {
        DebugLog(LOG_CORE, "SF[%s] [%04X]: OnBadFileSignature - can't create outgoing req",
                 name.c_str(), tag);
        return;
    }
    // From here on the peer keeps the connection alive until it opens and its handler has sent the
    // message.
    peer->AddConnection(connection);
}
