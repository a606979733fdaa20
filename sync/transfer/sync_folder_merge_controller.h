// One merge of a shared folder with one peer over one folder message
// connection, as the master (the device that opened the connection) or the
// slave. The two sides compare their root hashes, access lists and clocks,
// walk the directories whose hashes differ page by page, exchange the file
// entries each side lacks in depth order (parents first) and keep the newer
// version of every entry; when the trees are equal the master asks for the
// slave's availability records.
//
// The controller keeps the protocol (hashes, nodes, paging) and only reads
// the tree: every "files" list the peer sends goes as it came through the
// file layer's intake, which decides what is taken and hands it on to be
// applied. A bad message ends the merge with error 301 and nothing of it is
// taken.
//
// Threads: the core message thread (under the core lock). The files
// controller is held weakly and checked at every message.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/remote_entry_intake.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_ref.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/peer_id.h"
#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"

class ConcurrentMergeController;
class EntryOrigin;
class FolderACL;
class FolderKey;
class PeerMessageConnection;
class SyncFilesController;
class SyncNode;
class TransferSettings;
struct GeneralSettings;

class SyncFolderMergeController {
public:
    // A directory asked for with "get_nodes" whose children are still coming.
    struct PendingNode {
        BencodedDict node;
        int32_t more = 0;
        int32_t received = 0;
        bool IsComplete() const { return more == 0; }
        // Takes one "nodes" reply for the directory; a name already received
        // keeps its first hash.
        void Merge(const BencodedDict& reply);
    };

    // Paths sent in one "get_files" to a peer that does not page them.
    static constexpr size_t kMaxUnpagedRequests = 100000;

    SyncFolderMergeController(std::shared_ptr<TransferSettings> settings,
                              std::weak_ptr<SyncFilesController> files, SyncFileEntryTree* tree,
                              bool encrypted, bool master, std::shared_ptr<FolderKey> key,
                              std::string folder_path, bool request_availability,
                              ByteVector prev_availability_hash, uint32_t peer_version,
                              const PeerID& peer_id,
                              std::shared_ptr<GeneralSettings> general = nullptr);
    ~SyncFolderMergeController();
    SyncFolderMergeController(const SyncFolderMergeController&) = delete;
    SyncFolderMergeController& operator=(const SyncFolderMergeController&) = delete;

    // Handles one received merge message; the caller sends `reply` when it
    // holds an "m", whatever the answer. False: the merge ends. `queue` and
    // `connection` may be null.
    bool ProcessRemoteMessage(const BencodedDict& message, BencodedDict& reply,
                              ConcurrentMergeController* queue, PeerMessageConnection* connection);
    // The master's first message, "get_root".
    void WriteInitialRequest(BencodedDict& reply);
    // The peer the entries taken in this merge come from (null: not known).
    void set_entry_origin(std::shared_ptr<EntryOrigin> origin) { origin_ = std::move(origin); }

    // ---- results the folder reads ----
    int32_t accepted_count() const { return accepted_; }
    const ByteVector& start_tree_hash() const { return start_tree_hash_; }
    const ByteVector& received_availability() const { return received_availability_; }
    bool trees_equal() const { return trees_equal_; }
    // The root hash the peer sent last ("hash" of "get_root" or "root").
    const ByteVector& remote_root_hash() const { return remote_root_hash_; }
    bool availability_received() const { return availability_received_; }
    // The master found the trees equal and asked for the peer's records.
    bool availability_requested() const { return request_availability_ && trees_equal_; }
    bool is_master() const { return master_; }
    bool is_encrypted() const { return encrypted_; }
    int32_t error() const { return error_; }
    const std::string& error_text() const { return error_text_; }
    void set_force_full_merge(bool on) { force_full_merge_ = on; }
    bool force_full_merge() const { return force_full_merge_; }
    int32_t time_offset() const { return time_offset_; }

    // The tree's comparison of a received hash with a local one, except that
    // a missing or empty received hash (which the tree's comparison refuses
    // as a programming error) differs from every local one.
    static bool SameHash(const ByteVector& received, const ByteVector& local);

    // The three message limits, never below 1.
    size_t MaxMessageFiles() const;
    size_t MaxMessageNodes() const;
    size_t MaxMessageRequests() const;

private:
    using Handler = bool (SyncFolderMergeController::*)(const BencodedDict&, BencodedDict&);
    struct HandlerRow;
    struct Outgoing {
        SyncFileEntryRef entry;
        int depth = 0;
    };

