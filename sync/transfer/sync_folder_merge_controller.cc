// The merge's messages, its role and access checks, the clock check, and
// the root, access-list and availability exchanges. The tree walk and the
// exchange of entries are in merge_tree_walk.cc.
#include "sync/transfer/sync_folder_merge_controller.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "sync/core/work/job_activity_monitor.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/lang/localize.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/concurrent_merge_controller.h"
#include "sync/transfer/peer_message_connection.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/net/peer_version.h"
#include "sync/util/util_helpers.h"

namespace {

// The activity a running merge shows under the folder's path.
constexpr int32_t kMergingTreeActivity = 3;

// One message may carry several of these bits, which ProcessRemoteMessage tests one by one. Three
// of them can refuse a message; kCheckExclusive refuses nothing and only marks the connection in
// the queue.
enum CheckBits : uint8_t {
    kCheckMaster = 1,
    kCheckSlave = 2,
    kCheckRemoteUser = 4,
    kCheckExclusive = 8,
};

// The digest is made by the caller just to be asked its size and is destroyed on return. A
// provider that gives no digest counts as one of 20 bytes.
size_t DigestLength(std::unique_ptr<BaseHash> digest) {
    return digest ? static_cast<size_t>(digest->GetDigestSize()) : 20;
}

std::string Hex(const ByteVector& bytes) {
    return bytes.to_hex_string<std::string>();
}

}  // namespace

// One row ties a message name to its checks and to the member that answers it, so a new message
// needs only a new row and a handler with the common signature.
struct SyncFolderMergeController::HandlerRow {
    const char* kind;
    uint8_t checks;
    Handler handler;
};

// Members are initialized in the order the class declares them, not in the order written here.
// intake_ is built from other members and from LogPrefix(), which reads key_ and peer_id_, so all
// of these must be declared before it. It takes the members and not the parameters of the same
// origin, because those have been moved from by then.
SyncFolderMergeController::SyncFolderMergeController(
    std::shared_ptr<TransferSettings> settings, std::weak_ptr<SyncFilesController> files,
    SyncFileEntryTree* tree, bool encrypted, bool master, std::shared_ptr<FolderKey> key,
    std::string folder_path, bool request_availability, ByteVector prev_availability_hash,
    uint32_t peer_version, const PeerID& peer_id, std::shared_ptr<GeneralSettings> general)
    : settings_(std::move(settings)),
      general_(GeneralSettingsOrProcess(std::move(general))),
      files_(std::move(files)),
      tree_(tree),
      encrypted_(encrypted),
      master_(master),
      key_(std::move(key)),
      folder_path_(std::move(folder_path)),
      request_availability_(request_availability),
      prev_availability_hash_(std::move(prev_availability_hash)),
      peer_version_(peer_version),
      peer_id_(peer_id),
      intake_(files_, tree_, encrypted_, key_, folder_path_, LogPrefix(), general_) {
    // The list is fetched once and kept for the whole merge. A null acl_ is a normal state, and
    // the code below takes it to mean that there is no access list to compare, merge or check a
    // user against.
    if (key_ && key_->IsManaged()) acl_ = static_cast<ManagedFolderKey&>(*key_).GetFolderACL();
    if (tree_) {
        // Kept to tell later whether the tree has moved on since the merge began;
        // CheckTreeUnchanged compares against it.
        start_tree_hash_ = tree_->GetTreeHash();
        if (const HashProvider* provider = tree_->GetHashProvider()) {
            tree_hash_length_ = DigestLength(provider->CreateHash0());
            availability_hash_length_ = DigestLength(provider->CreateHash1());
        }
    }
    // The files controller is held weakly, so it may be gone here or in the destructor; the
    // activity is then skipped.
    if (std::shared_ptr<SyncFilesController> controller = files_.lock()) {
        if (std::shared_ptr<JobActivityMonitor> monitor = controller->GetActivityMonitor())
            monitor->AddKindItem(kMergingTreeActivity, folder_path_);
    }
}

