/*
 * Keeps a bounded, oldest-first queue of history events, turns sync happenings into localised
 * texts and stores the queue in a file. The Add methods filter by folder, build a text and end in
 * AddEvent, which appends, trims and marks the queue dirty. Start loads the file and enables
 * saving; SecondsTick then writes dirty history at most once per interval, and Stop saves a last
 * time. One recursive mutex guards the queue, the peer names, the limit and the dirty flag. Events
 * may be added before Start: loading places them after the stored ones and renumbers them.
 */
#include "sync/core/sync_log_controller.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "sync/lang/localize.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/env.h"
#include "sync/util/files/file_guard.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/strfmt.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/url_util.h"
#include "sync/util/util_helpers.h"

namespace {

constexpr size_t kShownNameBytes = 20;

// Succeeds only when the parser consumes the whole buffer and yields a dictionary, so trailing
// bytes count as damage. On failure the members read so far are freed, which leaves no half-filled
// result for the caller.
bool ParseHistory(const uint8_t* data, size_t len, void* context) {
    auto* target = static_cast<BencodedDict*>(context);
    const uint8_t* end = data + len;
    if (BencEntity::Parse(data, target, end) == end && target->IsDict()) return true;
    target->FreeMembers();
    return false;
}

// Localises the English format first, then fills it in.
template <typename... Args>
std::string Text(const char* english, Args... args) {
    // The English format is the lookup key, and the translated format is filled with the same
    // arguments. A translation must therefore keep placeholders that match the argument types and
    // order.
    return Strfmt_String<Args...>(LocalizeString(english), args...);
}

// Stored aside under a unique name, so the next save does not rotate the
// only copy away.
void KeepDamagedHistory(const std::string& path) {
    char* aside = MakeUniquePath(path.c_str(), "damaged");
    // A null path from MakeUniquePath takes the failure branch, and free accepts null, so both
    // outcomes share the cleanup. The log line needs the new name, so the buffer is freed last.
    if (aside && Env::Default().Rename(path.c_str(), aside) == 0) {
        LogAlways("Damaged history %s kept as %s", path.c_str(), aside);
    } else {
        LogAlways("Damaged history %s could not be moved aside", path.c_str());
    }
    free(aside);
}

}  // namespace

SyncLogController::SyncLogController(std::shared_ptr<TransferSettings> settings, Options options)
    : settings_(std::move(settings)), options_(std::move(options)) {
    // Missing hooks get defaults here, so the other methods call them without checking. Supplying
    // them through the options lets a caller control both clocks: the wall clock stamps events,
    // the steady one paces saves.
    if (!options_.clock) options_.clock = [] { return static_cast<int64_t>(time(nullptr)); };
    if (!options_.steady_clock) options_.steady_clock = GetCachedSteadySeconds;
    if (!options_.core_has_time_error) options_.core_has_time_error = [] { return false; };
    if (!options_.general) options_.general = ProcessGeneralSettings();
}

// Covers destruction without Stop. Stop clears listening_, so the listener is not removed twice.
// Nothing is saved here; that needs an explicit Stop.
SyncLogController::~SyncLogController() {
    if (listening_ && settings_) settings_->RemoveListener(this);
}

std::string SyncLogController::HistoryPath() const {
    return options_.path.empty() ? MakeStoragePath(kHistoryFileName) : options_.path;
}

// Loads the stored history and then opens the gate for saving. A missing file is the normal first
// run and is passed over silently; any other load failure is logged and the file is moved aside,
// leaving just the events already in memory.
void SyncLogController::Start() {
    // The flag keeps a repeated Start from registering the listener twice.
    if (settings_ && !listening_) {
        settings_->AddListener(this);
        listening_ = true;
    }
    std::string path = HistoryPath();
    if (!path.empty()) {
        BencodedDict loaded;
        int result = LoadGuardedFile(path.c_str(), ParseHistory, &loaded);
        if (result == GUARDED_LOAD_OK) {
            LoadHistory(loaded);
        } else if (result != GUARDED_LOAD_MISSING) {
            LogAlways("Event history %s is damaged (%d); starting with an empty history",
                      path.c_str(), result);
            KeepDamagedHistory(path);
        }
    }
    // Set after loading, because SaveHistory refuses to run before it. A save made earlier would
    // replace the stored history with the few events gathered so far.
    started_ = true;
    // The first periodic save waits a full interval from here, not from the first event.
    last_save_ = options_.steady_clock();
}

