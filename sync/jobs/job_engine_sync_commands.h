// The job engine's transfer commands: "sendfiles" shares a path under a
// read-write secret, "recvfiles" receives it under the read-only one at a
// location, "checkrecv" reports a finished receive and removes its folder,
// "stopsending" ends a running send.
//
// Each command binds one request to one folder of the core (made through
// the job from the folder's policy transfer, or taken over from an older
// command of the same transfer), listens to it, and decides completion by
// the folder's tree hash: a receive or send replies once the folder settled
// with a hash other than the one it had when the command took it.
//
// A command only ever works with the job engine's own folders: a user's
// folder that happens to have the key and the path is refused, since
// "checkrecv" and "stopsending" remove the folder they end with.
//
// Threads: the core message thread or a caller holding the core lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "sync/jobs/job_engine_request.h"
#include "sync/util/byte_vector.h"

class BaseTask;
class HalvernCpuSyncFolder;
class SyncFolder;

namespace HalvernCpu {

// The system's name, hardware name, release and version, as uname gives
// them ("unknown" where it fails); made once.
const std::vector<std::string>& MachineTraits();

// The text a "location" value names for these traits: a text as it is, an
// object by its first key (in key order) that equals a trait, traits tried
// in their order, without regard to case. Throws std::runtime_error with
// the reply's text otherwise.
std::string ChooseLocation(const BencEntity* location, const std::vector<std::string>& traits);

// The readiness of a job folder. Both hash reads record the hash they
// return as the folder's last reported one; both throw std::runtime_error
// while the folder is not ready ("busy receiving data", "busy indexing
// folder").
ByteVector GetTreeHashIfIdle(HalvernCpuSyncFolder& folder);
ByteVector GetTreeHashIfIndexed(HalvernCpuSyncFolder& folder);
bool HasActivePeers(const SyncFolder& folder);
bool HasFilesToDownload(const SyncFolder& folder);
// The full local paths of files whose pieces are not all present, in path
// order.
std::vector<std::string> GetPartiallyDownloadedFiles(const SyncFolder& folder);
std::string HashText(const ByteVector& hash);

class BasicSyncFunction : public AbstractRequest {
public:
    // Reads the request; a malformed one throws std::runtime_error.
    BasicSyncFunction(const BencodedDict& request, ITaskCallback* callback, const char* secret_key);
    ~BasicSyncFunction() override;

    bool Run(RunningRequests& running) override;
    void Cancel(bool remove_folder) override;
    AbstractRequest* ConflictsWith(const AbstractRequest& other) override;
    AbstractRequest* SameTransferAs(const AbstractRequest& other) override;

    // True when the command replied now.
    virtual bool CheckCompletion(HalvernCpuSyncFolder* folder) = 0;
    virtual void DetachFromFolder();
    // Whether this command may take the running one's folder over.
    virtual bool IsNewerThan(const BasicSyncFunction& running) const = 0;
    // The folder's hash when it is ready for this command's check; throws
    // while it is busy.
    virtual ByteVector GetFolderHash(HalvernCpuSyncFolder* folder) = 0;
    virtual void FillFolderPolicy(BencodedDict& transfer);
    virtual void SelectFiles();

    const std::string& GetSecret() const { return secret_; }
    const std::string& GetLocation() const { return location_; }
    // The location as the request named it, macros expanded, links not yet
    // followed.
    const std::string& GetNamedLocation() const { return named_location_; }
    const std::shared_ptr<std::vector<std::string>>& GetFiles() const { return files_; }
    int32_t GetRetry() const { return retry_; }
    HalvernCpuSyncFolder* GetFolder() const { return folder_; }
    const ByteVector& GetStartHash() const { return start_hash_; }
    const BencodedDict& GetOptions() const { return options_; }

    // The folder's events. Statistics and data-flow changes check at once.
    void OnPeersStatChanged(BaseTransfer* transfer) override;
    void OnDataTransferFinished(BaseTransfer* transfer) override;
    void OnTransferIndexingChanged(BaseTransfer* transfer) override;
    void OnTransferSpeedChanged(BaseTransfer* transfer) override;
    void OnIndexingFinished(BaseTransfer* transfer, bool initial) override;
    void OnFileDownloaded(const SyncFileEntry* entry, BaseTransfer* transfer, bool flag) override;
    void OnRemoteFilesApplied(BaseTransfer* transfer) override;
    // The folder left the core: the command goes without a reply.
    void OnTransferRemoved(BaseTransfer* transfer, bool from_all_devices) override;