// Takes away the activity added by the constructor. Kind and path must be the same pair as there,
// or the folder would go on showing a running merge.
SyncFolderMergeController::~SyncFolderMergeController() {
    if (std::shared_ptr<SyncFilesController> controller = files_.lock()) {
        if (std::shared_ptr<JobActivityMonitor> monitor = controller->GetActivityMonitor())
            monitor->RemoveKindItem(kMergingTreeActivity, folder_path_);
    }
}

// Runs already while the constructor is initializing members, so it may use nothing beyond key_
// and peer_id_ unless the declaration order allows it. A missing key gives empty brackets.
std::string SyncFolderMergeController::LogPrefix() const {
    char tag[8];
    snprintf(tag, sizeof tag, "%04X", static_cast<uint32_t>(peer_id_.GetShortId()));
    return std::string("MC[") + (key_ ? key_->ToTString() : std::string()) + "] [" + tag + "]: ";
}

// An empty received hash never matches, even when the local one is empty too. A peer that sent no
// hash is thus treated as different and gets the full exchange instead of being taken for equal.
bool SyncFolderMergeController::SameHash(const ByteVector& received, const ByteVector& local) {
    return !received.empty() && SyncFileEntryTree::IsSameHash(received, local);
}

size_t SyncFolderMergeController::MaxMessageFiles() const {
    // A limit of 0 would send empty batches for ever.
    const int value = settings_ ? settings_->Get<int>(TS_merge_max_message_files) : 1000;
    return static_cast<size_t>(std::max(value, 1));
}

size_t SyncFolderMergeController::MaxMessageNodes() const {
    const int value = settings_ ? settings_->Get<int>(TS_merge_max_message_nodes) : 10000;
    // The bound is applied while the value is still signed. Cast directly to size_t, a setting of
    // -1 would become an enormous limit; this way both -1 and 0 give 1.
    return static_cast<size_t>(std::max(value, 1));
}

size_t SyncFolderMergeController::MaxMessageRequests() const {
    const int value = settings_ ? settings_->Get<int>(TS_merge_max_message_requests) : 10000;
    return static_cast<size_t>(std::max(value, 1));
}

// Names are compared exactly, and an unlisted name gives null, which the caller must test. The
// returned pointer stays valid because the table is static.
const SyncFolderMergeController::HandlerRow* SyncFolderMergeController::FindHandler(
    const std::string& kind) {
    // Requests carry kCheckSlave and most answers kCheckMaster, as the master asks and the slave
    // replies. The rows without a role bit, such as acl_entries and have_pieces, are accepted on
    // either side, and some of their handlers branch on master_ themselves.
    static const HandlerRow kRows[] = {
        {"get_acl_nodes", 0, &SyncFolderMergeController::OnGetAclNodes},
        {"acl_nodes", kCheckMaster, &SyncFolderMergeController::OnAclNodes},
        {"get_acl_entries", kCheckSlave, &SyncFolderMergeController::OnGetAclEntries},
        {"acl_entries", kCheckExclusive, &SyncFolderMergeController::OnAclEntries},
        {"acl_entries_accepted", kCheckMaster, &SyncFolderMergeController::OnAclEntriesAccepted},
        {"get_root", kCheckSlave, &SyncFolderMergeController::OnGetRoot},
        {"root", kCheckMaster, &SyncFolderMergeController::OnRoot},
        {"get_nodes", kCheckSlave | kCheckRemoteUser, &SyncFolderMergeController::OnGetNodes},
        {"nodes", kCheckMaster | kCheckRemoteUser, &SyncFolderMergeController::OnNodes},
        {"get_files", kCheckSlave | kCheckRemoteUser, &SyncFolderMergeController::OnGetFiles},
        {"files", kCheckRemoteUser | kCheckExclusive, &SyncFolderMergeController::OnFiles},
        {"get_have_pieces", kCheckSlave | kCheckRemoteUser,
         &SyncFolderMergeController::OnGetHavePieces},
        {"have_pieces", kCheckRemoteUser, &SyncFolderMergeController::OnHavePieces},
        {"get_files_next", kCheckRemoteUser, &SyncFolderMergeController::OnGetFilesNext},
    };
    for (const HandlerRow& row : kRows)
        if (kind == row.kind) return &row;
    return nullptr;
}

void SyncFolderMergeController::SetError(int32_t code, const std::string& text) {
    error_ = code;
    error_text_ = text;
}