void SyncLogController::Stop() {
    SaveHistory();
    if (listening_ && settings_) settings_->RemoveListener(this);
    listening_ = false;
}

void SyncLogController::SecondsTick() {
    if (!started_) return;
    int64_t now = options_.steady_clock();
    // The lower bound of 1 keeps a zero or negative setting from making the interval meaningless.
    // The setting is read on every tick, so a change applies at once.
    int64_t interval = std::max<int32_t>(options_.general->config_save_interval.load(), 1);
    {
        // The lock is released before SaveHistory, which takes it again itself. A clean queue
        // returns without touching last_save_, so after a long quiet spell the next event is saved
        // on the next tick.
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        if (!dirty_) return;
    }
    if (now - last_save_ < interval) return;
    // Moved forward before the attempt, so a failed save is retried after another interval rather
    // than every second.
    last_save_ = now;
    SaveHistory();
}

// Writes a dictionary whose "events" list holds the queue, oldest first, the order LoadHistory
// reads back. The mutex is held through the file write, so no event can slip in between the
// snapshot and the clearing of dirty_; adding an event waits meanwhile.
bool SyncLogController::SaveHistory() {
    if (!started_) return false;
    std::string path = HistoryPath();
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    SyncSerializer out;
    out.AppendToken(SyncSerializer::DictBegin);
    out.AppendString("events");
    out.AppendToken(SyncSerializer::ListBegin);
    for (const SyncEvent& event : events_) {
        BencodedDict dict;
        // The stored form needs raw peer ids, hence false.
        event.ToDict(dict, false);
        out.AppendEntity(dict);
    }
    out.AppendToken(SyncSerializer::ListEnd);
    out.AppendToken(SyncSerializer::DictEnd);
    if (path.empty() || !out.SaveToFile(path.c_str())) {
        // With an empty path no file call was made and errno would be stale, so ENOENT stands in.
        // Otherwise errno is copied before logging can change it.
        int error = path.empty() ? ENOENT : errno;
        LogAlways("Failed to save history (%u events) to %s: %s",
                  static_cast<uint32_t>(events_.size()), path.c_str(), strerror(error));
        // Returning here leaves dirty_ set, which is what makes a later tick try again.
        return false;
    }
    dirty_ = false;
    DebugLog(LOG_FS, "saved history: %u events", static_cast<uint32_t>(events_.size()));
    return true;
}

void SyncLogController::LoadHistory(const BencodedDict& dict) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // The counter restarts at 1 and each stored event moves it past its own number. If two events
    // were added before Start and the file holds 1 to 40, the stored ones keep their numbers and
    // the early two become 41 and 42.
    SyncEvent::ResetNextId();
    std::deque<SyncEvent> early;
    early.swap(events_);
    if (const BencodedList* list = dict.GetList("events")) {
        for (size_t i = 0; i < list->GetCount(); ++i) {
            const BencodedDict* entry = list->GetDictAt(i);
            // List items that are not dictionaries are skipped, so one bad entry does not lose the
            // rest.
            if (entry) events_.emplace_back(*entry);
        }
    }
    // This must follow the loop over the stored events: only then is the counter beyond their
    // numbers, and the early events, being newer, belong at the back of the queue.
    for (SyncEvent& event : early) {
        event.id = SyncEvent::TakeNextId();
        events_.push_back(std::move(event));
    }
    TrimLocked();
    DebugLog(LOG_FS, "loaded history: %u events", static_cast<uint32_t>(events_.size()));
}

