/*
 * Turns the core's live objects into bencoded report fields and cuts a report down to what changed
 * since the last one. The writers fill a dictionary or list of the caller's and keep no state;
 * BuildReportDelta keeps its memory in the caller's `last`, which must be passed in again next
 * time. WriteFolderErrors leads the error path: it sorts records by kind, has the texts for files
 * made by FillFileText and appends through AddErrorEntry, or through AddTrackersEntry for
 * trackers. Traffic figures and volume sizes pass through ClampToSigned, as the reports hold
 * signed 64-bit numbers.
 */
#include "sync/management/agent_reports.h"

#include <algorithm>
#include <limits>
#include <list>

#include "sync/folder_status/files_tree.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/folder_status/transfer_warning.h"
#include "sync/net/network_interfaces.h"
#include "sync/settings/sync_error.h"
#include "sync/transfer/folder_size_stats.h"
#include "sync/util/files/drive_info.h"
#include "sync/util/strfmt.h"

bool BuildReportDelta(BencodedDict& last, const BencodedDict& current, BencodedDict& out,
                      const std::set<std::string>& skip) {
    // The first report goes out whole, `skip` keys included, and fills `last`. The same happens to
    // a nested dictionary that was empty until now.
    if (last.GetCount() == 0) {
        last.CopyFrom(current);
        out.CopyFrom(current);
        return out.GetCount() > 0;
    }
    for (const auto& [key, value] : current) {
        if (skip.count(key) > 0) continue;
        BencEntity* previous = last.Find(key);
        if (previous != nullptr && previous->GetType() == value.GetType()) {
            // Recursion tells only the inner changes: with last {a:1, b:{x:1, y:2}} and current
            // {a:1, b:{x:1, y:3}}, `out` becomes {b:{y:3}} and b is updated in place inside
            // `last`. The inner call gets an empty set, so `skip` names top-level keys only.
            if (value.IsDict()) {
                BencodedDict changed;
                if (BuildReportDelta(*previous->AsDict(), *value.AsDict(), changed, {}))
                    out.InsertCopy(key.c_str(), changed);
                continue;
            }
            // Only dictionaries are taken apart; a list with one changed element is sent whole.
            if (previous->Equals(value)) continue;
            previous->CopyFrom(value);
            out.InsertCopy(key.c_str(), value);
            continue;
        }
        // A new key, or one whose type changed: there is no old value to compare with, so it is
        // replaced and told in full.
        last.Erase(key.c_str());
        last.InsertCopy(key.c_str(), value);
        out.InsertCopy(key.c_str(), value);
    }
    return out.GetCount() > 0;
}

void WriteFolderSizes(BencodedDict& report, const FolderSizeStats& stats) {
    report.SetInt64("total_files_count", stats.GetTotalFolderSize().GetFiles());
    report.SetInt64("total_bytes", static_cast<int64_t>(stats.GetTotalFolderSize().GetSize()));
    report.SetInt64("selected_files_count", stats.GetSelectedSizeOnPeer().GetFiles());
    report.SetInt64("selected_bytes",
                    static_cast<int64_t>(stats.GetSelectedSizeOnPeer().GetSize()));
    report.SetInt64("synced_files_count", stats.GetCurrentSizeOnDisk().GetFiles());
    report.SetInt64("synced_bytes", static_cast<int64_t>(stats.GetCurrentSizeOnDisk().GetSize()));
}

