// The folder pages' actions: a folder's preferences and its utilities
// (archive and log paths, deleting the files of a removed folder, selecting
// a file, the speed schedule, the port test, a rescan), removing a folder
// from this or every device, moving it, its sync mode and its known hosts.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "sync/core/core_lock.h"
#include "sync/folder_status/folder_state.h"
#include "sync/fs/folder_config_watch.h"
#include "sync/fs/folder_strategy_keeper.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/gui/auto_updater.h"
#include "sync/gui/ui_front_end.h"
#include "sync/gui/webui/sync_js_api.h"
#include "sync/gui/webui/ui_core.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/debug_features.h"
#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/base64.h"
#include "sync/util/benc_json.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/net/sock_addr.h"
#include "sync/util/net/sock_addr_parse.h"
#include "sync/util/string/string_util.h"

namespace {

using P = SyncApiActionSource;

// A SyncFolder has its own settings; any other transfer falls back to its state settings. Either
// may be null, so callers test the result.
std::shared_ptr<TransferSettings> SettingsOf(BaseTransfer& transfer) {
    auto* folder = dynamic_cast<SyncFolder*>(&transfer);
    return folder != nullptr ? folder->GetSettings() : transfer.GetStateSettings();
}

// Missing settings read as false, which spares the callers a null test.
bool SettingBool(const std::shared_ptr<TransferSettings>& settings, uint64_t id) {
    return settings != nullptr && settings->Get<bool>(id);
}

// The folder a request names by "folderid" (a folder of this device).
BaseTransfer* FolderByParam(UiCore& core, const BencodedDict& params, const char* key) {
    // The key comes from the caller, since some actions use "folderid" and others "id". Missing,
    // unreadable and 0 all give null, the same answer as an unknown id. The caller should hold the
    // core lock while it uses the pointer.
    uint64_t id = 0;
    if (JSApiParams::GetUInt64(params, key, &id) != 1 || id == 0) return nullptr;
    return core.FindFolderById(id);
}

bool TextParam(const BencodedDict& params, const char* key, bool* out) {
    // A missing key returns false and leaves `*out` as it was. This lets a request name only the
    // switches it wants to change, so use `*out` only after a true result.
    if (!JSApiParams::Has(params, key)) return false;
    *out = JSApiParams::GetBool(params, key, false);
    return true;
}

// The path with its links followed: the whole path when it exists, else its
// parent with the last name appended; as given when neither exists.
std::string Canonical(const std::string& path) {
    // With /data a link to /mnt/d, an existing "/data/x" becomes "/mnt/d/x". realpath allocates
    // the result, so it is copied and then freed.
    if (char* real = realpath(path.c_str(), nullptr)) {
        std::string out = real;
        free(real);
        return out;
    }
    const size_t slash = path.find_last_of('/');
    // Without a slash there is no parent to resolve, and with a trailing one there is no last name
    // to append.
    if (slash == std::string::npos || slash + 1 == path.size()) return path;
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    if (char* real = realpath(parent.c_str(), nullptr)) {
        std::string out = real;
        free(real);
        // A parent that resolves to "/" is emptied first, so "/new" stays "/new" and does not
        // become "//new".
        return (out == "/" ? std::string() : out) + "/" + path.substr(slash + 1);
    }
    return path;
}

// Declared ahead because IsInStorageFolder uses it.
bool IsSameOrInside(const std::string& path, const std::string& parent);

// True when the path lies in the program's storage folder, equals it or contains it. Both sides
// are made canonical first, or a link could hide that two texts name the same place. With no
// storage path set the answer is false.
bool IsInStorageFolder(const std::string& path) {
    const char* storage = GetStoragePath();
    if (storage == nullptr || storage[0] == '\0') return false;
    const std::string place = Canonical(path);
    const std::string store = Canonical(storage);
    return IsSameOrInside(place, store) || IsSameOrInside(store, place);
}

// Compares texts only, so both paths should be canonical and without a trailing slash. The
// character after the prefix must be a slash: with parent "/data/a", "/data/a/x" is inside but
// "/data/ab" is not. The root needs its own case, because in "/data" the character after "/" is
// "d".
bool IsSameOrInside(const std::string& path, const std::string& parent) {
    if (parent == "/") return true;
    return path == parent ||
           (path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 &&
            path[parent.size()] == '/');
}

void QueueCleanDownloaded(BaseTransfer& folder) {
    const std::shared_ptr<SyncFilesController>& files = folder.GetFilesController();
    // Cleaning applies to selective sync folders only; for any other folder, or one without a
    // files controller, the request is dropped silently.
    if (!folder.IsSelectiveSync() || !files) return;
    LogAlways("Clearing folder contents for selective sync folder '%s'.",
              folder.GetFolderName().c_str());
    files->GetUpkeep().QueueCleanDownloadedFiles();
}

}  // namespace