void SyncLogController::OnSettingChanged(uint64_t id, const TransferSettings::BaseVal* value,
                                         const TransferSettings::BaseVal*) {
    // The kind test must pass before the cast below, which is unchecked.
    if (id != TS_history_max_events || !value ||
        value->kind() != TransferSettings::ValueKind::kInt) {
        return;
    }
    int limit = static_cast<const TransferSettings::TypedVal<int>*>(value)->Get();
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // Zero and negative limits both become 0, which means an empty history and not an unlimited
    // one. The queue is not cut here; a lower limit takes effect at the next AddEvent or load.
    limit_ = limit > 0 ? static_cast<uint64_t>(limit) : 0;
}

void SyncLogController::SetPeerName(const ByteVector& peer_id, const std::string& name) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // A later name replaces the earlier one. Events already recorded keep the name they were built
    // with, since their text is finished. The map is not part of the saved history.
    peer_names_[peer_id] = name;
}

// Unknown peers get a localised generic name. Ask for the capitalised form when the name opens a
// sentence; the flag has no effect on a known name.
std::string SyncLogController::GetPeerName(const ByteVector& peer_id, bool capitalised) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    auto it = peer_names_.find(peer_id);
    if (it != peer_names_.end()) return it->second;
    return LocalizeString(capitalised ? "Remote peer" : "remote peer");
}

// The caller must hold mutex_. The front is the oldest event, so the newest survive; with a limit
// of 0 even the event just added is removed.
void SyncLogController::TrimLocked() {
    while (events_.size() > limit_) events_.pop_front();
}

// The common end of the Add methods. The folder pointer may be null and needs to stay valid only
// during the call, because its id and name are copied into a new holder.
void SyncLogController::AddEvent(int32_t type, std::string text, const HistoryFolder* folder,
                                 std::shared_ptr<SyncEvent::PeerHolder> peer) {
    std::shared_ptr<SyncEvent::FolderHolder> holder;
    if (folder)
        holder = std::make_shared<SyncEvent::FolderHolder>(
            SyncEvent::FolderHolder{folder->id, folder->name});
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // The event takes its number and time while the lock is held, so concurrent callers get
    // numbers in queue order.
    events_.emplace_back(std::move(text), type, options_.clock(), std::move(holder),
                         std::move(peer));
    TrimLocked();
    dirty_ = true;
}

std::shared_ptr<SyncEvent::PeerHolder> SyncLogController::PeerFor(const ByteVector& peer_id,
                                                                  std::string name) {
    auto peer = std::make_shared<SyncEvent::PeerHolder>();
    peer->id = peer_id;
    peer->name = std::move(name);
    return peer;
}

// A folder with script_only set leaves the script out of the text; otherwise the script is named
// so that the entry can be told from others.
void SyncLogController::AddScriptStarted(const HistoryFolder& folder) {
    if (folder.script_only) {
        AddEvent(SyncEvent::kInfo, Text("Start script"), &folder, nullptr);
    } else {
        AddEvent(SyncEvent::kInfo, Text("Start script (script: %s)", folder.script.c_str()),
                 &folder, nullptr);
    }
}

void SyncLogController::AddScriptFinished(const HistoryFolder& folder, int32_t exit_code) {
    if (folder.script_only) {
        AddEvent(SyncEvent::kInfo, Text("Finish script (code: %d)", exit_code), &folder, nullptr);
    } else {
        AddEvent(SyncEvent::kInfo,
                 Text("Finish script (code: %d, script: %s)", exit_code, folder.script.c_str()),
                 &folder, nullptr);
    }
}

