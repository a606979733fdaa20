// The core's persistent state file, "sync.dat" in the storage folder: reading
// it at start, the key layout of a save, saving when the state changed, and
// the choice of the core's own peer identifier.
//
// The file is a guarded bencoded dictionary written as a stream, so its keys
// stand in write order: "version", "volume_id", "device", "next_event_id",
// "paused", "folders", "transfer_jobs", "total_entries", then the sections of
// the other subsystems and the usage statistics. It holds private keys and
// credentials, so it is only ever written with mode 0600.
//
// A damaged file, or one of an older version this one cannot load, is never
// lost: a copy is kept beside it, named by its content ("sync.dat.<16 hex
// digits>.damaged"; the same for a damaged ".old"), the last good ".old" is
// loaded in its place when there is one, the settings-file error is raised,
// and an empty start writes nothing over the file until the state really has
// changed. The first real save takes the damaged file out of the way, so that
// it never pushes the last good ".old" out. Every start names the copies still
// kept aside in the log, until the user removes them.
// A missing or empty file beside a usable ".old" is a lost file, not a first
// start: the ".old" is loaded as after damage and is never rotated away.
// A state written by a newer version is a downgrade: it is neither loaded,
// copied nor written over (FindDowngrade lets the program refuse to start).
// Folder and job records that this run could not load are written back
// verbatim instead of being dropped from the next save.
//
// Threads: one CoreStateFile belongs to SyncManager; Read runs on the starting
// thread before the core message thread, everything else under the core lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/keys/peer_id.h"
#include "sync/settings/setting_value.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/env.h"

class OwnPeerId;
class OwnPeerIdKeeper;
class SyncSerializer;

// The state format version written and the oldest one still read.
extern const char kStateVersion[];                    // "3.1.2"
constexpr uint32_t kOldestStateVersion = 0x0100005A;  // 1.0.90

// What the state file needs of the objects that hold the state; SyncManager
// answers it. Called under the core lock.
class CoreStateProvider {
public:
    virtual ~CoreStateProvider() = default;
    virtual std::string GetDeviceName() = 0;
    virtual int64_t GetNextEventId() = 0;
    // The user (pause source 1) paused syncing, whatever other sources hold.
    virtual bool IsUserPaused() = 0;
    // One dictionary per loaded folder / transfer job, appended into the list
    // the caller opened; false when any record fails.
    virtual bool SerializeFolders(SyncSerializer& out) = 0;
    virtual bool SerializeTransferJobs(SyncSerializer& out) = 0;
    // Files of all folders and jobs, for loading progress only.
    virtual int64_t GetTotalEntries() = 0;
    // The least seconds between two saves of a changed state: the core's
    // "config_save_interval".
    virtual int32_t GetSaveInterval() = 0;
    // "identity", "cloud", "folder_configs", "access_requests",
    // "notifications", "HVN", "speed_schedule", "sett", "tags" in that order;
    // false when a section that must be saved cannot be.
    virtual bool SaveSections(SyncSerializer& out) = 0;
    // The usage statistics keys; never part of the change test.
    virtual void SaveStatistics(SyncSerializer& out) { (void)out; }
};

// The top-level values that the state file itself reads back.
struct CoreStateHeader {
    bool has_version = false;
    std::string version;
    std::string volume_id;
    std::string device;
    int64_t next_event_id = 0;
    bool paused = false;
    int64_t total_entries = 0;
};

class CoreStateFile {
public:
    // Raises (ok false) or clears the settings-file error for "sync.dat".
    using ErrorReporter = std::function<void(const char* file_name, bool ok)>;

    // path: the full path of "sync.dat"; empty means the storage folder's.
    // Without a reporter, results go to the settings core link.
    // env: the file calls of the saves.
    explicit CoreStateFile(std::string path = std::string(), ErrorReporter reporter = nullptr,
                           Env& env = Env::Default());
    CoreStateFile(const CoreStateFile&) = delete;
    CoreStateFile& operator=(const CoreStateFile&) = delete;

    const std::string& GetPath() const { return path_; }

    // ---- reading ----

    // Reads the file into the pending state. True when it was read or does
    // not exist (a first start); false when it is damaged, lost beside an
    // ".old", or holds a state of a version this one cannot load (then a copy
    // is kept aside, the error is raised and a good ".old", when there is one,
    // becomes the pending state), and false, touching nothing, for a state of
    // a newer version (IsDowngrade).
    bool Read();
    // Null when nothing was read.
    const BencodedDict* GetPendingState() const { return pending_.get(); }
    std::unique_ptr<BencodedDict> TakePendingState() { return std::move(pending_); }
    // The file on disk was found damaged during Read.
    bool IsDamaged() const { return damaged_; }
    // The pending state came from ".old" because the file was damaged or lost.
    bool IsRecoveredFromOld() const { return recovered_from_old_; }
    // Read found a state of a newer version: nothing was loaded, and no save
    // writes anything while this holds.
    bool IsDowngrade() const { return !downgrade_message_.empty(); }
    const std::string& GetDowngradeMessage() const { return downgrade_message_; }

    // What Read would refuse, found without changing anything: the message
    // naming both versions when the state at path (or the ".old" that would
    // stand in for it) was written by a newer version, else empty.
    static std::string FindDowngrade(const std::string& path);

    static CoreStateHeader ReadHeader(const BencodedDict& state);
    // "version" present and newer than 1.0.89 (an unparsable text is too old).
    static bool IsSupportedVersion(const BencodedDict& state);
    // "version" is a readable version text later than this one.
    static bool IsNewerVersion(const BencodedDict& state);