// ---------------------------------------------------------------------------
// The preference switches that folders and jobs share

void SyncJSApi::ReadFolderPrefs(BaseTransfer& transfer, BencodedDict& out) {
    // Fills the switches that ApplyFolderPrefs can set, plus states that can only be read, such as
    // "iswritable". Null settings, a null key or a transfer that is no SyncFolder turn the
    // matching switches false.
    const std::shared_ptr<TransferSettings> settings = SettingsOf(transfer);
    auto* folder = dynamic_cast<SyncFolder*>(&transfer);
    // Shows what is in force, not just what is stored: with kRelayOff on, this reads false even
    // when the setting is true.
    out.SetBool("relay", !HasDebugFeature(debug_feature::kRelayOff) &&
                             SettingBool(settings, TS_folder_defaults_use_relay));
    out.SetBool("usetracker", SettingBool(settings, TS_folder_defaults_use_tracker));
    // Stored as a mode number, so any value but 0 counts as on.
    out.SetBool("searchlan", settings != nullptr &&
                                 settings->Get<int>(TS_folder_defaults_lan_discovery_mode) != 0);
    out.SetBool("usehosts", folder != nullptr && folder->GetKnownHosts().IsEnabled());
    const FolderKey* key = transfer.GetFolderKey();
    out.SetBool("iswritable", key != nullptr && key->CanWrite());
    // Any pause reason counts here, while ApplyFolderPrefs sets and lifts only the user's own. A
    // folder can therefore still read as paused after the user has unpaused it.
    out.SetBool("paused", transfer.GetFolderState().IsPausedBy(FolderState::kAnyPauseReason));
    out.SetBool("stopped", transfer.GetFolderState().IsStopped());
}

// Changes only the switches the request names; a missing key leaves its state alone. Stopping and
// pausing are carried out at once, the others are stored or handed on.
void SyncJSApi::ApplyFolderPrefs(BaseTransfer& transfer, const BencodedDict& params) {
    const std::shared_ptr<TransferSettings> settings = SettingsOf(transfer);
    auto* folder = dynamic_cast<SyncFolder*>(&transfer);
    // Shared by all the tests below. Each use follows a true TextParam, so a value left over from
    // an earlier switch is not applied.
    bool on = false;
    if (TextParam(params, "relay", &on) && settings)
        settings->Set<bool>(TS_folder_defaults_use_relay, on);
    if (TextParam(params, "usetracker", &on) && settings)
        settings->Set<bool>(TS_folder_defaults_use_tracker, on);
    if (TextParam(params, "searchlan", &on)) core().SetLanDiscovery(&transfer, on);
    if (TextParam(params, "usehosts", &on) && folder != nullptr)
        folder->GetKnownHosts().SetEnabled(on);
    // Goes through the files controller, so for a transfer that has none the switch is ignored.
    if (TextParam(params, "override", &on)) {
        if (const std::shared_ptr<SyncFilesController>& files = transfer.GetFilesController())
            files->ConfigWatch().SetOverwriteChanges(on);
    }
    // Handled before "paused", so a request with stopped off and paused on starts the folder first
    // and then pauses it.
    if (TextParam(params, "stopped", &on)) {
        if (on)
            transfer.Stop(0);
        else
            transfer.Start(0);
    }
    if (TextParam(params, "paused", &on)) {
        if (on)
            transfer.Pause(BaseTransfer::kUserPauseReason, std::string());
        else
            transfer.Unpause(BaseTransfer::kUserPauseReason);
    }
    // Asked for once, after all the switches have been handled.
    core().RequestSave();
}