// Records an error event for a folder. Three codes have a full sentence of their own; the rest
// join two separately localised parts, the folder sentence and the general error text, as in
// "Can't sync 'Photos'. " followed by the reason. Service folders are left out.
void SyncLogController::AddFolderError(const HistoryFolder& folder, int32_t code) {
    if (folder.service) return;
    const char* name = folder.name.c_str();
    std::string text;
    switch (code) {
        case SE_FS_NO_FOLDER:
            text = Text("Can't find '%s': no such folder in specified location", name);
            break;
        case SE_FS_NOT_MOUNTED_FOLDER:
            text = Text("Can't identify '%s': service files are not correct or missing", name);
            break;
        case SE_FS_NO_PERMISSIONS:
            text = Text("No access to '%s': not enough permissions", name);
            break;
        default: {
            std::string what = Text("Can't sync '%s'", name);
            std::string why = SyncErrorToText(static_cast<SYNC_ERROR>(code));
            text = Strfmt_String("%s. %s", what.c_str(), why.c_str());
            break;
        }
    }
    if (text.empty()) return;
    AddEvent(SyncEvent::kError, std::move(text), &folder, nullptr);
}

void SyncLogController::AddNotEnoughSpace(const HistoryFolder& folder, uint32_t pending_downloads) {
    if (folder.service) return;
    // One file has its own format so that the singular can be translated properly; 0 takes the
    // plural form, like 2 or more.
    if (pending_downloads == 1) {
        AddEvent(SyncEvent::kWarning,
                 Text("Not enough space to sync 1 file to '%s'", folder.name.c_str()), &folder,
                 nullptr);
    } else {
        AddEvent(SyncEvent::kWarning,
                 Text("Not enough space to sync %u files to '%s'", pending_downloads,
                      folder.name.c_str()),
                 &folder, nullptr);
    }
}

void SyncLogController::AddLowDiskSpace(const HistoryFolder& folder) {
    if (folder.service) return;
    AddEvent(SyncEvent::kWarning,
             Text("You are running low on disk space, so some files in '%s' might not sync.",
                  folder.name.c_str()),
             &folder, nullptr);
}

void SyncLogController::AddPeerError(const HistoryFolder& folder, const ByteVector& peer_id,
                                     const std::string& peer_display_name, int32_t code) {
    // Other codes leave no entry. The difference is also not blamed on the peer while the core
    // reports a time error of its own.
    if (code != SE_MC_EXCESSIVE_TIME_DIFF || options_.core_has_time_error()) return;
    // The setting is in seconds and the division drops the remainder: 600 gives 10 minutes, 90
    // gives 1.
    int minutes = options_.general->sync_max_time_diff.load() / 60;
    AddEvent(SyncEvent::kError,
             Text("'%s' is not synced with '%s': time difference is more than %d minutes.",
                  folder.name.c_str(), peer_display_name.c_str(), minutes),
             &folder, PeerFor(peer_id, peer_display_name));
}

void SyncLogController::AddFileDownloaded(const HistoryFolder& folder, const std::string& path,
                                          const ByteVector& owner) {
    if (folder.service) return;
    // The name stands at the end of the sentence, hence the lower-case fallback.
    std::string peer = GetPeerName(owner, false);
    AddEvent(SyncEvent::kFileChange,
             Text("Finished syncing file %s added by %s", path.c_str(), peer.c_str()), &folder,
             nullptr);
}

// Shared by the three remote change methods. The format is an English lookup key with two string
// placeholders, first the owner, then the path. The owner appears in the text, while peer_id
// becomes the peer attached to the event, so the two may differ. Folders of a nonzero kind record
// nothing.
void SyncLogController::AddRemoteChange(const char* format, const HistoryFolder& folder,
                                        const std::string& path, const ByteVector& owner,
                                        const ByteVector& peer_id) {
    if (folder.kind != 0) return;
    std::string who = GetPeerName(owner, true);
    AddEvent(SyncEvent::kFileChange, Text(format, who.c_str(), path.c_str()), &folder,
             PeerFor(peer_id, GetPeerName(peer_id, true)));
}