// Returns false in every case, so that a handler can end with its result directly.
bool SyncFolderMergeController::ReportBadMessage(const BencodedDict& message) {
    const std::string kind = message.GetText("m");
    SetError(SE_MC_INVALID_MESSAGE, kind.empty() ? std::string("Invalid message got from remote.")
                                                 : "Failed to process message '" + kind + "'.");
    LogMessage(LOG_MERGE, "%sbad '%s' message", LogPrefix().c_str(), kind.c_str());
    return false;
}

// Checks run from the general to the particular: the merge's own state, the message name, the
// role, the remote user. Only a message that passes them all reaches a handler. False means the
// merge cannot go on; true with an untouched reply means there is nothing to send back.
bool SyncFolderMergeController::ProcessRemoteMessage(const BencodedDict& message,
                                                     BencodedDict& reply,
                                                     ConcurrentMergeController* queue,
                                                     PeerMessageConnection* connection) {
    // This strong reference lives until the handler returns, so the files controller cannot be
    // destroyed in the middle of a message. The handlers rely on the test below and use tree_ and
    // key_ without testing them again.
    std::shared_ptr<SyncFilesController> files = files_.lock();
    if (!files || files->IsStopping() || tree_ == nullptr || !key_) {
        SetError(SE_MC_HASH_CHANGED_DURING_MERGE,
                 "Failed process message. Hash was changed during merge");
        return false;
    }
    const std::string kind = message.GetText("m");
    if (kind.empty()) return ReportBadMessage(message);
    const HandlerRow* row = FindHandler(kind);
    if (row == nullptr) {
        // What a peer sends is no assertion of ours: the merge just ends.
        SetError(SE_MC_INVALID_MESSAGE, "Invalid message got from remote.");
        LogMessage(LOG_MERGE, "%sgot unknown message '%s'", LogPrefix().c_str(), kind.c_str());
        return false;
    }
    if ((row->checks & kCheckMaster) && !master_) {
        LogMessage(LOG_MERGE, "%smust be merge master for %s", LogPrefix().c_str(), kind.c_str());
        return false;
    }
    if ((row->checks & kCheckSlave) && master_) {
        LogMessage(LOG_MERGE, "%smust be merge slave for %s", LogPrefix().c_str(), kind.c_str());
        return false;
    }
    if ((row->checks & kCheckRemoteUser) && !VerifyRemoteUser(connection)) {
        LogMessage(LOG_MERGE, "%sfailed to verify remote user", LogPrefix().c_str());
        return false;
    }
    // Comes after the checks, so a refused message does not make its connection exclusive, and
    // before the handler, so the mark is set when the handler starts its changes. shared_from_this
    // needs a connection that is already owned by a shared_ptr.
    if ((row->checks & kCheckExclusive) && queue != nullptr && connection != nullptr)
        queue->SetExclusive(connection->shared_from_this());
    return (this->*row->handler)(message, reply);
}

// With no connection or no access list there is no user to look up, and the answer is yes.
// Otherwise the peer must have a user id with an entry in the list; which rights that entry gives
// is not looked at here.
bool SyncFolderMergeController::VerifyRemoteUser(PeerMessageConnection* connection) {
    if (connection == nullptr || !acl_) return true;
    const std::shared_ptr<SyncPeer>& peer = connection->peer();
    if (peer && !peer->user_id().empty() && acl_->FindEntry(peer->user_id()) != nullptr)
        return true;
    SetError(SE_MC_INVALID_ACL, "Failed to verify access permissions for remote user.");
    LogMessage(LOG_MERGE, "%sfailed to verify access permissions for remote user, aborting",
               LogPrefix().c_str());
    return false;
}

// Both sides compute their own clock minus the peer's. If the master sends get_root at 1000 and
// the slave's clock then reads 1600, the slave gets 1600 - 1000 = 600. Its root reply carries time
// 1600 and your_time 1000, from which the master gets 1000 - 1600 = -600.
void SyncFolderMergeController::UpdateTimeOffset(const BencodedDict& message) {
    const int64_t time = message.GetInt64("time", 0);
    const int64_t offset =
        master_ ? message.GetInt64("your_time", 0) - time : GetCachedWallSeconds() - time;
    // Clamping keeps a huge difference huge. A plain cast would turn 4294967296 seconds into 0,
    // which passes every limit, while the clamped value is 2147483647.
    time_offset_ = static_cast<int32_t>(std::clamp<int64_t>(offset, INT32_MIN, INT32_MAX));
}