namespace {

// The report's text of each kind of warning that lists files: its code,
// then the texts for one file and for several.
struct FileWarningText {
    int32_t warning_type;
    SYNC_ERROR code;
    const char* single;
    const char* several;
};

// Each warning type stands here once, as WriteFolderErrors stops at the first match. The texts for
// several files need "%s" ahead of "%d", because FillFileText looks for the count only behind the
// path.
constexpr FileWarningText kFileWarningTexts[] = {
    {kWarningFileLocked, SE_FS_LOCKED_FILES, "File '%s' is locked",
     "File '%s' and %d more files are locked"},
    {kWarningFileModified, SE_FS_FILE_WAS_MODIFIED,
     "Vudi cannot upload the file '%s'. The file was modified during upload process.",
     "Vudi cannot upload the file '%s' and %d other files'. The files were modified during "
     "upload process."},
    {kWarningWriteAcl, SE_FS_CANNOT_WRITE_ACL,
     "Vudi cannot set ACL to file '%s': not enough privileges or a new permission is incorrect",
     "Vudi cannot set ACL to file '%s' and %d other files': not enough privileges or new "
     "permissions are incorrect"},
    {kWarningReadAcl, SE_FS_CANNOT_READ_ACL, "Can't read ACL of file '%s', it won't be synced",
     "Can't read ACL of file '%s' and %d more, they won't be synced"},
    {kWarningSetModificationTime, SE_FS_CANNOT_SET_MODIFICATION_TIME,
     "Can't set modification time to file '%s', it won't be synced",
     "Can't set modification time to file '%s' and %d more, they won't be synced"},
    {kWarningInvalidFileName, SE_FS_INVALID_FILENAME,
     "Can't download file '%s': filename contains unsupported characters",
     "Can't download file '%s' and %d more: filenames contain unsupported characters"},
    {kWarningFilePermissions, SE_FS_FILE_PERMISSIONS_ERROR,
     "There is not enough permission to access the file '%s'",
     "There is not enough permission to access the file '%s' and %d more"},
};

// The format with its "%s" and "%d" filled in; the path is never read as a
// format.
std::string FillFileText(const char* format, const std::string& path, int64_t others) {
    std::string out(format);
    const size_t at = out.find("%s");
    if (at != std::string::npos) out.replace(at, 2, path);
    // The search goes on behind the inserted path, so a "%d" in a file name stays as it is: in
    // "File '%s' and %d more files are locked" with a%d.txt and 2, "%s" is found at 6, the search
    // resumes at 13 and the result is "File 'a%d.txt' and 2 more files are locked".
    const size_t count_at = out.find("%d", at == std::string::npos ? 0 : at + path.size());
    if (count_at != std::string::npos) out.replace(count_at, 2, std::to_string(others));
    return out;
}

void AddErrorEntry(BencodedList& list, SYNC_ERROR code, int64_t updated,
                   const std::string& description) {
    BencodedDict* entry = list.AppendDict();
    entry->SetText("code", SyncErrorToName(code));
    entry->SetInt64("updateTime", updated);
    // Without a description the key is left out rather than sent empty.
    if (!description.empty()) entry->SetText("description", description);
}

// The path of the first file a tree holds, depth-first with a level's files
// before its folders (the order its pages show); empty without files.
std::string FirstFilePathOf(const FilesTree& tree) {
    if (!tree.GetFileNames().empty()) return tree.GetFileNames().front();
    // Each level puts its folder's name in front: c.txt inside b inside a comes back as "c.txt",
    // then "b/c.txt", then "a/b/c.txt". Folders with no file anywhere below them are passed over.
    for (const std::string& name : tree.GetFolderNames()) {
        const std::shared_ptr<FilesTree> below = tree.FindFolder(name);
        if (!below) continue;
        std::string path = FirstFilePathOf(*below);
        if (!path.empty()) return name + "/" + path;
    }
    return std::string();
}

// The row of the folder's trackers out of reach: one " | "-separated piece
// per failed connection in the description, and per tracker its addresses
// and failures in "data".
void AddTrackersEntry(BencodedList& list, const TransferWarningTrackerError& warning) {
    std::string text = "Failed to connect to tracker: ";
    // Kept across all servers, so that the separator also stands between the pieces of different
    // trackers.
    bool first = true;
    BencodedDict data;
    BencodedList* trackers = data.AddList("trackers")->AsList();
    for (const TransferWarningTrackerError::Server& server : warning.GetServers()) {
        BencodedDict* tracker = trackers->AppendDict();
        // An address family the tracker has no address for gets no key.
        if (IsSpecifiedAddress(server.ipv4))
            tracker->SetText("ipv4", Strfmt_String("%A", &server.ipv4));
        if (IsSpecifiedAddress(server.ipv6))
            tracker->SetText("ipv6", Strfmt_String("%A", &server.ipv6));
        BencodedList* errors = tracker->AddList("errors")->AsList();
        for (const TrackerAttempt& attempt : server.attempts) {
            BencodedDict* error = errors->AppendDict();
            error->SetInt("protocol", attempt.protocol);
            error->SetText("code", SyncErrorToName(attempt.code));
            error->SetText("str", attempt.text);
            if (!first) text += " | ";
            first = false;
            text += Strfmt_String(
                "%A/%s code=%d error=", attempt.DialsIPv4() ? &server.ipv4 : &server.ipv6,
                attempt.IsUtp() ? "UTP" : "TCP", static_cast<int32_t>(attempt.code));
            // The tracker's own text goes in as it is, never read as a format.
            text += attempt.text;
        }
    }
    BencodedDict* entry = list.AppendDict();
    entry->SetText("code", SyncErrorToName(SE_NO_TRACKER_CONNECTION));
    entry->SetInt64("updateTime", warning.GetLastUpdated());
    entry->SetText("description", text);
    entry->InsertCopy("data", data);
}

// Values past the signed range stop at its end: 18446744073709551615 gives 9223372036854775807,
// where a plain cast would give -1.
int64_t ClampToSigned(uint64_t value) {
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(std::min(value, kMax));
}

}  // namespace