void SyncLogController::AddRemoteFileAdded(const HistoryFolder& folder, const std::string& path,
                                           const ByteVector& owner, const ByteVector& peer_id) {
    // This check adds to the kind check in AddRemoteChange, so an added file must pass both.
    if (folder.service) return;
    AddRemoteChange("%s added file %s", folder, path, owner, peer_id);
}

void SyncLogController::AddRemoteFileUpdatedEvent(const HistoryFolder& folder,
                                                  const std::string& path, const ByteVector& owner,
                                                  const ByteVector& peer_id) {
    AddRemoteChange("%s updated file %s", folder, path, owner, peer_id);
}

void SyncLogController::AddRemoteFileRemovedEvent(const HistoryFolder& folder,
                                                  const std::string& path, const ByteVector& owner,
                                                  const ByteVector& peer_id) {
    AddRemoteChange("%s removed file %s", folder, path, owner, peer_id);
}

void SyncLogController::AddLocalFileAdded(const HistoryFolder& folder, const std::string& path) {
    if (folder.service) return;
    AddEvent(SyncEvent::kFileChange, Text("Added file %s", path.c_str()), &folder, nullptr);
}

void SyncLogController::AddLocalFileRemoved(const HistoryFolder& folder, const std::string& path) {
    // A local removal is recorded only for folders of kind 0 that are not service folders; local
    // additions and changes test the service flag alone.
    if (folder.kind != 0 || folder.service) return;
    AddEvent(SyncEvent::kFileChange, Text("Removed file %s", path.c_str()), &folder, nullptr);
}

void SyncLogController::AddLocalFileChanged(const HistoryFolder& folder, const std::string& path) {
    if (folder.service) return;
    AddEvent(SyncEvent::kFileChange, Text("Updated file %s", path.c_str()), &folder, nullptr);
}

void SyncLogController::AddFileRenamed(const HistoryFolder& folder, const std::string& first_path,
                                       const std::string& second_path) {
    if (folder.kind != 0) return;
    // The second path fills the first placeholder: with first_path "b" and second_path "a" the
    // text reads "Renamed file a to b". No folder is attached to this event, although the folder's
    // kind decides whether it is recorded.
    AddEvent(SyncEvent::kFileChange,
             Text("Renamed file %s to %s", second_path.c_str(), first_path.c_str()), nullptr,
             nullptr);
}

// Turns a set of error bits into warnings, one event per recognised bit, so a file that is both
// locked and badly named yields two entries. The permissions warning comes first, then the others
// in table order.
void SyncLogController::AddFileStateChanged(const HistoryFolder& folder, const std::string& name,
                                            uint32_t fs_errors) {
    // Only the low eight bits count: a value of 0x100 is treated as no error.
    if (folder.service || (fs_errors & 0xFF) == 0) return;
    const char* file = name.c_str();
    const char* where = folder.name.c_str();
    // Handled outside the table because its reason is a separately localised string passed as a
    // third argument, whereas the table's formats take just the file and the folder.
    if (fs_errors & kFsPermissions) {
        AddEvent(SyncEvent::kWarning,
                 Text("%s in '%s' is not synced: %s", file, where,
                      LocalizeString("FS permissions can't be applied.")),
                 &folder, nullptr);
    }
    struct Reason {
        uint32_t bit;
        const char* format;
    };
    // To add a reason, append a row whose format takes two strings, file then folder, and keep its
    // bit within the low eight, or the check at the top returns before it is seen.
    static const Reason kReasons[] = {
        {kFsLocked, "%s in '%s' is not synced: file is locked by another application"},
        {kFsNoAccess,
         "%s in '%s' is not synced: there is not enough permission to access the file"},
        {kFsAcl, "%s in '%s' is not synced: Cannot read ACL."},
        {kFsModTime, "%s in '%s' is not synced: Cannot set modification time."},
        {kFsBadName, "%s in '%s' is not synced: Filename contains unsupported characters."},
        {kFsNameConflict, "%s in '%s' is not synced: File has unresolved name conflict."},
    };
    for (const Reason& reason : kReasons) {
        if (fs_errors & reason.bit) {
            AddEvent(SyncEvent::kWarning, Text(reason.format, file, where), &folder, nullptr);
        }
    }
}