bool SyncFolderMergeController::CheckTimeDifference() {
    const int32_t limit = general_->sync_max_time_diff.load();
    // A limit of 0 or less turns the check off, and a difference equal to the limit still passes.
    // The offset is widened first because the absolute value of INT32_MIN does not fit in 32 bits.
    if (limit <= 0 || std::llabs(static_cast<int64_t>(time_offset_)) <= limit) return true;
    char text[160];
    snprintf(text, sizeof text,
             LocalizeString("Vudi stopped: device time difference more than %d seconds"), limit);
    SetError(SE_MC_EXCESSIVE_TIME_DIFF, text);
    DebugLog(LOG_MERGE, "%stimediff with remote peer %d is more than allowed %d, aborting",
             LogPrefix().c_str(), time_offset_, limit);
    return false;
}

// ---------------------------------------------------------------------------
// Root

void SyncFolderMergeController::WriteInitialRequest(BencodedDict& reply) {
    if (tree_ == nullptr) return;
    DebugLog(LOG_MERGE, "%sgenerating intial request with root %s", LogPrefix().c_str(),
             Hex(tree_->GetTreeHash()).c_str());
    WriteRootRequest(reply);
}

// Used for the first request and again after the access lists were merged. Hashes are read from
// the tree and the list at each call, so the second get_root carries the state after that merge.
void SyncFolderMergeController::WriteRootRequest(BencodedDict& reply) {
    reply.SetText("m", "get_root");
    SyncFileEntryTree::WriteHash(reply, "hash", tree_->GetTreeHash(), tree_hash_length_);
    if (acl_) reply.SetByteVector("acl_hash", acl_->GetHash());
    reply.SetInt64("time", GetCachedWallSeconds());
    reply.SetInt("force_full_merge", force_full_merge_ ? 1 : 0);
}

// The slave's side of the root exchange. It either answers at once from recorded history or sends
// its own root and list hash, leaving it to the master to compare them and choose the next step.
bool SyncFolderMergeController::OnGetRoot(const BencodedDict& message, BencodedDict& reply) {
    const bool remote_full = message.GetInt64("force_full_merge", 0) != 0;
    remote_root_hash_ = message.GetByteVector("hash");
    const ByteVector local = tree_->GetTreeHash();
    const ByteVector remote_acl = message.GetByteVector("acl_hash");
    // Recorded on each root exchange, so that a peer which later shows up with this root hash can
    // be recognized by FindState.
    tree_->RecordState();
    DebugLog(LOG_MERGE,
             "%sprocessing get_root message, my hash: %s, remote hash %s, full_merge: %d",
             LogPrefix().c_str(), Hex(local).c_str(), Hex(remote_root_hash_).c_str(),
             remote_full ? 1 : 0);
    // An offset of -1 is taken as not measured yet. A second get_root in the same merge therefore
    // keeps the first measurement; a measured offset that happens to be -1 is just measured again.
    if (time_offset_ == -1) UpdateTimeOffset(message);
    // The shortcut is allowed only with equal access lists, because it passes over the root reply
    // from which the master would start merging them. A peer that asks for a full merge also gets
    // the ordinary reply.
    if (!SameHash(remote_root_hash_, local) && !remote_full &&
        (!acl_ || acl_->GetHash() == remote_acl)) {
        // Finding the state is not enough: if SendFilesFromHistory returns false, the code falls
        // through to the ordinary root reply.
        const SyncFileEntryTree::RecordedState* state = tree_->FindState(remote_root_hash_);
        if (state != nullptr && SendFilesFromHistory(*state, reply)) return true;
    }
    reply.SetText("m", "root");
    reply.SetInt("force_full_merge", force_full_merge_ ? 1 : 0);
    reply.SetInt64("time", GetCachedWallSeconds());
    // The peer's own time is sent back to it, so the master can compute its offset without
    // remembering when it asked.
    reply.SetInt64("your_time", message.GetInt64("time", 0));
    SyncFileEntryTree::WriteHash(reply, "hash", local, tree_hash_length_);
    if (acl_) reply.SetByteVector("acl_hash", acl_->GetHash());
    return CheckTimeDifference();
}

