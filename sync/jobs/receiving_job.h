// The receiving kind of transfer job (kind 2): a read-only folder at its
// destination that follows the sender's commit. It counts its download as
// complete when its tree, less the commit entry, has the committed hash and
// every entry is on disk; then it optionally removes unknown files from the
// destination, waits for its script window, runs its post-download script
// and seeds until it is completed. When its sender works in iterations it
// follows each: at a new iteration number from its own sender (the writer of
// the signed iteration record in its tree; never another peer's word) it
// starts over with an empty tree, the files delivered before staying on
// disk, and follows the new iteration's tree and, at the end, its commit.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sync/jobs/transfer_job.h"
#include "sync/keys/peer_id.h"
#include "sync/settings/sync_error.h"
#include "sync/util/byte_vector.h"

class SlaveTransferJob : public TransferJob {
public:
    explicit SlaveTransferJob(std::shared_ptr<RunContext> context);

    int32_t GetJobType() const override { return kSlaveTransferJob; }
    bool IsMaster() const override { return false; }
    std::string GetDestination() const override { return GetPath(); }
    void OnCommandExecuted(int32_t exit_code) override;
    const ByteVector& GetDesiredTreeHash() const { return desired_tree_hash_; }

    // One completion check; the tick runs it when the tree changed.
    void CheckCompletion();
    void FinishDownload();
    void RunPostScript();
    // Removes from the destination what the tree does not hold; only inside
    // the destination, never through a link.
    void CleanupDestination();

    // Files from a peer change the tree the job committed to.
    void OnRemoteEntryAdded(SyncFileEntry* entry) override;
    void OnRemoteEntryUpdated(SyncFileEntry* entry) override;
    void OnRemoteEntryDeleted(SyncFileEntry* entry) override;
    void OnGotNewFilesFromRemote(SyncFileEntry* entry) override;
    void OnRemoteWorkDone() override;
    void OnEntryComplete(SyncFileEntry* entry) override;

    // Moves the destination: the job starts over at `path` (a new place,
    // empty unless forced, that passes a new folder's checks) and follows
    // the commit again from there; the files already delivered stay where
    // they are. A refused place changes nothing.
    SYNC_ERROR SetPath(const std::string& path, bool force);

    int32_t GetIteration() const { return iteration_; }
    // The sender's iteration record in a peer's state-sync extra: a new
    // iteration from the job's sender starts the job over and ends this
    // state sync (the next one brings the new iteration's tree).
    void ProcessStateSyncExtra(const std::shared_ptr<SyncPeer>& peer, const BencodedDict& extra,
                               bool* end) override;
    // Whether `peer` is the job's sender: the owner of the signed iteration
    // record in the tree, or the one found so before.
    bool IsOwnSender(const SyncPeer& peer);
    // Once the tree of a sender's iteration is whole here, the next merge
    // with each peer exchanges the pieces again (once per tree).
    void TellPeersOfIterationHeld();

protected:
    bool Initialize(std::shared_ptr<FolderKey> key, const std::string& path) override;
    void SaveKindSettings(BencodedDict& record) const override;
    void LoadKindSettings(const BencodedDict& record) override;
    void OnLoaded() override;
    void KindTick() override;
    void RunScheduledScript() override { RunPostScript(); }
    // While a script runs in the destination no peer merges into it: the
    // state sync ends before any entry is taken.
    bool AcceptsMerges() override;

private:
    void OnTreeChangedByPeer();
    // A completion check in the core thread's next pass.
    void CheckSoon();
    // The tree emptied for the sender's next iteration; false (nothing
    // changed) while the controller is busy.
    bool StartOver(int32_t iteration);

    // Entries not yet in place at the last check while downloading; each
    // completed one counts down, and the last asks for a check at once.
    size_t entries_left_ = 0;
    // Checks asked for hold a weak reference: one that comes after the job
    // is gone does nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    ByteVector desired_tree_hash_;
    int32_t iteration_ = 0;
    PeerID sender_id_;
    // The tree hash last found whole and told of.
    ByteVector told_tree_hash_;
    bool sender_known_ = false;
    // One line per iteration number a peer that is not the sender offers.
    int32_t refused_iteration_ = -1;
    // The commit entry's payload that was read last, so that one that does
    // not parse is logged once and left until it changes.
    std::string read_payload_;
    bool have_commit_ = false;
    // Entries that reached the tree while a script ran (a merge begun
    // before it): the job follows them once the script is done.
    bool changed_during_script_ = false;
    bool refusal_logged_ = false;
    bool check_due_ = true;
    int64_t last_check_ = 0;
};