// Picks the explanation from the two name lengths in bytes, without comparing characters. A
// shorter name on disk is reported as truncated, an equal length as replaced characters ("a:b"
// stored as "a_b"), and a longer one as a resolved conflict ("a" stored as "a (1)").
void SyncLogController::AddFileRenamedOnDisk(const HistoryFolder& folder, const std::string& name,
                                             const std::string& name_on_disk) {
    if (folder.service) return;
    std::string text;
    if (name_on_disk.size() < name.size()) {
        // Names over 20 bytes are cut for display: a 30-byte name shows its first 20 bytes and
        // "...", while one of exactly 20 is shown whole.
        std::string shown =
            name.size() > kShownNameBytes ? name.substr(0, kShownNameBytes) + "..." : name;
        text = Text("Name of %s in '%s' is truncated: length is more than supported", shown.c_str(),
                    folder.name.c_str());
    } else if (name_on_disk.size() == name.size()) {
        text = Text("%s in '%s' was renamed: illegal characters replaced on this device only",
                    name.c_str(), folder.name.c_str());
    } else {
        text = Text("%s was renamed to %s : name conflict resolved in '%s'", name.c_str(),
                    name_on_disk.c_str(), folder.name.c_str());
    }
    AddEvent(SyncEvent::kWarning, std::move(text), &folder, nullptr);
}

void SyncLogController::AddFileTooLarge(const HistoryFolder& folder, const std::string& name) {
    if (folder.service) return;
    AddEvent(SyncEvent::kWarning,
             Text("%s in '%s' is not written to disk: size limit exceeded", name.c_str(),
                  folder.name.c_str()),
             &folder, nullptr);
}

void SyncLogController::AddInvalidModificationTime(const HistoryFolder& folder,
                                                   const std::string& name, int32_t entry_type) {
    // Entries of a type other than 1 are ignored.
    if (folder.service || entry_type != 1) return;
    AddEvent(SyncEvent::kError,
             Text("%s in '%s' has invalid modification time", name.c_str(), folder.name.c_str()),
             &folder, nullptr);
}

void SyncLogController::OnSyncedWithPeer(const ByteVector& peer_id, const HistoryFolder& folder) {
    if (folder.service) return;
    std::string peer = GetPeerName(peer_id, true);
    AddEvent(SyncEvent::kInfo, Text("Finished syncing with %s", peer.c_str()), &folder, nullptr);
}

// The text is stored as given, with no translation or formatting, so the caller must pass a
// finished sentence. No folder is filtered out here.
void SyncLogController::AddFolderEvent(const HistoryFolder& folder, const std::string& text) {
    AddEvent(SyncEvent::kInfo, text, &folder, nullptr);
}

// Visits newest first until the callback returns false. The callback runs with the mutex held, so
// it should be brief. The mutex is recursive, so the callback may ask for the count or the limit,
// but it must not add events: changing the queue would invalidate the iterator.
void SyncLogController::ForEachEvent(const std::function<bool(const SyncEvent&)>& callback) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        if (!callback(*it)) return;
    }
}

// The same rules as ForEachEvent, in queue order. The reference handed to the callback must not be
// kept, since a later trim can destroy the event.
void SyncLogController::ForEachEventOldestFirst(
    const std::function<bool(const SyncEvent&)>& callback) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    for (const SyncEvent& event : events_) {
        if (!callback(event)) return;
    }
}

// A snapshot: another thread may add or trim events as soon as the lock is released.
size_t SyncLogController::GetEventCount() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return events_.size();
}

uint64_t SyncLogController::GetLimit() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return limit_;
}
