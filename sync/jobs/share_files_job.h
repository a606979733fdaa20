// The share-files flow: a user sends a few files or folders once, through a
// link.
//
// MasterShareFilesJob (kind 4) takes the chosen paths until its commit. At
// the commit it gathers them, each under its shared name, in a directory of
// its own inside the storage folder (hard links where the file system allows,
// copies otherwise), and shares that directory as a sending job does: the
// job's root holds exactly what was chosen, so nothing else of the user's
// folders is indexed or offered, and no service folder is made among the
// user's files. It expires after the global share_file_ttl days and keeps
// serving its peers until then.
//
// SlaveShareFilesJob (kind 5) is the receiving job a link makes: a receiving
// job whose destination is one new directory inside the chosen download
// folder, so that the job's held root contains nothing but what it receives.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/jobs/receiving_job.h"
#include "sync/jobs/sending_jobs.h"

class MasterShareFilesJob : public MasterTransferJob {
public:
    // Sending jobs' lifetimes are capped at 1000 days.
    static constexpr int64_t kMaxTtlSeconds = 86400000;
    static constexpr const char* kStagingFolderName = "share_files";

    explicit MasterShareFilesJob(std::shared_ptr<RunContext> context);

    int32_t GetJobType() const override { return kMasterShareFilesJob; }
    // An absolute file or directory, itself no link, outside the storage
    // folder, whose shared name no earlier path took; only before the commit.
    bool AddPath(const std::string& path, const std::string& tree_path) override;
    void Commit() override { CommitPaths(); }
    // Names the job and starts sharing; false (logged) without paths or a
    // second time.
    bool CommitPaths();
    bool IsCommitted() const { return committed_; }
    const std::vector<PathPair>& GetPathList() const override { return share_paths_; }
    const std::shared_ptr<FolderKey>& GetShareKey() const { return share_key_; }
    // The key's id before the job is bound to its files too.
    std::string GetKeyId() const override;
    // The folder that holds the first shared path; empty before any.
    std::string GetWorkingDirectory() const;
    // The name a path is shared under: its tree path, else its last
    // component.
    static std::string SharedName(const PathPair& pair);
    // The job's name for its paths ("Empty", "a", "a and 2 more").
    static std::string NameForPaths(const std::vector<PathPair>& paths);

    // Seconds to live (capped at kMaxTtlSeconds; negative: share_file_ttl
    // days), counted from the commit entry's time once it is written, which
    // is then written again with the new expiration.
    void SetExpiration(int64_t seconds) override;
    void Finish() override { StopWithState(kExpired); }
    // The names of the shared top-level entries, in tree order.
    std::vector<std::string> GetSharedFiles() const override;

    // The gathered copies in the storage folder go with the job.
    bool RemoveSelf(bool keep_files, bool keep_copies) override;
    // Binding to the gathered copies: a place of the program's own inside
    // its storage folder, which user folders may not take.
    void OnCommandExecuted(int32_t exit_code) override;
    bool IsInternal() const override { return binding_ || MasterTransferJob::IsInternal(); }
    // A peer found through the link is one the usage statistics count as
    // referred, unless it already shares a folder with this device.
    void OnPeerFound(const PeerID& peer, const SockAddr& address, TRANSPORT transport,
                     uint32_t version, const ByteVector& user_id, bool encrypted_peer) override;

protected:
    bool Initialize(std::shared_ptr<FolderKey> key, const std::string& path) override;
    void SaveKindSettings(BencodedDict& record) const override;
    void LoadKindSettings(const BencodedDict& record) override;
    bool KeepsFilesController() const override { return true; }

private:
    std::string StagingPath() const;

    std::shared_ptr<FolderKey> share_key_;
    std::vector<PathPair> share_paths_;
    bool committed_ = false;
    bool binding_ = false;
};

class SlaveShareFilesJob : public SlaveTransferJob {
public:
    explicit SlaveShareFilesJob(std::shared_ptr<RunContext> context);

    int32_t GetJobType() const override { return kSlaveShareFilesJob; }
    std::vector<std::string> GetSharedFiles() const override;
    // Once the sender was reached, its going away is no reason to show the
    // job as without a usable peer: it shows what it moved (the sender is
    // gone for good once the share expired).
    int32_t GetTransferStatus() const override;

protected:
    bool Initialize(std::shared_ptr<FolderKey> key, const std::string& path) override;
    bool KeepsFilesController() const override { return true; }
};

// The receiving job's destination for a link's display name inside the
// download folder `parent`: a new directory named after it (one plain
// component; "Shared files" when the name gives none), with " (2)", " (3)"...
// when taken. Empty when none could be made.
std::string MakeShareDestination(const std::string& parent, const std::string& display_name);

// Whether `path` is `root` or lies below it (both normalised, absolute).
bool IsPathAtOrBelow(const std::string& path, const std::string& root);