    static bool SameFiles(const std::shared_ptr<std::vector<std::string>>& a,
                          const std::shared_ptr<std::vector<std::string>>& b);

protected:
    HalvernCpuSyncFolder* CreateFolder();
    // The running request of the same transfer, or null; throws when one
    // of another transfer uses the location.
    BasicSyncFunction* FindSameTransfer(RunningRequests& running);
    bool CompleteOnNewHash(HalvernCpuSyncFolder* folder);
    void AttachToFolder(HalvernCpuSyncFolder* folder);
    void SetFiles(std::shared_ptr<std::vector<std::string>> files) { files_ = std::move(files); }
    void SetStartHash(const ByteVector& hash) { start_hash_ = hash; }
    // Detaches without reaching the derived class (destructors).
    void ReleaseFolder();

private:
    BencodedDict options_;
    HalvernCpuSyncFolder* folder_ = nullptr;
    std::string secret_;
    std::string location_;
    std::string named_location_;
    std::shared_ptr<std::vector<std::string>> files_;
    int32_t retry_ = 0;
    ByteVector start_hash_;
};

// A command that waits for its folder: checked on the folder's events and,
// once a minute or at the next second after a file arrived, by a task of
// the core message thread.
class TimedBasicSyncFunction : public BasicSyncFunction {
public:
    TimedBasicSyncFunction(const BencodedDict& request, ITaskCallback* callback,
                           const char* secret_key);
    ~TimedBasicSyncFunction() override;

    bool Run(RunningRequests& running) override;
    bool CheckCompletion(HalvernCpuSyncFolder* folder) override;
    void DetachFromFolder() override;
    void OnFileDownloaded(const SyncFileEntry* entry, BaseTransfer* transfer, bool flag) override;
    // Once a second.
    void OnTimer();

    static constexpr time_t kCheckSeconds = 60;
    time_t GetLastCheck() const { return last_check_; }
    bool IsRunning() const { return running_; }
    // Tests set the clock.
    void SetClock(std::function<time_t()> clock) { clock_ = std::move(clock); }

protected:
    time_t Now() const { return clock_ ? clock_() : time(nullptr); }
    void SetLastCheck(time_t when) { last_check_ = when; }

private:
    void StopTimer();

    time_t last_check_ = 0;
    bool running_ = false;
    std::unique_ptr<BaseTask> task_;
    std::function<time_t()> clock_;
};

// "recvfiles": the folder under the read-only secret, whole or the named
// files, at the location; replies the tree hash once received.
class RecvFunction : public TimedBasicSyncFunction {
public:
    RecvFunction(const BencodedDict& request, ITaskCallback* callback)
        : TimedBasicSyncFunction(request, callback, "ro_secret") {}
    bool IsNewerThan(const BasicSyncFunction& running) const override;
    ByteVector GetFolderHash(HalvernCpuSyncFolder* folder) override;
};

// "checkrecv": replies at once, with a report (and the folder removed) or
// "busy receiving data".
class CheckRecvFunction : public TimedBasicSyncFunction {
public:
    static constexpr uint32_t kReportLocation = 0;
    static constexpr uint32_t kReportMissingFiles = 1;

    CheckRecvFunction(const BencodedDict& request, ITaskCallback* callback);
    bool IsNewerThan(const BasicSyncFunction& running) const override;
    ByteVector GetFolderHash(HalvernCpuSyncFolder* folder) override;
    bool CheckCompletion(HalvernCpuSyncFolder* folder) override;
    const std::vector<uint32_t>& GetReportParts() const { return parts_; }

private:
    std::vector<uint32_t> parts_;
};

// "sendfiles": shares the location (a directory whole; a file alone) under
// the read-write secret; replies the tree hash once indexed.
class SendFunction : public TimedBasicSyncFunction {
public:
    SendFunction(const BencodedDict& request, ITaskCallback* callback)
        : TimedBasicSyncFunction(request, callback, "rw_secret") {}
    bool Run(RunningRequests& running) override;
    AbstractRequest* SameTransferAs(const AbstractRequest& other) override;
    bool IsNewerThan(const BasicSyncFunction&) const override { return true; }
    ByteVector GetFolderHash(HalvernCpuSyncFolder* folder) override;
    bool CheckCompletion(HalvernCpuSyncFolder* folder) override;
    void FillFolderPolicy(BencodedDict& transfer) override;
    void SelectFiles() override;
    void OnIndexingFinished(BaseTransfer* transfer, bool initial) override;
};

// "stopsending": ends the running "sendfiles" of the secret and location
// and removes its folder.
class StopSendFunction : public BasicSyncFunction {
public:
    StopSendFunction(const BencodedDict& request, ITaskCallback* callback)
        : BasicSyncFunction(request, callback, "rw_secret") {}
    bool Run(RunningRequests& running) override;
    bool CheckCompletion(HalvernCpuSyncFolder*) override { return true; }
    bool IsNewerThan(const BasicSyncFunction&) const override { return true; }
    ByteVector GetFolderHash(HalvernCpuSyncFolder*) override { return ByteVector(); }
};

}  // namespace HalvernCpu
