/*
 * Turns notices about the application, the network, folders, peers and files into history records
 * and hands them to the registered handlers. A notice picks the record's type, level, code and
 * text and fills a dictionary with details; file records pass through ReportFileEvent, which adds
 * the file's own fields, then through ReportTransferEvent, which adds the folder's name and id,
 * and end in ReportEvent, as application records do directly. ReportEvent stamps the record and
 * calls the handlers with the mutex held, which also guards the handler list and the per-second
 * counter. A dictionary serves one record, because building the record empties it.
 */
#include "sync/management/history_reporter.h"

#include <algorithm>

#include "sync/core/base_error.h"
#include "sync/folder_status/file_entry_error.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/folder_status/transfer_warning.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/peer_id.h"
#include "sync/logging/pnlog.h"
#include "sync/net/data_pipe.h"
#include "sync/net/network_interfaces.h"
#include "sync/settings/folder_config.h"
#include "sync/settings/sync_error.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/folder_size_stats.h"
#include "sync/transfer/sync_folder.h"
#include "sync/transfer/sync_peer.h"
#include "sync/transfer/transfer_job_facts.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

namespace {

// The file problems a state change tells of: the bit, then the record when
// it comes and when it goes.
struct FileProblem {
    // One bit of the entry's file system errors; OnFileStateChanged tests it in the old and the
    // new state alike.
    int32_t bit;
    int32_t problem_type;
    const char* problem_text;
    const char* problem_state;
    int32_t fixed_type;
    const char* fixed_text;
    const char* fixed_state;
};

// Each text needs exactly one "%s", since FillPath replaces just the first. The order of the rows
// is the order of the records when several bits change at once.
constexpr FileProblem kFileProblems[] = {
    {1, 44, "File \"%s\" is locked", "Locked", 45, "File \"%s\" is unlocked", "Unlocked"},
    {2, 46, "There is not enough permission to access the file \"%s\"", "No permission", 47,
     "Got permission to access the file \"%s\"", "Permission granted"},
    {4, 48,
     "Vudi cannot set ACL to file \"%s\": not enough privileges or a new permission is incorrect",
     "No privileges (ACL)", 49, "Applied permissions to file \"%s\"", "Fixed no privileges (ACL)"},
    {8, 50, "Can't read ACL of file \"%s\"", "No access (ACL)", 51, "ACL is read from file \"%s\"",
     "Fixed no access (ACL)"},
    {16, 52, "Can't set modification time for file \"%s\"", "Modification time issue", 53,
     "Modification time is set for file \"%s\"", "Fixed modification time issue"},
    {32, 54, "Can't download file \"%s\": filename contains unsupported characters", "Bad name", 55,
     "Incorrect filename is fixed for file \"%s\"", "Fixed bad name"},
};

// A folder's name in the history: the last part of its path.
std::string TransferName(BaseTransfer* transfer) {
    // "/data/photos/" loses its last slash and gives "photos"; a path without a slash is returned
    // whole. The transfer must not be null, which ReportTransferEvent checks before it calls this.
    std::string path = transfer->GetPath();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The format's single %s filled with `text`, without reading the text as a
// format.
std::string FillPath(const char* format, const std::string& text) {
    // Plain replacement keeps a "%" in a file name harmless to the text: a file called "50%s.txt"
    // appears as it is, because the inserted part is not searched again.
    std::string out(format);
    const size_t at = out.find("%s");
    if (at != std::string::npos) out.replace(at, 2, text);
    return out;
}

}  // namespace

// Takes the caller's dictionary by reference and moves its content into the record, so a caller
// must finish filling it first and use a new one for the next record.
HistoryEvent::HistoryEvent(int32_t event_type, int64_t event_seconds, int32_t event_level,
                           int32_t event_code, std::string event_message, std::string event_source,
                           BencodedDict& event_data, std::string event_meta)
    : type(event_type),
      seconds(event_seconds),
      level(event_level),
      code(event_code),
      message(std::move(event_message)),
      source(std::move(event_source)),
      meta(std::move(event_meta)),
      data(std::move(event_data)) {
    // Type 0 is reserved as no type; a record needs a real one.
    SOFT_ASSERT(type != 0);
    // A moved-from object has no promised content, so the caller's dictionary is set to an empty
    // one explicitly.
    event_data = BencodedDict();
}

// A clock passed in replaces the cached wall clock, and then decides the seconds of every record
// that goes through ReportEvent; an empty function selects the cached clock.
HistoryReporter::HistoryReporter(std::function<int64_t()> wall_seconds)
    : wall_seconds_(wall_seconds ? std::move(wall_seconds) : std::function<int64_t()>([] {
          return GetCachedWallSeconds();
      })) {}

bool HistoryReporter::AddHandler(HistoryEventHandler* handler) {
    // Handlers can join only while registration is open; afterwards the call returns false and the
    // list stays as it is.
    if (!registration_open_ || handler == nullptr) return false;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // A handler listed twice would get each record twice, so a second registration is refused.
    if (std::find(handlers_.begin(), handlers_.end(), handler) != handlers_.end()) return false;
    handlers_.push_back(handler);
    return true;
}

// The list holds plain pointers and owns nothing, so a handler has to be taken out before it is
// destroyed. False means it was not in the list.
bool HistoryReporter::RemoveHandler(HistoryEventHandler* handler) {
    // Delivery holds the same mutex, so a call from another thread waits until the record in
    // progress has reached its handlers.
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    auto found = std::find(handlers_.begin(), handlers_.end(), handler);
    if (found == handlers_.end()) return false;
    handlers_.erase(found);
    return true;
}

// Stamps the record and gives it to the handlers, on the caller's thread and in order of
// registration. The record is changed here before delivery; the handlers receive it as const and
// may share it.
void HistoryReporter::ReportEvent(const std::shared_ptr<HistoryEvent>& event,
                                  uint64_t transfer_id) {
    if (!event) return;
    const int64_t now = wall_seconds_();
    // The record may have been built in an earlier second. Its microseconds belong to that second,
    // so they are cleared when the second is replaced.
    if (event->seconds != now) {
        event->seconds = now;
        event->microseconds = 0;
    }
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // Numbers the records within one second: three records in second 100 get ticks 0, 1 and 2, and
    // the first in second 101 gets 0 again. The tick keeps their order where the seconds are
    // equal.
    int32_t tick = 0;
    if (now == stamp_second_)
        tick = stamp_count_;
    else
        stamp_second_ = now;
    stamp_count_ = tick + 1;
    event->tick = tick;
    const std::shared_ptr<const HistoryEvent> record = event;
    // A handler may report from inside its call; the list it runs over is
    // the one of this record.
    const std::vector<HistoryEventHandler*> handlers = handlers_;
    // The mutex is recursive, so a handler may report from here. That inner record reaches all
    // handlers before the outer one reaches the next handler, but within the same second it has
    // the higher tick.
    for (HistoryEventHandler* handler : handlers) handler->HandleEvent(record, transfer_id);
}

// Records of the application itself carry the source "App" and transfer id 0, which stands for no
// folder.
void HistoryReporter::ReportApplicationEvent(int32_t type, int32_t level, int32_t code,
                                             const std::string& message, BencodedDict& data) {
    ReportEvent(
        std::make_shared<HistoryEvent>(type, wall_seconds_(), level, code, message, "App", data),
        0);
}

// A null transfer is dropped here without a record, and notices that do not touch the transfer
// themselves rely on that. Those that read from it first must check it on their own.
void HistoryReporter::ReportTransferEvent(const std::string& message, int32_t type, int32_t level,
                                          int32_t code, BaseTransfer* transfer,
                                          BencodedDict& data) {
    if (transfer == nullptr) return;
    ReportEvent(std::make_shared<HistoryEvent>(type, wall_seconds_(), level, code, message,
                                               TransferName(transfer), data),
                transfer->GetTransferId());
}

// Adds the file's path, name, size, state and, when known, hash to what the caller already put in
// `data`, such as "by_peer", and passes it on as a folder record. Without an entry, a transfer or
// its files controller nothing is reported.
void HistoryReporter::ReportFileEvent(const std::string& message, const std::string& state,
                                      int32_t type, int32_t level, int32_t code,
                                      const SyncFileEntry* entry, BaseTransfer* transfer,
                                      BencodedDict& data) {
    if (transfer == nullptr || entry == nullptr || !transfer->GetFilesController()) return;
    data.SetText("path", entry->GetPath());
    data.SetText("name", entry->GetName());
    data.SetInt64("size", entry->GetSize());
    data.SetText("state", state);
    // An entry without a hash gets no "hash" key at all, rather than an empty text.
    if (!entry->GetFileHash().IsEmpty()) {
        const ByteVector hash = entry->GetFileHash().ToByteVector();
        data.SetText("hash", Strfmt_String("%O", &hash));
    }
    // An empty message is built from the state, so "Added" and a.txt give: Added file "a.txt".
    // This is why `state` starts with a capital and reads as a verb.
    const std::string text =
        message.empty() ? state + " file \"" + entry->GetName() + "\"" : message;
    ReportTransferEvent(text, type, level, code, transfer, data);
}

// Type 1, the startup record; "time" is the seconds the program had been running when its
// configuration was loaded.
void HistoryReporter::OnConfigLoaded() {
    BencodedDict data;
    data.SetInt64("time", GetSecondsSinceStart());
    ReportApplicationEvent(1, HistoryEvent::kInfo, HistoryEvent::kGeneral, "Startup", data);
}

// Type 2, the counterpart of startup. Delivery is a direct call, so the handlers have seen the
// record when this returns; they must still be registered at that point.
void HistoryReporter::OnShuttingDown() {
    BencodedDict data;
    data.SetInt64("uptime", GetSecondsSinceStart());
    ReportApplicationEvent(2, HistoryEvent::kInfo, HistoryEvent::kGeneral, "Shutdown", data);
}

void HistoryReporter::OnDeviceNameChanged(const std::string& name) {
    BencodedDict data;
    data.SetText("name", name);
    ReportApplicationEvent(5, HistoryEvent::kInfo, HistoryEvent::kGeneral, "Device name changed",
                           data);
}

void HistoryReporter::OnTransferAdded(BaseTransfer* transfer) {
    // The transfer is read below, before ReportTransferEvent would check it.
    if (transfer == nullptr) return;
    BencodedDict data;
    // The folder's own path: the controller's root is the drive monitor's to
    // read.
    if (transfer->GetFilesController()) {
        const std::string path = transfer->GetPath();
        if (!path.empty()) data.SetText("path", path);
    }
    // Access is told only for a transfer that has a folder key; otherwise the key "access" is left
    // out instead of claiming read-only.
    if (transfer->GetFolderKey() != nullptr)
        data.SetText("access", transfer->CanWrite() ? "RW" : "RO");
    ReportTransferEvent("Added", 12, HistoryEvent::kInfo, HistoryEvent::kGeneral, transfer, data);
}

// The flag is not used: the record is the same for either value. The transfer must still be alive,
// as its path and id are read for the record.
void HistoryReporter::OnTransferRemoved(BaseTransfer* transfer, bool) {
    BencodedDict data;
    ReportTransferEvent("Removed", 15, HistoryEvent::kInfo, HistoryEvent::kGeneral, transfer, data);
}

void HistoryReporter::OnTransferPaused(BaseTransfer* transfer) {
    BencodedDict data;
    // Says that this one folder was paused, not the whole application; the resumed record below
    // does the same.
    data.SetBool("global", false);
    ReportTransferEvent("Paused", 13, HistoryEvent::kInfo, HistoryEvent::kGeneral, transfer, data);
}

void HistoryReporter::OnTransferResumed(BaseTransfer* transfer) {
    BencodedDict data;
    data.SetBool("global", false);
    ReportTransferEvent("Resumed", 14, HistoryEvent::kInfo, HistoryEvent::kGeneral, transfer, data);
}

// The empty message lets ReportFileEvent compose the text from the state. The other plain file
// records below work the same way and differ in state and type.
void HistoryReporter::OnFileDownloaded(const SyncFileEntry* entry, BaseTransfer* transfer, bool) {
    BencodedDict data;
    ReportFileEvent(std::string(), "Downloaded", 38, HistoryEvent::kFileEvent,
                    HistoryEvent::kGeneral, entry, transfer, data);
}

void HistoryReporter::OnRemoteFileAdded(const SyncFileEntry* entry, BaseTransfer* transfer,
                                        const PeerID& owner) {
    BencodedDict data;
    // The peer is set before the call because ReportFileEvent adds its keys to the same
    // dictionary. Local changes have a type of their own (32 against 33 for added files) and no
    // "by_peer".
    data.SetText("by_peer", owner.ToBase32());
    ReportFileEvent(std::string(), "Added", 33, HistoryEvent::kFileEvent, HistoryEvent::kGeneral,
                    entry, transfer, data);
}

void HistoryReporter::OnLocalFileAdded(const SyncFileEntry* entry, BaseTransfer* transfer) {
    BencodedDict data;
    ReportFileEvent(std::string(), "Added", 32, HistoryEvent::kFileEvent, HistoryEvent::kGeneral,
                    entry, transfer, data);
}

void HistoryReporter::OnRemoteFileRemoved(const SyncFileEntry* entry, BaseTransfer* transfer,
                                          const PeerID& owner) {
    BencodedDict data;
    data.SetText("by_peer", owner.ToBase32());
    ReportFileEvent(std::string(), "Deleted", 35, HistoryEvent::kFileEvent, HistoryEvent::kGeneral,
                    entry, transfer, data);
}

void HistoryReporter::OnLocalFileRemoved(const SyncFileEntry* entry, BaseTransfer* transfer) {
    BencodedDict data;
    ReportFileEvent(std::string(), "Deleted", 34, HistoryEvent::kFileEvent, HistoryEvent::kGeneral,
                    entry, transfer, data);
}

void HistoryReporter::OnLocalFileChanged(const SyncFileEntry* entry, BaseTransfer* transfer) {
    BencodedDict data;
    ReportFileEvent(std::string(), "Updated", 36, HistoryEvent::kFileEvent, HistoryEvent::kGeneral,
                    entry, transfer, data);
}

// Compares the error bits before the change, in `previous`, with those the entry has now, so it
// must be called after the entry was updated. With previous 3 and bits 2 and 16 now, bit 1 gives
// record 45 (unlocked), bit 16 gives 52, and bit 2, unchanged, gives none.
void HistoryReporter::OnFileStateChanged(BaseTransfer* transfer, const SyncFileEntry* entry,
                                         int32_t previous) {
    if (entry == nullptr) return;
    const std::string path = entry->GetRelativeDiskPath();
    for (const FileProblem& problem : kFileProblems) {
        const bool now = entry->HasFSError(static_cast<uint32_t>(problem.bit));
        const bool before = (previous & problem.bit) != 0;
        if (now == before) continue;
        // A new dictionary for each problem, since the record made from it takes its content.
        BencodedDict data;
        // A new problem is an error with code 0, which the history filter does not look up in its
        // error levels. Its end is only a trace record.
        if (now)
            ReportFileEvent(FillPath(problem.problem_text, path), problem.problem_state,
                            problem.problem_type, HistoryEvent::kError, 0, entry, transfer, data);
        else
            ReportFileEvent(FillPath(problem.fixed_text, path), problem.fixed_state,
                            problem.fixed_type, HistoryEvent::kTrace, HistoryEvent::kGeneral, entry,
                            transfer, data);
    }
}

// ---------------------------------------------------------------------------
// The core's errors, the network, folder errors and activity

void HistoryReporter::OnCoreErrorAdded(const std::shared_ptr<BaseCoreError>& record) {
    if (!record) return;
    // Only errors belong here; another kind of record trips the assertion and is not reported.
    if (record->GetType() != BaseError::kError) {
        SOFT_ASSERT(record->GetType() == BaseError::kError);
        return;
    }
    const SYNC_ERROR code = record->GetCode();
    // Type 6 is the general application error; the codes below have record types of their own, so
    // they can be filtered by type.
    int32_t type = 6;
    switch (code) {
        case SE_NO_NETWORK:
            type = 56;
            break;
        case SE_NOT_ENOUGH_MEMORY:
            type = 59;
            break;
        case SE_BIND_PORT_BUSY:
            type = 11;
            break;
        case SE_NO_MANAGEMENT_SERVER_CONNECTION:
            type = 57;
            break;
        case SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT:
            type = 58;
            break;
        default:
            break;
    }
    std::string message;
    // For a busy port the record's text is used as it is. For other codes the code's general text
    // comes first and the record's own text, if there is one, follows in parentheses.
    if (code == SE_BIND_PORT_BUSY) {
        message = record->GetText();
    } else {
        message = SyncErrorToText(code);
        const std::string own = record->GetOwnText();
        if (!own.empty()) message += " (" + own + ")";
    }
    BencodedDict data;
    // The error code itself is the record's code, so the filter's error levels can turn it into a
    // warning or drop it.
    ReportApplicationEvent(type, HistoryEvent::kError, code, message, data);
}

// Lists the interfaces as they are at the time of the call, each with its addresses; it does not
// compare them with an earlier state, so each call makes one record.
void HistoryReporter::OnNetworkChanged() {
    BencodedDict data;
    // This pointer and those below lead into `data`. They are used only until the report, which
    // moves the content away.
    BencodedList* interfaces = data.AddList("interfaces")->AsList();
    for (const auto& [name, entry] : GetNetworkInterfaces(0)) {
        BencodedDict* item = interfaces->AppendDict();
        item->SetText("name", entry.name);
        item->SetInt64("id", entry.index);
        item->SetText("mac", entry.mac);
        item->SetText("type", entry.type == NetworkInterface::kWireless ? "wireless" : "wired");
        BencodedList* addresses = item->AddList("addrs")->AsList();
        for (const SockAddr& address : entry.addresses) {
            const std::string text = Strfmt_String("%a", &address);
            addresses->AppendString(text.data(), text.size());
        }
    }
    ReportApplicationEvent(4, HistoryEvent::kTrace, HistoryEvent::kNetwork,
                           "Apply network settings", data);
}

namespace {

// The folder's trackers warning, when the record is one.
const TransferWarningTrackerError* TrackersWarningOf(
    const std::shared_ptr<BaseTransferError>& record) {
    // Null for any other kind of record. The result owns nothing, so callers use it only while
    // they hold `record`, and they check `record` for null beforehand.
    const std::shared_ptr<TransferWarning> warning = record->AsWarning();
    if (!warning || warning->GetWarningType() != kWarningTrackerError) return nullptr;
    return dynamic_cast<const TransferWarningTrackerError*>(warning.get());
}

}  // namespace

// A trackers warning becomes the detailed tracker record (type 10), an error becomes type 17 with
// its description and code, and other warnings leave no record here.
void HistoryReporter::OnFolderErrorAdded(BaseTransfer* transfer,
                                         const std::shared_ptr<BaseTransferError>& record) {
    if (transfer == nullptr || !record) return;
    if (const TransferWarningTrackerError* trackers = TrackersWarningOf(record)) {
        ReportTrackerFailure(transfer, *trackers);
        return;
    }
    const std::shared_ptr<TransferError> error = record->AsError();
    if (!error) return;
    BencodedDict data;
    ReportTransferEvent(error->GetDescription(), 17, HistoryEvent::kError, error->GetCode(),
                        transfer, data);
}

// Only the trackers warning is reported again when it changes, as it then has new attempts to tell
// of; an updated error was already recorded when it was added.
void HistoryReporter::OnFolderErrorUpdated(BaseTransfer* transfer,
                                           const std::shared_ptr<BaseTransferError>& record) {
    if (transfer == nullptr || !record) return;
    if (const TransferWarningTrackerError* trackers = TrackersWarningOf(record))
        ReportTrackerFailure(transfer, *trackers);
}

void HistoryReporter::ReportTrackerFailure(BaseTransfer* transfer,
                                           const TransferWarningTrackerError& warning) {
    if (transfer == nullptr) return;
    const std::shared_ptr<FolderKey> key = transfer->GetSharedFolderKey();
    if (!key) return;
    const std::shared_ptr<FolderConfig> config = FolderConfig::GetForKey(key);
    // A folder whose configuration names no trackers has nothing to fail to connect to, so its
    // warning is not recorded. The same goes for a folder without a key or a configuration.
    if (!config || config->GetTrackers().Empty()) return;
    BencodedDict data;
    BencodedList* trackers = data.AddList("trackers")->AsList();
    for (const TransferWarningTrackerError::Server& server : warning.GetServers()) {
        // One inner list for each server, with one dictionary per attempt. A server without
        // attempts still gets its empty list, so positions match those in the warning.
        BencodedList* attempts = trackers->AppendList();
        for (const TrackerAttempt& attempt : server.attempts) {
            BencodedDict* entry = attempts->AppendDict();
            // A server may have an address of each family; the attempt tells which one it dialled.
            const SockAddr& address = attempt.DialsIPv4() ? server.ipv4 : server.ipv6;
            entry->SetText("addr", Strfmt_String("%A", &address));
            entry->SetText("protocol", attempt.IsUtp() ? "UTP" : "TCP");
            entry->SetText("code", SyncErrorToName(attempt.code));
            entry->SetText("str", attempt.text);
        }
    }
    ReportTransferEvent("Failed to connect to tracker", 10, HistoryEvent::kError,
                        SE_NO_TRACKER_CONNECTION, transfer, data);
}

void HistoryReporter::OnTrackerResult(BaseTransfer* transfer, const SockAddr& ipv4,
                                      const SockAddr& ipv6, int32_t peers) {
    if (transfer == nullptr) return;
    int32_t family = 0;
    int32_t transport = TRANSPORT_UNKNOWN;
    // The hook, when one is set, fills in the family and transport of the connection. Without it
    // the defaults hold, and the record then shows the IPv6 address and "TCP".
    if (tracker_connection_) tracker_connection_(transfer, ipv4, ipv6, &family, &transport);
    BencodedDict data;
    data.SetText("addr", Strfmt_String("%A", family == AF_INET ? &ipv4 : &ipv6));
    data.SetText("transport", transport == TRANSPORT_UTP ? "UTP" : "TCP");
    // Zero and negative counts both become the "No peers found" record.
    if (peers > 0) {
        ReportTransferEvent(Strfmt_String("Got %d peers", peers), 25, HistoryEvent::kTrace,
                            HistoryEvent::kNetwork, transfer, data);
    } else {
        ReportTransferEvent("No peers found", 26, HistoryEvent::kTrace, HistoryEvent::kNetwork,
                            transfer, data);
    }
}

// The end of an error is normally silent. Only the removal of the invalidated files warning is
// recorded, because it means that the local changes have been overwritten.
void HistoryReporter::OnFolderErrorRemoved(BaseTransfer* transfer,
                                           const std::shared_ptr<BaseTransferError>& record) {
    if (transfer == nullptr || !record) return;
    const std::shared_ptr<TransferWarning> warning = record->AsWarning();
    if (!warning || warning->GetWarningType() != kWarningInvalidatedFiles) return;
    BencodedDict data;
    ReportTransferEvent("Changed files are overwritten.", 24, HistoryEvent::kTrace,
                        HistoryEvent::kGeneral, transfer, data);
}

namespace {

// "script": the running script's name, for a job whose scripts have names.
void WriteScriptName(BaseTransfer* transfer, BencodedDict& data) {
    // The cast gives null for a transfer that is no job, and for a null transfer; either way, as
    // with an unnamed script, the "script" key is left out.
    const auto* job = dynamic_cast<const TransferJobFacts*>(transfer);
    const std::string name = job != nullptr ? job->GetRunningScriptName() : std::string();
    if (!name.empty()) data.SetText("script", name);
}

}  // namespace

void HistoryReporter::OnTransferCompleted(BaseTransfer* transfer) {
    // Jobs tell every change of their state this way: only the end counts.
    const auto* job = dynamic_cast<const TransferJobFacts*>(transfer);
    // A null transfer also ends here, since the cast of a null pointer is null.
    if (job == nullptr || !job->IsJobCompleted()) return;
    BencodedDict data;
    const auto* folder = dynamic_cast<const SyncFolder*>(transfer);
    const int64_t added = folder != nullptr ? folder->GetDateAdded() : 0;
    // Seconds from the day the folder was added to now: added at 400 and completed at 1000 gives
    // 600.
    data.SetInt64("etime", wall_seconds_() - added);
    data.SetInt("err", static_cast<int32_t>(transfer->GetFolderState().GetErrorCode()));
    ReportTransferEvent("Completed", 16, HistoryEvent::kInfo, HistoryEvent::kGeneral, transfer,
                        data);
}

// No null check is needed: WriteScriptName accepts a null transfer and ReportTransferEvent drops
// it. The same holds when the script ends.
void HistoryReporter::OnScriptStarted(BaseTransfer* transfer) {
    BencodedDict data;
    WriteScriptName(transfer, data);
    ReportTransferEvent("Start script", 18, HistoryEvent::kTrace, HistoryEvent::kActivity, transfer,
                        data);
}

void HistoryReporter::OnScriptFinished(BaseTransfer* transfer, int32_t exit_code) {
    BencodedDict data;
    WriteScriptName(transfer, data);
    data.SetInt("code", exit_code);
    ReportTransferEvent("Finish script", 19, HistoryEvent::kTrace, HistoryEvent::kActivity,
                        transfer, data);
}

namespace {

// Adds a nested dictionary of a file count and a byte size under `key`. Bencoded integers are
// signed here, hence the casts.
void WritePair(BencodedDict& data, const char* key, uint64_t files, uint64_t size) {
    BencodedDict* pair = data.AddDict(key)->AsDict();
    pair->SetInt64("files", static_cast<int64_t>(files));
    pair->SetInt64("size", static_cast<int64_t>(size));
}

}  // namespace

void HistoryReporter::OnIndexingStarted(BaseTransfer* transfer, bool initial) {
    if (transfer == nullptr) return;
    BencodedDict data;
    data.SetBool("initial", initial);
    // Before the first indexing the folder has no totals worth telling, so they are written only
    // for a later run. The finish record always has them.
    if (!initial) {
        const FolderSizeStats sizes = transfer->GetCombinedSizeStats();
        WritePair(data, "total", sizes.GetTotalFolderSize().GetFiles(),
                  sizes.GetTotalFolderSize().GetSize());
    }
    ReportTransferEvent("Start indexing", 20, HistoryEvent::kTrace, HistoryEvent::kActivity,
                        transfer, data);
}

void HistoryReporter::OnIndexingFinished(BaseTransfer* transfer, bool initial) {
    if (transfer == nullptr) return;
    BencodedDict data;
    data.SetBool("initial", initial);
    const FolderSizeStats sizes = transfer->GetCombinedSizeStats();
    WritePair(data, "total", sizes.GetTotalFolderSize().GetFiles(),
              sizes.GetTotalFolderSize().GetSize());
    ReportTransferEvent("Finish indexing", 21, HistoryEvent::kTrace, HistoryEvent::kActivity,
                        transfer, data);
}

// Shared by the start and finish of a data transfer: the folder's total, what is on disk, and what
// remains. The flag is not used.
void HistoryReporter::ReportSizes(const char* message, int32_t type, BaseTransfer* transfer, bool,
                                  BencodedDict& data) {
    if (transfer == nullptr) return;
    const FolderSizeStats sizes = transfer->GetCombinedSizeStats();
    const auto& total = sizes.GetTotalFolderSize();
    const auto& local = sizes.GetCurrentSizeOnDisk();
    const auto& selected = sizes.GetSelectedSizeOnPeer();
    WritePair(data, "total", total.GetFiles(), total.GetSize());
    WritePair(data, "local", local.GetFiles(), local.GetSize());
    // With 10 files of 500 bytes selected and 7 of 350 on disk, "queue" is 3 files and 150 bytes.
    // The file counts alone decide whether it is written.
    if (selected.GetFiles() != local.GetFiles()) {
        // What is left to fetch; never below nothing when the disk holds
        // more than is selected.
        const uint64_t files =
            selected.GetFiles() > local.GetFiles() ? selected.GetFiles() - local.GetFiles() : 0;
        // The sizes are unsigned, so a plain subtraction would wrap to a huge number; each of the
        // two differences is held at 0 by itself.
        const uint64_t size =
            selected.GetSize() > local.GetSize() ? selected.GetSize() - local.GetSize() : 0;
        WritePair(data, "queue", files, size);
    }
    ReportTransferEvent(message, type, HistoryEvent::kTrace, HistoryEvent::kActivity, transfer,
                        data);
}

void HistoryReporter::OnDataTransferStarted(BaseTransfer* transfer) {
    BencodedDict data;
    ReportSizes("Start data transfer", 22, transfer, true, data);
}

void HistoryReporter::OnDataTransferFinished(BaseTransfer* transfer) {
    BencodedDict data;
    ReportSizes("Finish data transfer", 23, transfer, true, data);
}

// Kind 0 is a connection, 1 a disconnection, and other values are treated as an error with `code`.
// The peer must still be known to the transfer, because its name, address and version are read
// from it.
void HistoryReporter::OnFolderPeerEvent(BaseTransfer* transfer, const PeerID& id, int32_t kind,
                                        int32_t code) {
    if (transfer == nullptr) return;
    const std::shared_ptr<SyncPeer> peer = transfer->FindSyncPeer(id);
    if (!peer) return;
    if (kind == 2) {
        // No error, or a hash that changed during the merge, is not worth a record.
        if (code == 0 || code == SE_MC_HASH_CHANGED_DURING_MERGE) return;
        // When the core already holds the time difference error, repeating it for each peer would
        // add nothing. Without the hook the peer's record is made.
        if (code == SE_MC_EXCESSIVE_TIME_DIFF && has_core_error_ && has_core_error_(code)) return;
    }
    const std::string name = peer->GetDisplayName();
    BencodedDict data;
    data.SetText("addr", Strfmt_String("%A", &peer->address()));
    data.SetText("transport", TransportName(static_cast<TRANSPORT>(peer->transport())));
    // The top byte is the major number, the next the minor, and the low 16 bits the last one:
    // 0x02050010 gives "2.5.16".
    const uint32_t version = peer->version();
    data.SetText("v", Strfmt_String("%d.%d.%d", static_cast<int>(version >> 24 & 0xFF),
                                    static_cast<int>(version >> 16 & 0xFF),
                                    static_cast<int>(version & 0xFFFF)));
    if (kind == 0) {
        ReportTransferEvent("Connected to peer " + name, 27, HistoryEvent::kTrace,
                            HistoryEvent::kNetwork, transfer, data);
        return;
    }
    if (kind == 1) {
        ReportTransferEvent("Disconnected from peer " + name, 28, HistoryEvent::kTrace,
                            HistoryEvent::kNetwork, transfer, data);
        return;
    }
    data.SetText("error", SyncErrorToName(static_cast<SYNC_ERROR>(code)));
    if (code == SE_MC_EXCESSIVE_TIME_DIFF) {
        ReportTransferEvent("Time difference exceeded. Cannot sync with " + name + ".", 30,
                            HistoryEvent::kError, code, transfer, data);
        return;
    }
    // The peer's own error text is preferred; without one, the message at least gives the numeric
    // code.
    const std::string message =
        !peer->error_text().empty()
            ? peer->error_text() + ". Cannot sync with " + name + "."
            : "Error while syncing with peer " + name + " (code:" + std::to_string(code) + ")";
    ReportTransferEvent(message, 29, HistoryEvent::kError, code, transfer, data);
}

// ---------------------------------------------------------------------------
// File records of one kind each

void HistoryReporter::OnFileRenamed(const SyncFileEntry* entry, const SyncFileEntry* previous,
                                    BaseTransfer* transfer) {
    // Both names are read for the message before ReportFileEvent makes its own checks. The
    // record's "path" and "name" are the new ones; the old path is kept in "from_path".
    if (entry == nullptr || previous == nullptr) return;
    BencodedDict data;
    data.SetText("from_path", previous->GetPath());
    ReportFileEvent("Renamed file \"" + previous->GetName() + "\" to \"" + entry->GetName() + "\"",
                    "Renamed", 37, HistoryEvent::kFileEvent, HistoryEvent::kGeneral, entry,
                    transfer, data);
}

// The message shows both the entry's name and its path on disk, because the two differ once the
// file was renamed on disk only.
void HistoryReporter::OnFileRenamedOnDisk(const SyncFileEntry* entry, BaseTransfer* transfer) {
    if (entry == nullptr) return;
    BencodedDict data;
    ReportFileEvent("Conflict file created for \"" + entry->GetName() + "\" (\"" +
                        entry->GetRelativeDiskPath() + "\")",
                    "Conflict", 39, HistoryEvent::kError, 0, entry, transfer, data);
}

void HistoryReporter::OnFileModified(const SyncFileEntry* entry, BaseTransfer* transfer) {
    if (entry == nullptr) return;
    BencodedDict data;
    ReportFileEvent(FillPath("File \"%s\" is modified", entry->GetRelativeDiskPath()), "Modified",
                    40, HistoryEvent::kError, 0, entry, transfer, data);
}

// Unlike the neighbouring file errors, which pass code 0, this one has an error code, so the
// filter's error levels can change how it counts.
void HistoryReporter::OnFileTooLarge(const SyncFileEntry* entry, BaseTransfer* transfer) {
    if (entry == nullptr) return;
    BencodedDict data;
    ReportFileEvent(FillPath("Cannot download \"%s\": it exceeds size limitations of filesystem",
                             entry->GetRelativeDiskPath()),
                    "Too big", 41, HistoryEvent::kError, SE_FS_TOO_BIG_FILE, entry, transfer, data);
}

void HistoryReporter::OnFileInvalidated(BaseTransfer* transfer, const SyncFileEntry* entry) {
    if (entry == nullptr) return;
    BencodedDict data;
    ReportFileEvent(FillPath("File \"%s\" was changed on Read-Only agent, it won't be synced",
                             entry->GetRelativeDiskPath()),
                    "Invalidated", 42, HistoryEvent::kError, 0, entry, transfer, data);
}

void HistoryReporter::OnBadHash(BaseTransfer* transfer, const SyncFileEntry* entry,
                                const std::shared_ptr<BaseFileEntryError>& reason) {
    // Other file errors are ignored here; only a bad hash is counted in pieces.
    if (entry == nullptr || !reason || reason->GetKind() != ERROR_BAD_FILE_HASH) return;
    const uint32_t pieces = entry->GetTotalPieces();
    // Only a file with content has pieces to count as verified. With 10 pieces and 7 of them
    // present the message says 3 of 10.
    const uint32_t verified =
        entry->GetType() == kEntryFile && entry->GetSize() > 0 ? entry->GetHaveCount() : 0;
    // Held at 0, because the counts are unsigned and would wrap if more pieces were present than
    // the total.
    const uint32_t failed = pieces > verified ? pieces - verified : 0;
    BencodedDict data;
    ReportFileEvent("Failed to verify " + std::to_string(failed) + " of " + std::to_string(pieces) +
                        " file \"" + entry->GetRelativeDiskPath() + "\" pieces after downloading",
                    "Bad hash", 43, HistoryEvent::kError, 0, entry, transfer, data);
}