// The master decides the next step here, in a fixed order: clock, access list, tree, availability.
// The list comes before the tree so that both sides agree on it before entries are exchanged, and
// pieces are asked for only once the trees are equal.
bool SyncFolderMergeController::OnRoot(const BencodedDict& message, BencodedDict& reply) {
    if (time_offset_ == -1) {
        UpdateTimeOffset(message);
        if (!CheckTimeDifference()) return false;
    }
    const bool remote_full = message.GetInt64("force_full_merge", 0) != 0;
    remote_root_hash_ = message.GetByteVector("hash");
    const ByteVector local = tree_->GetTreeHash();
    tree_->RecordState();
    DebugLog(LOG_MERGE,
             "%sprocessing root message, my hash: %s, remote hash %s, timediff: %d, "
             "full_merge: %d",
             LogPrefix().c_str(), Hex(local).c_str(), Hex(remote_root_hash_).c_str(), time_offset_,
             remote_full ? 1 : 0);
    const ByteVector remote_acl = message.GetByteVector("acl_hash");
    if (acl_ && acl_->GetHash() != remote_acl) {
        // Allows one access-list round per merge. Lists that still differ after it would otherwise
        // send both sides through the same exchange again and again.
        if (acl_merged_) {
            LogMessage(LOG_MERGE, "%sACL is still different after sync, aborting",
                       LogPrefix().c_str());
            return false;
        }
        reply.SetText("m", "get_acl_nodes");
        DebugLog(LOG_MERGE, "%sremote ACL %s, local %s, requesting ACL nodes", LogPrefix().c_str(),
                 Hex(remote_acl).c_str(), Hex(acl_->GetHash()).c_str());
        return true;
    }
    if (!SameHash(remote_root_hash_, local)) {
        // No test of the access list is needed here as in OnGetRoot, since differing lists have
        // already returned above.
        if (!tree_->GetRecordedStates().empty() && !remote_full) {
            const SyncFileEntryTree::RecordedState* state = tree_->FindState(remote_root_hash_);
            if (state != nullptr && SendFilesFromHistory(*state, reply)) return true;
        }
        // The trees differ, so piece availability is dropped for the rest of this merge; even a
        // later root message with an equal hash will not ask for it.
        request_availability_ = false;
        DebugLog(LOG_MERGE, "%srequesting nodes for root", LogPrefix().c_str());
        // The walk starts from the root as its only known node, and it has to be pending before
        // the request is written.
        pending_nodes_.emplace("/", PendingNode());
        WriteGetNodes(reply);
        return true;
    }
    // Equal trees leave only availability to exchange. If that was not wanted, the reply stays
    // empty and the master asks nothing more.
    trees_equal_ = true;
    if (request_availability_) {
        reply.SetText("m", "get_have_pieces");
        SyncFileEntryTree::WriteHash(reply, "prev_hash", prev_availability_hash_,
                                     availability_hash_length_);
        DebugLog(LOG_MERGE, "%ssending get_have_pieces, prevhash: %s", LogPrefix().c_str(),
                 Hex(prev_availability_hash_).c_str());
    }
    return true;
}

// ---------------------------------------------------------------------------
// Access list. A folder without one (every folder of an unmanaged key) has
// nothing to merge: a peer that asks anyway sent a bad message.

bool SyncFolderMergeController::OnGetAclNodes(const BencodedDict& message, BencodedDict& reply) {
    if (!acl_) return ReportBadMessage(message);
    DebugLog(LOG_MERGE, "%sprocessing 'get_acl_nodes' message", LogPrefix().c_str());
    reply.SetText("m", "acl_nodes");
    BencodedList* list = reply.AddList("list")->AsList();
    acl_->WriteEntryIds(*list);
    DebugLog(LOG_MERGE, "%swill send 'acl_nodes' message with %d items", LogPrefix().c_str(),
             static_cast<int32_t>(list->GetCount()));
    return true;
}

