#include "sync/management/history_reporter.h"

#include <algorithm>

#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/peer_id.h"
#include "sync/logging/pnlog.h"
#include "sync/transfer/base_transfer.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

namespace {

// The file problems a state change tells of: the bit, then the record when
// it comes and when it goes.
struct FileProblem {
    int32_t bit;
    int32_t problem_type;
    const char* problem_text;
    const char* problem_state;
    int32_t fixed_type;
    const char* fixed_text;
    const char* fixed_state;
};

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
    std::string path = transfer->GetPath();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The format's single %s filled with `text`, without reading the text as a
// format.
std::string FillPath(const char* format, const std::string& text) {
    std::string out(format);
    const size_t at = out.find("%s");
    if (at != std::string::npos) out.replace(at, 2, text);
    return out;
}

}  // namespace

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
    SOFT_ASSERT(type != 0);
    event_data = BencodedDict();
}

HistoryReporter::HistoryReporter(std::function<int64_t()> wall_seconds)
    : wall_seconds_(wall_seconds ? std::move(wall_seconds) : std::function<int64_t()>([] {
          return GetCachedWallSeconds();
      })) {}

bool HistoryReporter::AddHandler(HistoryEventHandler* handler) {
    if (!registration_open_ || handler == nullptr) return false;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (std::find(handlers_.begin(), handlers_.end(), handler) != handlers_.end()) return false;
    handlers_.push_back(handler);
    return true;
}

bool HistoryReporter::RemoveHandler(HistoryEventHandler* handler) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    auto found = std::find(handlers_.begin(), handlers_.end(), handler);
    if (found == handlers_.end()) return false;
    handlers_.erase(found);
    return true;
}

void HistoryReporter::ReportEvent(const std::shared_ptr<HistoryEvent>& event,
                                  uint64_t transfer_id) {
    if (!event) return;
    const int64_t now = wall_seconds_();
    if (event->seconds != now) {
        event->seconds = now;
        event->microseconds = 0;
    }
    std::lock_guard<std::recursive_mutex> hold(mutex_);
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
    for (HistoryEventHandler* handler : handlers) handler->HandleEvent(record, transfer_id);
}

void HistoryReporter::ReportApplicationEvent(int32_t type, int32_t level, int32_t code,
                                             const std::string& message, BencodedDict& data) {
    ReportEvent(
        std::make_shared<HistoryEvent>(type, wall_seconds_(), level, code, message, "App", data),
        0);
}

void HistoryReporter::ReportTransferEvent(const std::string& message, int32_t type, int32_t level,
                                          int32_t code, BaseTransfer* transfer,
                                          BencodedDict& data) {
    if (transfer == nullptr) return;
    ReportEvent(std::make_shared<HistoryEvent>(type, wall_seconds_(), level, code, message,
                                               TransferName(transfer), data),
                transfer->GetTransferId());
}

void HistoryReporter::ReportFileEvent(const std::string& message, const std::string& state,
                                      int32_t type, int32_t level, int32_t code,
                                      const SyncFileEntry* entry, BaseTransfer* transfer,
                                      BencodedDict& data) {
    if (transfer == nullptr || entry == nullptr || !transfer->GetFilesController()) return;
    data.SetText("path", entry->GetPath());
    data.SetText("name", entry->GetName());
    data.SetInt64("size", entry->GetSize());
    data.SetText("state", state);
    const std::string text =
        message.empty() ? state + " file \"" + entry->GetName() + "\"" : message;
    ReportTransferEvent(text, type, level, code, transfer, data);
}

void HistoryReporter::OnConfigLoaded() {
    BencodedDict data;
    data.SetInt64("time", GetSecondsSinceStart());
    ReportApplicationEvent(1, HistoryEvent::kInfo, HistoryEvent::kGeneral, "Startup", data);
}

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
    if (transfer == nullptr) return;
    BencodedDict data;
    // The folder's own path: the controller's root is the drive monitor's to
    // read.
    if (transfer->GetFilesController()) {
        const std::string path = transfer->GetPath();
        if (!path.empty()) data.SetText("path", path);
    }
    if (transfer->GetFolderKey() != nullptr)
        data.SetText("access", transfer->CanWrite() ? "RW" : "RO");
    ReportTransferEvent("Added", 12, HistoryEvent::kInfo, HistoryEvent::kGeneral, transfer, data);
}

void HistoryReporter::OnTransferRemoved(BaseTransfer* transfer, bool) {
    BencodedDict data;
    ReportTransferEvent("Removed", 15, HistoryEvent::kInfo, HistoryEvent::kGeneral, transfer, data);
}

void HistoryReporter::OnTransferPaused(BaseTransfer* transfer) {
    BencodedDict data;
    data.SetBool("global", false);
    ReportTransferEvent("Paused", 13, HistoryEvent::kInfo, HistoryEvent::kGeneral, transfer, data);
}

void HistoryReporter::OnTransferResumed(BaseTransfer* transfer) {
    BencodedDict data;
    data.SetBool("global", false);
    ReportTransferEvent("Resumed", 14, HistoryEvent::kInfo, HistoryEvent::kGeneral, transfer, data);
}

void HistoryReporter::OnFileDownloaded(const SyncFileEntry* entry, BaseTransfer* transfer, bool) {
    BencodedDict data;
    ReportFileEvent(std::string(), "Downloaded", 38, HistoryEvent::kFileEvent,
                    HistoryEvent::kGeneral, entry, transfer, data);
}

void HistoryReporter::OnRemoteFileAdded(const SyncFileEntry* entry, BaseTransfer* transfer,
                                        const PeerID& owner) {
    BencodedDict data;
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

void HistoryReporter::OnFileStateChanged(BaseTransfer* transfer, const SyncFileEntry* entry,
                                         int32_t previous) {
    if (entry == nullptr) return;
    const std::string path = entry->GetRelativeDiskPath();
    for (const FileProblem& problem : kFileProblems) {
        const bool now = entry->HasFSError(static_cast<uint32_t>(problem.bit));
        const bool before = (previous & problem.bit) != 0;
        if (now == before) continue;
        BencodedDict data;
        if (now)
            ReportFileEvent(FillPath(problem.problem_text, path), problem.problem_state,
                            problem.problem_type, HistoryEvent::kError, 0, entry, transfer, data);
        else
            ReportFileEvent(FillPath(problem.fixed_text, path), problem.fixed_state,
                            problem.fixed_type, HistoryEvent::kTrace, HistoryEvent::kGeneral, entry,
                            transfer, data);
    }
}
