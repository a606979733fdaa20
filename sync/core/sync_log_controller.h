// The user-visible event history: what happened to the user's folders (files
// added, changed, removed or renamed here or elsewhere, files that could not
// be synced and why, folder errors, scripts), kept to the newest
// "history_max_events" entries and stored in "history.dat" in the storage
// folder, so that it survives restarts.
//
// The folder and file events arrive as plain descriptions (HistoryFolder and
// the texts of the entry) so that the core's listener slots only translate
// their objects; the wording of every event is decided here.
//
// Saving: whenever events changed, at most once per "config_save_interval"
// seconds from the tick, and at Stop. A failed save is logged as a failure and
// tried again later.
//
// Threads: the recursive mutex guards the events, the peer names and the
// limit. Events are added on the core message thread; the readers
// (ForEachEvent and its twin) may run on any thread, their callbacks under the
// mutex.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sync/core/sync_event.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/byte_vector.h"

class BencodedDict;
struct GeneralSettings;

// What an event needs to know of a folder or transfer job.
struct HistoryFolder {
    uint64_t id = 0;
    std::string name;
    bool service = false;
    // 0 synced folder; other values are transfer jobs.
    int32_t kind = 0;
    // Script-only transfer job (job type 3).
    bool script_only = false;
    std::string script;
};

class SyncLogController : public TransferSettings::CallbackListener {
public:
    // The history's name in a storage folder.
    static constexpr char kHistoryFileName[] = "history.dat";

    struct Options {
        // Where the history lives; empty: "history.dat" in the storage folder.
        std::string path;
        // Unix seconds.
        std::function<int64_t()> clock;
        // Core seconds clock, for the save interval.
        std::function<int64_t()> steady_clock;
        // Whether the core already holds the clock-difference error (none
        // given: it never does).
        std::function<bool()> core_has_time_error;
        // The core's general settings (the save interval, the time
        // difference allowed); null: the process's.
        std::shared_ptr<GeneralSettings> general;
    };

    // File-system error bits of an entry, in the order their events are added.
    enum FsErrorBit : uint32_t {
        kFsLocked = 1,
        kFsNoAccess = 2,
        kFsPermissions = 4,
        kFsAcl = 8,
        kFsModTime = 16,
        kFsBadName = 32,
        kFsNameConflict = 64,
    };

    SyncLogController(std::shared_ptr<TransferSettings> settings, Options options);
    ~SyncLogController() override;
    SyncLogController(const SyncLogController&) = delete;
    SyncLogController& operator=(const SyncLogController&) = delete;

    // Listens for the history size, loads the file, and allows saving.
    void Start();
    // Saves, and stops listening.
    void Stop();
    // Saves when events changed and the save interval has passed.
    void SecondsTick();
    // True when the file was written (or there was nothing to write).
    bool SaveHistory();
    void LoadHistory(const BencodedDict& dict);

    void OnSettingChanged(uint64_t id, const TransferSettings::BaseVal* value,
                          const TransferSettings::BaseVal* old_value) override;

    void SetPeerName(const ByteVector& peer_id, const std::string& name);
    std::string GetPeerName(const ByteVector& peer_id, bool capitalised);

    // ---- the events ----
    void AddScriptStarted(const HistoryFolder& folder);
    void AddScriptFinished(const HistoryFolder& folder, int32_t exit_code);
    void AddFolderError(const HistoryFolder& folder, int32_t code);
    void AddNotEnoughSpace(const HistoryFolder& folder, uint32_t pending_downloads);
    void AddLowDiskSpace(const HistoryFolder& folder);
    void AddPeerError(const HistoryFolder& folder, const ByteVector& peer_id,
                      const std::string& peer_display_name, int32_t code);
    void AddFileDownloaded(const HistoryFolder& folder, const std::string& path,
                           const ByteVector& owner);
    void AddRemoteFileAdded(const HistoryFolder& folder, const std::string& path,
                            const ByteVector& owner, const ByteVector& peer_id);
    void AddLocalFileAdded(const HistoryFolder& folder, const std::string& path);
    void AddLocalFileRemoved(const HistoryFolder& folder, const std::string& path);
    void AddLocalFileChanged(const HistoryFolder& folder, const std::string& path);
    // first: the entry's new form, second: its previous one.
    void AddFileRenamed(const HistoryFolder& folder, const std::string& first_path,
                        const std::string& second_path);
    void AddFileStateChanged(const HistoryFolder& folder, const std::string& name,
                             uint32_t fs_errors);
    void AddFileRenamedOnDisk(const HistoryFolder& folder, const std::string& name,
                              const std::string& name_on_disk);
    void AddFileTooLarge(const HistoryFolder& folder, const std::string& name);
    // entry_type 1 is a file.
    void AddInvalidModificationTime(const HistoryFolder& folder, const std::string& name,
                                    int32_t entry_type);
    void OnSyncedWithPeer(const ByteVector& peer_id, const HistoryFolder& folder);
    void AddRemoteFileUpdatedEvent(const HistoryFolder& folder, const std::string& path,
                                   const ByteVector& owner, const ByteVector& peer_id);
    void AddRemoteFileRemovedEvent(const HistoryFolder& folder, const std::string& path,
                                   const ByteVector& owner, const ByteVector& peer_id);
    // The caller's text, already formatted.
    void AddFolderEvent(const HistoryFolder& folder, const std::string& text);

    // Newest first, until the callback answers false.
    void ForEachEvent(const std::function<bool(const SyncEvent&)>& callback);
    void ForEachEventOldestFirst(const std::function<bool(const SyncEvent&)>& callback);
    size_t GetEventCount();
    uint64_t GetLimit();
    bool IsStarted() const { return started_; }

private:
    void AddEvent(int32_t type, std::string text, const HistoryFolder* folder,
                  std::shared_ptr<SyncEvent::PeerHolder> peer);
    void TrimLocked();
    std::string HistoryPath() const;
    std::shared_ptr<SyncEvent::PeerHolder> PeerFor(const ByteVector& peer_id, std::string name);
    void AddRemoteChange(const char* format, const HistoryFolder& folder, const std::string& path,
                         const ByteVector& owner, const ByteVector& peer_id);

    std::shared_ptr<TransferSettings> settings_;
    Options options_;
    bool started_ = false;
    bool listening_ = false;
    std::recursive_mutex mutex_;
    std::deque<SyncEvent> events_;
    // Peer ids are only looked up, never listed: any strict order serves, and
    // this one avoids the vector comparison that gcc 12's optimiser misreads
    // as an oversized memcmp.
    struct PeerIdLess {
        bool operator()(const ByteVector& a, const ByteVector& b) const {
            if (a.size() != b.size()) return a.size() < b.size();
            return !a.empty() && memcmp(a.data(), b.data(), a.size()) < 0;
        }
    };
    std::map<ByteVector, std::string, PeerIdLess> peer_names_;
    uint64_t limit_ = 0;
    bool dirty_ = false;
    int64_t last_save_ = 0;
};