// The master sorts the slave's ids into entries to fetch and entries to send. With something to
// fetch, the path is get_acl_entries, the slave's acl_entries, then the master's own entries if it
// has some, acl_entries_accepted and a new get_root. With nothing to fetch, it goes straight to
// sending its entries.
bool SyncFolderMergeController::OnAclNodes(const BencodedDict& message, BencodedDict& reply) {
    const BencodedList* list = message.GetList("list");
    if (!acl_ || list == nullptr) return ReportBadMessage(message);
    DebugLog(LOG_MERGE, "%sprocessing 'acl_nodes' message with %d items", LogPrefix().c_str(),
             static_cast<int32_t>(list->GetCount()));
    std::vector<ByteVector> request;
    acl_->ProcessEntryIds(*list, &request, &acl_send_);
    if (request.empty()) {
        // Sent even if acl_send_ is empty, because the slave's acl_entries_accepted is what leads
        // to the next get_root.
        WriteAclEntries(reply);
        DebugLog(LOG_MERGE, "%sACL merge finished, waiting 'root' message", LogPrefix().c_str());
        acl_merged_ = true;
        return true;
    }
    reply.SetText("m", "get_acl_entries");
    BencodedList* ids = reply.AddList("list")->AsList();
    for (const ByteVector& id : request) ids->AppendByteVector(id);
    DebugLog(LOG_MERGE, "%swill send 'get_acl_entries' message with %d items", LogPrefix().c_str(),
             static_cast<int32_t>(request.size()));
    return true;
}

bool SyncFolderMergeController::OnGetAclEntries(const BencodedDict& message, BencodedDict& reply) {
    const BencodedList* list = message.GetList("list");
    if (!acl_ || list == nullptr) return ReportBadMessage(message);
    DebugLog(LOG_MERGE, "%sprocessing get_acl_entries message with %d items", LogPrefix().c_str(),
             static_cast<int32_t>(list->GetCount()));
    std::vector<ByteVector> ids;
    for (size_t i = 0; i < list->GetCount(); ++i) ids.push_back(list->GetByteVectorAt(i));
    reply.SetText("m", "acl_entries");
    BencodedList* out = reply.AddList("list")->AsList();
    acl_->WriteEntries(*out, ids);
    DebugLog(LOG_MERGE, "%swill send 'acl_entries' message with %d items", LogPrefix().c_str(),
             static_cast<int32_t>(out->GetCount()));
    return true;
}

// Both sides come through here. The slave only confirms, and that confirmation brings the master
// back to the root exchange; the master must still deliver what it owes before it goes on.
bool SyncFolderMergeController::OnAclEntries(const BencodedDict& message, BencodedDict& reply) {
    const BencodedList* list = message.GetList("list");
    if (!acl_ || list == nullptr) return ReportBadMessage(message);
    DebugLog(LOG_MERGE, "%sprocessing 'acl_entries' message with %d items", LogPrefix().c_str(),
             static_cast<int32_t>(list->GetCount()));
    if (!acl_->ProcessEntries(*list, master_, &acl_send_)) {
        SetError(SE_MC_INVALID_ACL, "Failed process message. Invalid ACL");
        return false;
    }
    if (!master_) {
        reply.SetText("m", "acl_entries_accepted");
        return true;
    }
    // With nothing left to send there will be no acl_entries_accepted to wait for, so the master
    // closes the round itself and asks for the root again. Otherwise OnAclEntriesAccepted does the
    // same two steps later.
    if (acl_send_.empty()) {
        DebugLog(LOG_MERGE, "%sACL merge finished, will send 'root' message", LogPrefix().c_str());
        acl_merged_ = true;
        WriteRootRequest(reply);
    } else {
        WriteAclEntries(reply);
    }
    return true;
}

bool SyncFolderMergeController::OnAclEntriesAccepted(const BencodedDict& message,
                                                     BencodedDict& reply) {
    if (!acl_) return ReportBadMessage(message);
    DebugLog(LOG_MERGE, "%sprocessing 'acl_entries_accepted' message", LogPrefix().c_str());
    DebugLog(LOG_MERGE, "%sACL merge finished, will send 'root' message", LogPrefix().c_str());
    acl_merged_ = true;
    WriteRootRequest(reply);
    return true;
}