bool FormatFileErrorText(const TransferWarningFiles& warning, const char* single,
                         const char* several, std::string& out) {
    const std::list<std::string>& files = warning.GetFiles();
    if (files.empty()) return false;
    const int64_t count = static_cast<int64_t>(files.size());
    // The first file is named in the text, so it is not counted among the others: three files use
    // `several` with 2, one file uses `single`, where the 0 has no place to go.
    out = FillFileText(count == 1 ? single : several, files.front(), count - 1);
    return true;
}

void WriteFolderErrors(const std::deque<std::shared_ptr<BaseTransferError>>& records,
                       BencodedDict& report) {
    // Added before any record is looked at, so a folder without errors carries an empty list.
    // BuildReportDelta does not tell keys missing from `current`; with the list absent, a delta
    // would never say that the errors are gone.
    BencodedList* list = report.AddList("errors")->AsList();
    for (const std::shared_ptr<BaseTransferError>& record : records) {
        if (!record || !record->IsActivated() || !record->IsActive()) continue;
        // Errors bring their own code and text; for warnings both are worked out below from the
        // type.
        if (std::shared_ptr<TransferError> error = record->AsError()) {
            if (error->GetCode() == SE_NO_ERROR) continue;
            AddErrorEntry(*list, error->GetCode(), error->GetLastUpdated(),
                          error->GetDescription());
            continue;
        }
        std::shared_ptr<TransferWarning> warning = record->AsWarning();
        if (!warning || warning->IsIgnored()) continue;
        const int32_t type = warning->GetWarningType();
        if (type == kWarningTrackerError) {
            // An object that does not match its type code gives null here and is passed over.
            const auto* trackers = dynamic_cast<const TransferWarningTrackerError*>(warning.get());
            if (trackers != nullptr && !trackers->GetServers().empty())
                AddTrackersEntry(*list, *trackers);
            continue;
        }
        if (type == kWarningConflictFileName) {
            // This cast rests on the type code alone: kWarningConflictFileName may be carried only
            // by a TransferWarningConflictFileName.
            const auto* names = static_cast<const TransferWarningConflictFileName*>(warning.get());
            if (names->GetFiles().empty()) continue;
            // This text has no "%d", so the 0 goes unused and the rest is appended below: four
            // names add " and 3 more".
            std::string text = FillFileText("There is unresolved file name conflict on file '%s'",
                                            names->GetFiles().begin()->first, 0);
            if (names->GetFiles().size() > 1)
                text += " and " + std::to_string(names->GetFiles().size() - 1) + " more";
            AddErrorEntry(*list, SE_FS_CONFLICT_FILENAME, warning->GetLastUpdated(), text);
            continue;
        }
        if (type == kWarningInvalidatedFiles) {
            // Files edited on a device that may only read the folder: they
            // are kept as a tree, not a list.
            const auto* invalidated =
                static_cast<const TransferWarningInvalidatedFiles*>(warning.get());
            const std::shared_ptr<FilesTree>& tree = invalidated->GetFilesTree();
            const std::string first = tree ? FirstFilePathOf(*tree) : std::string();
            if (first.empty()) continue;
            // The file named in the text is taken off the total: 5 files give "and 4 more", 1 file
            // gives the text for a single one.
            const int64_t others = tree->GetTotal() - 1;
            AddErrorEntry(
                *list, SE_FS_INVALIDATED_FILE, warning->GetLastUpdated(),
                FillFileText(others > 0 ? "File '%s' and %d more were changed on Read-Only "
                                          "agent, they won't be synced"
                                        : "File '%s' was changed on Read-Only agent, it won't be "
                                          "synced",
                             first, others));
            continue;
        }
        // A warning type without a row in the table adds no entry.
        for (const FileWarningText& kind : kFileWarningTexts) {
            if (kind.warning_type != type) continue;
            const auto* files = dynamic_cast<const TransferWarningFiles*>(warning.get());
            std::string text;
            if (files != nullptr && FormatFileErrorText(*files, kind.single, kind.several, text))
                AddErrorEntry(*list, kind.code, warning->GetLastUpdated(), text);
            break;
        }
    }
}