    static const HandlerRow* FindHandler(const std::string& kind);
    void SetError(int32_t code, const std::string& text);
    bool ReportBadMessage(const BencodedDict& message);
    bool VerifyRemoteUser(PeerMessageConnection* connection);
    void UpdateTimeOffset(const BencodedDict& message);
    // False when the clocks differ by more than the limit.
    bool CheckTimeDifference();
    std::string LogPrefix() const;

    // Root, access list and availability.
    void WriteRootRequest(BencodedDict& reply);
    bool OnGetRoot(const BencodedDict& message, BencodedDict& reply);
    bool OnRoot(const BencodedDict& message, BencodedDict& reply);
    bool OnGetAclNodes(const BencodedDict& message, BencodedDict& reply);
    bool OnAclNodes(const BencodedDict& message, BencodedDict& reply);
    bool OnGetAclEntries(const BencodedDict& message, BencodedDict& reply);
    bool OnAclEntries(const BencodedDict& message, BencodedDict& reply);
    bool OnAclEntriesAccepted(const BencodedDict& message, BencodedDict& reply);
    void WriteAclEntries(BencodedDict& reply);
    bool OnGetHavePieces(const BencodedDict& message, BencodedDict& reply);
    bool OnHavePieces(const BencodedDict& message, BencodedDict& reply);
    // False (with error 307) when the tree changed since the merge began.
    bool CheckTreeUnchanged();

    // The tree walk and the exchange of entries.
    bool SendFilesFromHistory(const SyncFileEntryTree::RecordedState& state, BencodedDict& reply);
    void WriteGetNodes(BencodedDict& reply);
    bool OnGetNodes(const BencodedDict& message, BencodedDict& reply);
    bool OnNodes(const BencodedDict& message, BencodedDict& reply);
    void WriteGetFiles(BencodedDict& reply);
    bool OnGetFiles(const BencodedDict& message, BencodedDict& reply);
    void CollectEntries(const std::string& path, std::vector<SyncFileEntry*>& out);
    void PrepareLocalFiles(BencodedDict& reply);
    void QueueToSend(const std::vector<SyncFileEntry*>& entries);
    void SortAndWriteFiles(BencodedDict& reply);
    void WriteFilesMessage(BencodedDict& reply);
    bool OnFiles(const BencodedDict& message, BencodedDict& reply);
    // The peer's node at `path` holds only an entry refused before: nothing
    // to ask for.
    bool IsRefusedNode(const std::string& path, const ByteVector& node_hash) const;
    bool OnGetFilesNext(const BencodedDict& message, BencodedDict& reply);
    std::string JoinRequestPath(const std::string& parent, const std::string& name,
                                const char* suffix) const;
    const char* RecursiveSuffix() const;

    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<GeneralSettings> general_;
    std::weak_ptr<SyncFilesController> files_;
    SyncFileEntryTree* tree_;
    bool encrypted_;
    bool master_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<FolderACL> acl_;
    std::string folder_path_;
    bool request_availability_;
    ByteVector prev_availability_hash_;
    uint32_t peer_version_;
    PeerID peer_id_;
    ByteVector start_tree_hash_;
    size_t tree_hash_length_ = 20;
    size_t availability_hash_length_ = 20;
    int32_t time_offset_ = -1;
    int32_t error_ = 0;
    std::string error_text_;
    bool trees_equal_ = false;
    bool availability_received_ = false;
    bool acl_merged_ = false;
    bool force_full_merge_ = false;
    ByteVector remote_root_hash_;
    // The hash the peer gave for each path asked for ("/" and components),
    // so that a refused entry is remembered with it.
    std::map<std::string, ByteVector> requested_hashes_;
    ByteVector received_availability_;
    std::vector<ByteVector> acl_send_;
    std::map<std::string, PendingNode> pending_nodes_;
    std::deque<std::string> paths_to_request_;
    std::vector<std::string> paths_to_send_;
    std::deque<Outgoing> entries_to_send_;
    int32_t accepted_ = 0;
    std::shared_ptr<EntryOrigin> origin_;
    RemoteEntryIntake intake_;
};