// ---------------------------------------------------------------------------
// Utilities

unsigned int SyncJSApi::ApiGetArchiveFilePath(const BencodedDict& params, BencodedDict& reply, P) {
    // Finds an archived file by its hash. A folder without a files controller or a trash folder
    // gives an empty path with kOk, not an error.
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BaseTransfer* folder = FolderByParam(core(), params, "folderid");
    if (folder == nullptr) return Fail(reply, "can't find folder by folderid");
    std::string text;
    if (!JSApiParams::GetText(params, "hash", &text)) return Fail(reply, "'hash' value is invalid");
    ByteVector hash;
    // The hash arrives as Base64. An empty text, one that does not decode and one that decodes to
    // nothing are all refused before the search.
    if (text.empty() || Base64DecodeString(text, hash) < 0 || hash.empty())
        return Fail(reply, "invalid hash is specified");
    std::string path;
    if (const std::shared_ptr<SyncFilesController>& files = folder->GetFilesController()) {
        if (const std::shared_ptr<SyncTrashFolder> trash = files->Disk().GetTrashFolder())
            path = trash->FindFileByHash(hash).path;
    }
    reply.SetText("value", path);
    return kOk;
}

// Gives the log's full path. A name that is not absolute is taken as relative to the storage
// folder.
unsigned int SyncJSApi::ApiLogPath(const BencodedDict&, BencodedDict& reply, P) {
    std::string name = LogGetFileName();
    if (name.empty()) name = "sync.log";
    std::string path = name;
    if (name[0] != '/') {
        path = std::string(GetStoragePath()) + "/" + name;
        // realpath fails while the log file does not exist yet; the joined path is then kept as it
        // is.
        if (char* canonical = realpath(path.c_str(), nullptr)) {
            path = canonical;
            free(canonical);
        }
    }
    reply.SetText("value", path);
    return kOk;
}

unsigned int SyncJSApi::ApiCheckForUpdate(const BencodedDict&, BencodedDict&, P) {
    // Without a desktop update framework the core asks the update server
    // itself, as the user asked.
    if (!front_end().CheckForUpdates()) {
        if (const std::shared_ptr<AutoUpdater> updater = core().GetAutoUpdater())
            updater->CheckNewVersion(AutoUpdater::kForced);
    }
    return kOk;
}

// Deletes the files that a removed folder left behind. It relies on ApiRemoveFolder having put the
// path into removed_paths_ earlier in this run; a path not listed there is answered with false and
// left alone.
unsigned int SyncJSApi::ApiDeletePath(const BencodedDict& params, BencodedDict& reply, P) {
    std::string path;
    if (!JSApiParams::GetText(params, "path", &path))
        return Fail(reply, "'path' parameter is required");
    LogAlways("Deleting folder by path '%s'\n", path.c_str());
    bool known = false;
    {
        // The mutex guards the list only and is released before the deletion, so a large tree does
        // not block others who need the list.
        std::lock_guard<std::recursive_mutex> hold(mutex());
        // The match is exact, byte for byte: "/data/a/" does not match a recorded "/data/a", so
        // the page must send the path as it was recorded.
        for (const std::string& removed : removed_paths_)
            if (removed.size() == path.size() &&
                memcmp(removed.data(), path.data(), path.size()) == 0)
                known = true;
    }
    // Only the place of a folder this run removed: any other path is the
    // user's, whatever the page asks.
    if (!known) {
        reply.SetBool("value", false);
        return kOk;
    }
    if (DeleteDirectoryTree(path)) {
        reply.SetBool("value", true);
        return kOk;
    }
    // Saved at once, because the logging and the calls after it may change errno.
    const int error = errno;
    LogAlways("Can't remove folder %s:  %d %s", path.c_str(), error, strerror(error));
    // Chosen by what is left on disk: a directory still there is reported as not empty, one that
    // is gone as no folder.
    const SYNC_ERROR code = DirectoryExists(path) ? SE_FS_FOLDER_NOT_EMPTY : SE_FS_NO_FOLDER;
    reply.SetInt("error", static_cast<int32_t>(code));
    reply.SetText("message", SyncErrorToText(code));
    reply.SetBool("value", false);
    return kOk;
}