// All keys are written, zeros too, so that BuildReportDelta over two such reports also tells a
// figure that fell back to 0.
void WriteTrafficStats(BencodedDict& report, const TrafficFigures& figures) {
    BencodedDict* eta = report.AddDict("eta")->AsDict();
    eta->SetInt64("up", ClampToSigned(figures.eta_up));
    eta->SetInt64("down", ClampToSigned(figures.eta_down));
    BencodedDict* diff = report.AddDict("diff")->AsDict();
    diff->SetInt64("up", ClampToSigned(figures.left_up));
    diff->SetInt64("down", ClampToSigned(figures.left_down));
    BencodedDict* speed = report.AddDict("speed")->AsDict();
    speed->SetInt64("up", ClampToSigned(figures.speed_up));
    speed->SetInt64("down", ClampToSigned(figures.speed_down));
    speed->SetInt64("disconnects", ClampToSigned(figures.disconnects));
    BencodedDict* moved = report.AddDict("transferred")->AsDict();
    moved->SetInt64("up", ClampToSigned(figures.uploaded));
    moved->SetInt64("down", ClampToSigned(figures.downloaded));
    moved->SetInt64("files_down", ClampToSigned(figures.files_downloaded));
    report.SetInt64("connections", ClampToSigned(figures.connections));
    report.SetInt64("activeConnections", ClampToSigned(figures.active_connections));
}

void WriteVolumes(BencodedList& volumes, const std::vector<DriveInfo>& drives) {
    for (const DriveInfo& drive : drives) {
        BencodedDict* entry = volumes.AppendDict();
        entry->SetText("path", drive.path);
        entry->SetInt64("total", ClampToSigned(drive.capacity));
        entry->SetInt64("free", ClampToSigned(drive.free_space));
        // Cast and not clamped: clamping would fold different ids past the signed range into one.
        entry->SetInt64("id", static_cast<int64_t>(drive.id));
        entry->SetInt("type", drive.kind);
    }
}

void WriteEventsBacklog(BencodedDict& events, int64_t now, int64_t oldest, uint64_t count,
                        int64_t send_interval) {
    // Without this case an `oldest` of 0 would count as a wait since time 0.
    const int64_t age = oldest == 0 ? 0 : now - oldest;
    const bool late = age > 2 * send_interval;
    // Both keys are written even when nothing is late, so a cleared backlog is told as 0. With an
    // interval of 100, oldest 1000 and now 1259, the age of 259 is past 200 and the delay is 259 /
    // 60 * 60 = 240. At an age of exactly 200 both are 0.
    events.SetInt64("queue", late ? ClampToSigned(count) : 0);
    // The integer division drops the odd seconds, so the delay changes once a minute and not with
    // each report.
    events.SetInt64("delay", late ? age / 60 * 60 : 0);
}