    // The first steps of loading a read state: logs "Loading sync.dat version
    // ..." for a non-empty state and, when the version can be loaded, picks
    // the core's peer identifier for it (OwnPeerIdKeeper::ChooseForState).
    // False when the state must start empty instead ("Unsupported or empty
    // sync.dat file" logged, except at a first start, when there was no file
    // to read).
    bool PrepareLoad(const BencodedDict& state, OwnPeerIdKeeper& peer_id) const;
    // The peer identifier of an empty start: a new one, except after a damaged
    // file, whose identity is kept with the rest of what may still be restored.
    PeerID ChoosePeerIdForEmptyStart(OwnPeerIdKeeper& peer_id) const;

    // Records this run could not load; the next saves write them back as they
    // were read, after the loaded ones.
    void KeepUnloadedFolder(const BencEntity& record);
    void KeepUnloadedTransferJob(const BencEntity& record);
    size_t GetUnloadedFolderCount() const { return unloaded_folders_.size(); }

    // ---- writing ----

    // Appends every key but the statistics into a dictionary the caller opened.
    bool SaveState(SyncSerializer& out, CoreStateProvider& provider) const;
    // Serialises and writes the whole file now; reports to the settings-file
    // error. While an unchanged empty state stands in for a damaged file,
    // nothing is written and true is returned.
    bool SaveNow(CoreStateProvider& provider);
    // The once-a-second save: writes only when "config_save_interval" seconds
    // passed since the last attempt and the state (statistics left out) changed.
    bool SaveIfDue(CoreStateProvider& provider, int64_t now_seconds);
    // The next SaveIfDue does not wait for the interval, and writes even
    // when it is the first (what changed before it must not pass for the
    // state the file was loaded into).
    void RequestSave() {
        last_save_time_ = 0;
        save_requested_ = true;
    }
    // errno of the last write that failed, 0 after one that succeeded.
    int GetLastWriteError() const { return last_write_error_; }

private:
    bool Serialize(SyncSerializer& out, CoreStateProvider& provider) const;
    bool Write(SyncSerializer& out, CoreStateProvider& provider);
    bool KeepsDamagedFile(const ByteVector& digest);
    // Takes a damaged or empty file out of the way of the first save (a
    // damaged one's copy aside made first); false, with errno, when it has to
    // stay.
    bool ClearDamagedFile();
    bool RefusesWrite() const;
    void ReportResult(bool ok) const;
    // Names in the log every copy of the state still kept aside.
    void LogKeptCopies() const;

    // What Read left at the path that the first save must take away first.
    enum class InTheWay { kNothing, kDamaged, kEmpty };

    std::string path_;
    ErrorReporter reporter_;
    Env& env_;
    std::unique_ptr<BencodedDict> pending_;
    bool damaged_ = false;
    bool recovered_from_old_ = false;
    // Neither the file nor an ".old" existed: a first start.
    bool first_start_ = false;
    std::string downgrade_message_;
    InTheWay in_the_way_ = InTheWay::kNothing;
    std::vector<BencEntity> unloaded_folders_;
    std::vector<BencEntity> unloaded_jobs_;
    ByteVector last_digest_;
    // Digest of the state an empty start began with over a damaged file.
    ByteVector empty_start_digest_;
    int64_t last_save_time_ = 0;
    bool save_requested_ = false;
    int last_write_error_ = 0;
};

// How far loading the folders and jobs of the state has come. The core message
// thread moves it; the user interface reads it from other threads.
class CoreStateLoadProgress {
public:
    // records: folders plus jobs in the state; total_entries as stored.
    void Begin(int64_t records, int64_t total_entries, int64_t now_us);
    // A record became a live folder or job holding this many files.
    void RecordLoaded(int64_t entries, int64_t now_us);
    // A record that created nothing or failed: one less to wait for.
    void RecordSkipped() { expected_.fetch_sub(1); }

    int64_t GetExpected() const { return expected_.load(); }
    int64_t GetLoaded() const { return loaded_.load(); }
    int64_t GetTotalEntries() const { return total_entries_.load(); }
    int64_t GetLoadedEntries() const { return loaded_entries_.load(); }
    // Files per second since Begin.
    int64_t GetRate() const { return rate_.load(); }

private:
    std::atomic<int64_t> expected_{0};
    std::atomic<int64_t> loaded_{0};
    std::atomic<int64_t> total_entries_{0};
    std::atomic<int64_t> loaded_entries_{0};
    std::atomic<int64_t> start_us_{0};
    std::atomic<int64_t> rate_{0};
};

// ---- the own peer identifier ----
// Chooses a core's own identifier (set into `own`, which the core's run
// context carries) and keeps its stored copy in `stored`. The program's core
// passes the "peer_id" global setting, which its settings file saves; another
// core has no settings file and passes a copy of its own, kept as long as the
// core lives, so that two cores of one process never share an identifier.
class OwnPeerIdKeeper {
public:
    OwnPeerIdKeeper(SettingBytes& stored, OwnPeerId& own) : stored_(stored), own_(own) {}

    // A new identifier, its copy stored (written with the next settings
    // save), logged as "My new PeerID".
    PeerID GenerateNew();
    // The stored copy when it is exactly 20 bytes ("My PeerID"), else a new
    // one.
    PeerID LoadOrGenerate();
    // A state whose "volume_id" names another system volume was moved to
    // another machine or disk: it gets a new identifier; otherwise the stored
    // one is kept.
    PeerID ChooseForState(const BencodedDict& state);

private:
    void Use(const PeerID& id, const char* message);

    SettingBytes& stored_;
    OwnPeerId& own_;
};

// Unix time at which a state of another version (or none) was loaded; 0 until
// then. The front end's update check reads it.
int64_t GetStateUpgradeTime();
void SetStateUpgradeTime(int64_t unix_seconds);