// Selects a file or directory of a selective sync folder for download, or asks for its removal. A
// missing folder or the wrong mode is an error; a missing tree or an unknown path is answered with
// kOk and no change.
unsigned int SyncJSApi::ApiSetFileMode(const BencodedDict& params, BencodedDict& reply, P) {
    std::string id_text, path;
    JSApiParams::GetText(params, "folderid", &id_text);
    uint64_t id = 0;
    // Only an unreadable number is refused here. A missing or empty id stays 0 and ends in "No
    // folder with such id" below.
    if (!id_text.empty() && JSApiParams::GetUInt64(params, "folderid", &id) < 0)
        return Fail(reply, "'folderid' parameter must be a number");
    JSApiParams::GetText(params, "path", &path);
    const bool selected = JSApiParams::GetBool(params, "selected", false);
    const bool remove_from_all = JSApiParams::GetBool(params, "removefromall", false);
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BaseTransfer* folder = id != 0 ? core().FindFolderById(id) : nullptr;
    if (folder == nullptr) return Fail(reply, "No folder with such id");
    if (!folder->IsSelectiveSync()) return Fail(reply, "The folder is not in selective sync mode");
    const std::shared_ptr<SyncFilesController>& files = folder->GetFilesController();
    SyncFileEntryTree* tree = files ? files->GetTree() : nullptr;
    if (tree == nullptr) return kOk;
    // The tree is searched by paths without a leading slash: "/docs/a.txt" is looked up as
    // "docs/a.txt". An empty path and "/" both mean the root.
    SyncNode* node = (path.empty() || path == "/")
                         ? static_cast<SyncNode*>(tree->GetRoot())
                         : tree->Find(path[0] == '/' ? path.substr(1) : path);
    SyncFileEntry* entry = node != nullptr ? node->GetEntry() : nullptr;
    if (entry == nullptr) return kOk;
    const bool directory = entry->GetType() == kEntryFolder;
    // A file already in the wanted state needs no work. A directory always goes on, since its own
    // flag does not speak for its contents, and so does a removal from all devices, which reaches
    // beyond this device's state.
    if (!remove_from_all && !directory && selected == entry->IsSelectedForDownload()) return kOk;
    if (selected) {
        files->SelectFileForDownload(entry, path);
    } else if (const std::shared_ptr<FilesControllerStrategy>& strategy =
                   files->GetStrategyKeeper().Get()) {
        // `remove_from_all` matters only on this branch; a request with "selected" on ignores it
        // apart from the test above.
        strategy->RequestRemoval(entry, remove_from_all);
    }
    return kOk;
}

// Sets new rules only when the schedule is enabled and "rules" is present; every other combination
// switches it off, even "enabled" without rules. "enabled" counts as true when missing.
unsigned int SyncJSApi::ApiSetScheduler(const BencodedDict& params, BencodedDict& reply, P) {
    const bool enabled = JSApiParams::GetBool(params, "enabled", true);
    std::string rules;
    const bool has_rules = JSApiParams::GetText(params, "rules", &rules);
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    if (has_rules && enabled) {
        BencJson parsed(rules.data(), rules.size());
        // Rules that do not parse, or parse to nothing, leave the present schedule as it is.
        if (parsed.Succeeded() && parsed.GetResult().GetCount() > 0)
            core().SetScheduleRules(*parsed.GetResult().GetAt(0));
    } else {
        core().DisableSchedule();
    }
    return kOk;
}