// Hands over the entries collected in acl_send_ and empties it, so a later call does not send them
// twice. Callers must have checked acl_ already.
void SyncFolderMergeController::WriteAclEntries(BencodedDict& reply) {
    reply.SetText("m", "acl_entries");
    BencodedList* list = reply.AddList("list")->AsList();
    acl_->WriteEntries(*list, acl_send_);
    acl_send_.clear();
    DebugLog(LOG_MERGE, "%swill send 'acl_entries' with %d items", LogPrefix().c_str(),
             static_cast<int32_t>(list->GetCount()));
}

// ---------------------------------------------------------------------------
// Availability

bool SyncFolderMergeController::CheckTreeUnchanged() {
    // Compares with the hash taken in the constructor, so changes made by this merge count as well
    // as those from outside.
    if (tree_->GetTreeHash() == start_tree_hash_) return true;
    SetError(SE_MC_HASH_CHANGED_DURING_MERGE, "Cancel request. Hash was changed during merge");
    DebugLog(LOG_MERGE, "%stree hash changed while merging, cancelling get_have_pieces request",
             LogPrefix().c_str());
    return false;
}

// Answers with the hash of the local availability and adds the bits only if the master's prev_hash
// shows that it does not have them. A missing or empty prev_hash never matches, so such a peer
// gets the bits whenever there are some.
bool SyncFolderMergeController::OnGetHavePieces(const BencodedDict& message, BencodedDict& reply) {
    if (!CheckTreeUnchanged()) return false;
    const ByteVector prev = message.GetByteVector("prev_hash");
    // May be null, in which case the hash is empty and no bits are sent.
    AvailabilityInfo* info = tree_->GetAvailabilityInfo(peer_version_);
    const ByteVector hash = info ? info->GetHash() : ByteVector();
    DebugLog(LOG_MERGE, "%sprocessing get_have_pieces message, my hash: %s, prev hash: %s",
             LogPrefix().c_str(), Hex(hash).c_str(), Hex(prev).c_str());
    reply.SetText("m", "have_pieces");
    SyncFileEntryTree::WriteHash(reply, "hash", hash, availability_hash_length_);
    if (info && !SameHash(prev, hash) && !info->GetData().empty())
        reply.SetByteVector("bitlist", info->GetData());
    // This is the slave's own question in return: the hash of the master's availability it had
    // before, by which the master decides whether to send its bits back.
    SyncFileEntryTree::WriteHash(reply, "prev_hash", prev_availability_hash_,
                                 availability_hash_length_);
    return true;
}

// Runs on the master for the slave's reply and on the slave for the master's. The master's message
// carries no prev_hash and the slave never replies here, so the exchange ends after at most three
// messages.
bool SyncFolderMergeController::OnHavePieces(const BencodedDict& message, BencodedDict& reply) {
    if (!CheckTreeUnchanged()) return false;
    // Set even when no bits follow. An answer without a bitlist still counts as received, and
    // received_availability_ keeps what it held.
    availability_received_ = true;
    DebugLog(LOG_MERGE, "%sprocessing have_pieces message", LogPrefix().c_str());
    if (message.Find("bitlist")) {
        ByteVector bits = message.GetByteVector("bitlist");
        if (!bits.empty()) received_availability_ = std::move(bits);
    }
    if (!master_ || !message.Find("prev_hash")) return true;
    const ByteVector prev = message.GetByteVector("prev_hash");
    AvailabilityInfo* info = tree_->GetAvailabilityInfo(peer_version_);
    const ByteVector hash = info ? info->GetHash() : ByteVector();
    // The slave already has the current bits of this side, so the exchange ends with an empty
    // reply.
    if (SameHash(prev, hash)) return true;
    DebugLog(LOG_MERGE, "%ssend have_pieces to remote, my hash:%s remote prev hash: %s",
             LogPrefix().c_str(), Hex(hash).c_str(), Hex(prev).c_str());
    reply.SetText("m", "have_pieces");
    SyncFileEntryTree::WriteHash(reply, "hash", hash, availability_hash_length_);
    if (info && !info->GetData().empty()) reply.SetByteVector("bitlist", info->GetData());
    return true;
}