// Tests the port by really binding a socket to it on the given interface and closing it again. The
// answer holds only for that moment: another program may take the port right afterwards.
unsigned int SyncJSApi::ApiIsPortFree(const BencodedDict& params, BencodedDict& reply, P) {
    std::string address_text;
    uint64_t port = 0;
    if (!JSApiParams::Has(params, "tcp")) return Fail(reply, "TCP/UDP is not specified");
    if (!JSApiParams::GetText(params, "interface", &address_text))
        return Fail(reply, "Interface is not specified");
    const int given = JSApiParams::GetUInt64(params, "port", &port);
    // GetUInt64 tells the cases apart: 0 is a missing port, a negative result an unreadable one.
    // The range test comes next, so 65535 passes and 65536 is refused.
    if (given == 0) return Fail(reply, "Port is not specified");
    if (given < 0 || port > 65535) return Fail(reply, "'port' parameter value is invalid");
    const bool tcp = JSApiParams::GetBool(params, "tcp", false);
    SockAddr address;
    bool free_port = false;
    if (ParseSockAddr(address_text + ":" + std::to_string(port), &address)) {
        // The socket's family has to match the address, or bind would fail for a port that is
        // free. SOCK_CLOEXEC keeps a child process started meanwhile from holding the port.
        const int socket_fd = socket(address.family == AF_INET ? AF_INET : AF_INET6,
                                     (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        if (socket_fd >= 0) {
            sockaddr_storage native{};
            const socklen_t length = address.ToSockaddr(&native);
            // Any bind failure reads as "not free", including an interface address this machine
            // does not have or a low port the process may not use.
            free_port = bind(socket_fd, reinterpret_cast<sockaddr*>(&native), length) == 0;
            close(socket_fd);
        }
    }
    reply.SetBool("value", free_port);
    return kOk;
}

// The folder is named by "id" here, not by "folderid". Without a files controller there is nothing
// to scan, and the answer is still kOk.
unsigned int SyncJSApi::ApiRescanFolder(const BencodedDict& params, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BaseTransfer* folder = FolderByParam(core(), params, "id");
    if (folder == nullptr) return Fail(reply, "Can't find folder by id");
    if (const std::shared_ptr<SyncFilesController>& files = folder->GetFilesController())
        files->ForceScanPath(std::string());
    return kOk;
}

// ---------------------------------------------------------------------------
// Removal, preferences, sync mode, known hosts and moves

unsigned int SyncJSApi::ApiRemoveFolder(const BencodedDict& params, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    uint64_t id = 0;
    const bool has_id = JSApiParams::GetUInt64(params, "folderid", &id) == 1 && id != 0;
    const bool from_all = JSApiParams::GetBool(params, "fromalldevices", false);
    BaseTransfer* folder = has_id ? core().FindFolderById(id) : nullptr;
    if (folder != nullptr) {
        // One share may stand for several folders, so a list of paths comes back. The files stay
        // on disk.
        const std::vector<std::string> paths = core().RemoveFoldersOfShare(folder, from_all);
        for (const std::string& path : paths)
            LogAlways("Folder being removed from %s and the files at '%s' are being preserved.",
                      from_all ? "all devices" : "this device", path.c_str());
        if (!paths.empty()) {
            // Remembered so that ApiDeletePath will accept these paths later. The mutex is taken
            // while the core lock is held; code that takes both must keep this order, or two
            // threads could block each other.
            std::lock_guard<std::recursive_mutex> hold(mutex());
            removed_paths_.insert(removed_paths_.end(), paths.begin(), paths.end());
        }
        return kOk;
    }
    std::string name;
    // Reached only when no folder of this device has the id. The name is fetched for the log
    // before the record is removed.
    if (has_id && core().FindDeviceFolderRecord(id, &name)) {
        LogAlways("Disconnected folder '%s' removed from folder list and all other devices.",
                  name.c_str());
        if (!core().RemoveDeviceFolderRecord(id))
            return Fail(reply, "Can't remove the folder from other devices");
        return kOk;
    }
    return Fail(reply, "'folder' parameter is required and must be valid");
}

// Collects what the preferences page shows: the shared switches from ReadFolderPrefs, then the
// trash switch, the secrets the key allows and the priority. Only reads; ApiSetFolderPref is its
// counterpart.
unsigned int SyncJSApi::ApiFolderPref(const BencodedDict& params, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BaseTransfer* transfer = FolderByParam(core(), params, "id");
    if (transfer == nullptr) return Fail(reply, "can't find folder by folderid");
    auto* folder = dynamic_cast<SyncFolder*>(transfer);
    const std::shared_ptr<SyncFilesController>& files = transfer->GetFilesController();
    BencodedDict value;
    ReadFolderPrefs(*transfer, value);
    value.SetBool("selectivesync", transfer->IsSelectiveSync());
    // The folder's own setting is the fallback; when a trash folder exists, its state wins.
    bool to_trash = folder != nullptr && folder->IsDeleteToTrash();
    if (files) {
        if (const std::shared_ptr<SyncTrashFolder> trash = files->Disk().GetTrashFolder())
            to_trash = trash->IsEnabled();
    }
    value.SetBool("deletetotrash", to_trash);
    const FolderKey* key = transfer->GetFolderKey();
    // A managed key gives no secret, so all the secret fields below are left out for it.
    const std::shared_ptr<SyncSecret> secret =
        key != nullptr && !key->IsManaged() ? key->GetSecret() : nullptr;
    if (secret) {
        value.SetInt("secrettype", secret->GetAccessType());
        value.SetBool("canencrypt", secret->CanEncrypt());
        // Weaker secrets are shown only when the held one can give them: the read-only text needs
        // write access, the encrypted one CanEncrypt.
        if (secret->CanWrite()) value.SetText("readonlysecret", secret->GetReadOnlySecretText());
        if (secret->CanEncrypt())
            value.SetText("encryptedsecret", secret->GetEncryptedSecretText());
    }
    // Offered only for folders this device cannot write to and that have a files controller, the
    // object through which ApplyFolderPrefs sets it.
    if ((key == nullptr || !key->CanWrite()) && files)
        value.SetBool("override", SettingBool(SettingsOf(*transfer), TS_overwrite_changes));
    value.SetInt64("transferpriority", transfer->GetFilePriorityType());
    reply.Insert("value", value);
    return kOk;
}

unsigned int SyncJSApi::ApiSetFolderPref(const BencodedDict& params, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BaseTransfer* transfer = FolderByParam(core(), params, "id");
    if (transfer == nullptr) return Fail(reply, "can't find folder by folderid");
    // The priority is checked first so that a refused request changes
    // nothing: a page that sends a bad priority gets no half-applied form.
    std::string priority_text;
    int64_t priority = 0;
    if (!JSApiParams::GetText(params, "transferpriority", &priority_text) || priority_text.empty())
        return Fail(reply, "Priority value is not valid");
    if (JSApiParams::GetInt64(params, "transferpriority", &priority) != 1) priority = 0;
    // The cast makes one test cover both ends: -1 becomes 4294967295 and is refused like 5, while
    // 0 to 4 pass.
    if (static_cast<uint32_t>(priority) > 4) return Fail(reply, "Priority value is not valid");

    ApplyFolderPrefs(*transfer, params);
    auto* folder = dynamic_cast<SyncFolder*>(transfer);
    const std::shared_ptr<SyncFilesController>& files = transfer->GetFilesController();
    bool to_trash = false;
    if (TextParam(params, "deletetotrash", &to_trash)) {
        // Set in both places, because ApiFolderPref reads the trash folder's state when there is
        // one and the folder's setting otherwise.
        if (folder != nullptr) folder->SetDeleteToTrash(to_trash);
        if (files) {
            if (const std::shared_ptr<SyncTrashFolder> trash = files->Disk().GetTrashFolder())
                trash->SetDeleteToTrash(to_trash);
        }
    }
    if (JSApiParams::GetBool(params, "clearfoldercontents", false)) QueueCleanDownloaded(*transfer);
    transfer->OnSetTransferPriority(static_cast<int32_t>(priority));
    // ApplyFolderPrefs has asked for a save already, but before the trash switch and the priority
    // were changed.
    core().RequestSave();
    return kOk;
}

// Switches the sync mode, clears the downloaded files, or does both; without "selectivesync" in
// the request the mode stays. The outcome is in value's "error", and the action returns kOk even
// when the switch was refused.
unsigned int SyncJSApi::ApiSetSelectiveSync(const BencodedDict& params, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BaseTransfer* transfer = FolderByParam(core(), params, "folderid");
    if (transfer == nullptr) return Fail(reply, "can't find folder by folderid");
    const bool clear = JSApiParams::GetBool(params, "clearfoldercontents", false);
    SYNC_ERROR code = SE_NO_ERROR;
    if (JSApiParams::Has(params, "selectivesync")) {
        const bool on = JSApiParams::GetBool(params, "selectivesync", false);
        LogAlways("Folder sync level being set to %s sync mode for folder '%s'%s.",
                  on ? "selective" : "full", transfer->GetFolderName().c_str(),
                  !on     ? ""
                  : clear ? " and download files will be purged"
                          : " and downloaded files will be preserved");
        auto* folder = dynamic_cast<SyncFolder*>(transfer);
        // Only a SyncFolder can change its mode; any other transfer gets SE_OPERATION_DENIED.
        code = folder != nullptr ? folder->SetSelectiveSync(on, 0, nullptr) : SE_OPERATION_DENIED;
        core().RequestSave();
    }
    // Comes after the switch, because QueueCleanDownloaded tests the folder's current mode. A
    // refused switch clears nothing.
    if (code == SE_NO_ERROR && clear) QueueCleanDownloaded(*transfer);
    BencodedDict value;
    value.SetInt("error", static_cast<int32_t>(code));
    if (code != SE_NO_ERROR) value.SetText("message", SyncErrorToText(code));
    reply.Insert("value", value);
    return kOk;
}

unsigned int SyncJSApi::ApiKnownHosts(const BencodedDict& params, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BaseTransfer* transfer = FindTransferForAction(params);
    if (transfer == nullptr) return Fail(reply, "can't find folder by folderid");
    BencodedList list;
    // A transfer that is no SyncFolder has no known hosts and gets an empty list, not an error.
    // The index starts at 0 and follows the list's order.
    if (auto* folder = dynamic_cast<SyncFolder*>(transfer)) {
        int32_t index = 0;
        for (const std::string& host : folder->GetKnownHosts().ToStringList()) {
            BencodedDict* item = list.AppendDict();
            item->SetText("peer", host);
            item->SetInt("index", index++);
        }
    }
    reply.Insert("value", list);
    return kOk;
}

unsigned int SyncJSApi::ApiSetKnownHosts(const BencodedDict& params, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BaseTransfer* transfer = FindTransferForAction(params);
    if (transfer == nullptr) return Fail(reply, "'folderid', 'hosts' parameters are required");
    std::string hosts;
    JSApiParams::GetText(params, "hosts", &hosts);
    // The text replaces the stored list whole, so the page has to send the hosts to keep along
    // with the new ones.
    if (const std::shared_ptr<TransferSettings> settings = SettingsOf(*transfer))
        settings->Set<std::string>(TS_folder_defaults_known_hosts, hosts);
    core().RequestSave();
    return kOk;
}

// Moves a folder to a new path. The tests below run in order and the first that fails sets the
// code, so SetPath is reached only by a path that passed them all. The code is returned as
// "value", with 0 or an error, and the action returns kOk.
unsigned int SyncJSApi::ApiUpdatePath(const BencodedDict& params, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BaseTransfer* transfer = FolderByParam(core(), params, "folderid");
    if (transfer == nullptr) return Fail(reply, "can't find folder by folderid");
    std::string path;
    if (!JSApiParams::GetText(params, "newpath", &path))
        return Fail(reply, "'newpath' parameter is required");
    // Trimmed before the tests, so a path of blanks counts as empty.
    path = TrimWhitespace(path);
    const bool force = JSApiParams::GetBool(params, "force", false);
    auto* folder = dynamic_cast<SyncFolder*>(transfer);
    // This code is left standing when the path is fine but the transfer is no SyncFolder and
    // cannot be moved.
    SYNC_ERROR code = SE_SM_INVALID_FOLDER_TYPE;
    std::string canonical;
    // A folder goes only where a new folder could be made: the directory
    // root's answer holds for a move as for an add. Neither inside the
    // program's storage folder nor around it: the folder would share the
    // program's own keys and states, or sync them away.
    if (path.empty() || path.find('\0') != std::string::npos)
        code = SE_FS_NO_FOLDER;
    else if (!core().IsPathAllowed(path, 0, &canonical))
        code = SE_FS_RESTRICTED_AREA;
    else if (IsInStorageFolder(path))
        code = SE_FS_RESTRICTED_AREA;
    else if (folder != nullptr)
        code = folder->SetPath(path, force);
    // Nothing has changed after a refusal, so only a successful move is saved.
    if (code == SE_NO_ERROR) core().RequestSave();
    reply.SetInt("value", static_cast<int32_t>(code));
    return kOk;
}
