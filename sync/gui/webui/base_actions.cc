// The base actions of every API object.
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "sync/core/core_lock.h"
#include "sync/core/core_state.h"
#include "sync/core/sync_event.h"
#include "sync/core/sync_log_controller.h"
#include "sync/folder_status/folder_state.h"
#include "sync/fs/folder_strategy_keeper.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/gui/ui_front_end.h"
#include "sync/gui/webui/js_api.h"
#include "sync/gui/webui/ui_core.h"
#include "sync/http/webui_server_settings.h"
#include "sync/jobs/transfer_job.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/settings_file.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/strfmt.h"
#include "sync/util/string/string_parse.h"
#include "sync/util/util_helpers.h"
#include "sync/util/version.h"

namespace {

using P = SyncApiActionSource;

// Folder ids go to the pages as decimal text, because a JavaScript number holds integers exactly
// only up to 2^53 while an id uses the full unsigned 64-bit range.
std::string IdText(uint64_t id) {
    return Strfmt_String("%Lu", static_cast<unsigned long long>(id));
}

// Capacity and free bytes of the volume that holds the path; 0 when unknown.
void DiskFigures(const std::string& path, int64_t* total, int64_t* free_bytes) {
    *total = 0;
    *free_bytes = 0;
    // The sizes are counted in f_frsize units, so 1000 blocks of 4096 bytes give 4096000. Both
    // factors are widened to 64 bits before multiplying. f_bavail is the space open to ordinary
    // users, so the free figure leaves out blocks reserved for root.
    struct statvfs info {};
    if (path.empty() || statvfs(path.c_str(), &info) != 0) return;
    *total = static_cast<int64_t>(info.f_blocks) * static_cast<int64_t>(info.f_frsize);
    *free_bytes = static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

// Looks a setting up by name and returns its value as text. An empty optional means that the name
// itself is unknown, so callers can tell this from a setting whose text is empty.
std::optional<std::string> SettingValue(const char* key) {
    const uint32_t id = FindSettingId(key);
    if (id == kSettingIdNotFound) return std::nullopt;
    return GetSettingValueText(id, kSettingTextNormal, true);
}

// The default stands in only for an unknown setting name. Text that exists goes to StrToBool
// whatever it holds.
bool SettingBool(const char* key, bool def) {
    std::optional<std::string> text = SettingValue(key);
    return text ? StrToBool(*text) : def;
}

// Unlike SettingBool, this falls back in two cases: the name is unknown, or StrToInt64 rejects the
// text. A setting with unreadable text thus reads as def, not as 0.
int64_t SettingInt(const char* key, int64_t def) {
    std::optional<std::string> text = SettingValue(key);
    if (!text) return def;
    int64_t value = 0;
    return StrToInt64(text->c_str(), &value) == kStrToIntOk ? value : def;
}

}  // namespace

// Returns a copy of the text that ApiSetLocalStorage stores, so the caller's string does not
// change when a later request replaces the stored one.
std::string BaseJSApi::GetLocalStorage() const {
    return core_->GetGeneralSettings().webui_local_storage.Copy();
}

// Binds the action names that requests carry to their handlers. The strings are the interface the
// pages call, so renaming one breaks its callers even though the code still builds. The handlers
// share one signature: they read the parameters, fill the reply and return kOk or a failure code.
void BaseJSApi::RegisterBaseActions() {
    RegisterAction("getsysteminfo", &BaseJSApi::ApiGetSystemInfo);
    RegisterAction("version", &BaseJSApi::ApiVersion);
    RegisterAction("getappinfo", &BaseJSApi::ApiGetAppInfo);
    RegisterAction("pause", &BaseJSApi::ApiPause);
    RegisterAction("setpause", &BaseJSApi::ApiSetPause);
    RegisterAction("getsyncfolders", &BaseJSApi::ApiGetSyncFolders);
    RegisterAction("getstatuses", &BaseJSApi::ApiGetStatuses);
    RegisterAction("settings", &BaseJSApi::ApiSettings);
    RegisterAction("ostype", &BaseJSApi::ApiOsType);
    RegisterAction("history", &BaseJSApi::ApiHistory);
    RegisterAction("localstorage", &BaseJSApi::ApiLocalStorage);
    RegisterAction("setlocalstorage", &BaseJSApi::ApiSetLocalStorage);
    RegisterAction("getlockedfiles", &BaseJSApi::ApiGetLockedFiles);
    RegisterAction("log", &BaseJSApi::ApiLog);
    RegisterAction("debugmode", &BaseJSApi::ApiDebugMode);
    RegisterAction("setdebugmode", &BaseJSApi::ApiSetDebugMode);
    RegisterAction("sleep", &BaseJSApi::ApiSleep);
    RegisterAction("getwebuicontext", &BaseJSApi::ApiGetWebuiContext);
    RegisterAction("getdriveinfo", &BaseJSApi::ApiGetDriveInfo);
    RegisterAction("getfileslist", &BaseJSApi::ApiGetFilesList);
    RegisterAction("getscheduler", &BaseJSApi::ApiGetScheduler);
    RegisterAction("shutdown", &BaseJSApi::ApiShutdown);
    RegisterAction("getsyncjobs", &BaseJSApi::ApiGetSyncJobs);
    RegisterAction("getwarnings", &BaseJSApi::ApiGetWarnings);
    RegisterAction("getwarninginfo", &BaseJSApi::ApiGetWarningInfo);
    RegisterAction("ignorewarning", &BaseJSApi::ApiIgnoreWarning);
    RegisterAction("openjoblocation", &BaseJSApi::ApiOpenJobLocation);
    RegisterAction("rechecklockedfiles", &BaseJSApi::ApiRecheckLockedFiles);
    RegisterAction("buildnosourcewarningtree", &BaseJSApi::ApiBuildNoSourceWarningTree);
    RegisterAction("getnosourcewarningtree", &BaseJSApi::ApiGetNoSourceWarningTree);
    RegisterAction("getcoreerrors", &BaseJSApi::ApiGetCoreErrors);
    RegisterAction("getperformancewarnings", &BaseJSApi::ApiGetPerformanceWarnings);
    RegisterAction("getinvalidatedfileswarningtree", &BaseJSApi::ApiGetInvalidatedFilesWarningTree);
    RegisterAction("fixinvalidatedfiles", &BaseJSApi::ApiFixInvalidatedFiles);
    RegisterAction("ignoreinvalidatedfiles", &BaseJSApi::ApiIgnoreInvalidatedFiles);
}

unsigned int BaseJSApi::ApiGetSystemInfo(const BencodedDict&, BencodedDict& reply, P) {
    BencodedDict value;
    // This reference keeps the platform object alive across the three calls made on it below.
    const std::shared_ptr<PlatformServices> platform = core_->GetPlatform();
    value.SetText("os", platform->GetOSName());
    value.SetText("language", platform->GetSystemLanguage());
    value.SetText("username", front_end_->GetFullUserName());
    value.SetText("hostname", platform->GetComputerName());
    value.SetText("vendor", core_->GetGeneralSettings().vendor.Copy());
    value.SetBool("is_server", false);
    value.SetInt("cc", core_->GetGeneralSettings().campaign_code.load());
    reply.Insert("value", value);
    return kOk;
}

unsigned int BaseJSApi::ApiVersion(const BencodedDict&, BencodedDict& reply, P) {
    const Version version = Version::GetCurrentFull();
    // The text sits directly under "value", for example "3.1.4 (15)" for major 3, minor 1, build 4
    // and revision 15.
    reply.SetText("value", Strfmt_String("%d.%d.%d (%d)", version.major, version.minor,
                                         version.build, version.revision));
    return kOk;
}

// The placeholder flag is read live from the general settings, while "branding" is a constant 0 in
// this reply.
unsigned int BaseJSApi::ApiGetAppInfo(const BencodedDict&, BencodedDict& reply, P) {
    BencodedDict value;
    value.SetBool("placeholders_enabled", core_->GetGeneralSettings().enable_placeholders.load());
    value.SetInt64("install", GetInstallTime());
    value.SetInt("branding", 0);
    reply.Insert("value", value);
    return kOk;
}

unsigned int BaseJSApi::ApiPause(const BencodedDict&, BencodedDict& reply, P) {
    CoreLock lock;
    // The shutdown check comes after the lock, so the check and the reads that follow belong to
    // one hold of the core. The handlers below that take the lock keep the same order: lock,
    // check, then work.
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BencodedDict value;
    BencodedList sources;
    for (int32_t source : core_->GetPauseSources()) sources.AppendInt(source);
    value.Insert("sources", sources);
    // The page is told that pausing is allowed unless the setting says otherwise, which includes
    // the case where the setting name is unknown.
    value.SetBool("allowed", SettingBool("allow_pause_from_ui", true));
    reply.Insert("value", value);
    return kOk;
}

unsigned int BaseJSApi::ApiSetPause(const BencodedDict& params, BencodedDict& reply, P) {
    // A missing "value" has to be refused here, because GetBool below would read it as false and
    // the request would end a pause nobody asked to end. The check needs nothing from the core, so
    // it runs before the lock is taken.
    if (!JSApiParams::Has(params, "value")) return Fail(reply, "'value' parameter is required");
    const bool pause = JSApiParams::GetBool(params, "value", false);
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    core_->PauseByUser(pause);
    return kOk;
}

// Lists the folders the core holds, one dictionary for each, from the common transfer fields plus
// figures that only a SyncFolder has. The list stands at the top level of the reply under
// "folders", not inside "value".
unsigned int BaseJSApi::ApiGetSyncFolders(const BencodedDict&, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BencodedList folders;
    // While the state is still loading the reply is a success with an empty list. A page learns
    // from "loading" in ApiGetStatuses whether empty really means no folders.
    if (core_->IsStateLoaded()) {
        for (BaseTransfer* transfer : core_->GetFolders()) {
            if (transfer == nullptr || transfer->IsServiceFolder()) continue;
            // The cast may give null. Such a transfer is still listed, with zero archive figures,
            // a zero "last_modified" and "archive" false, so uses of folder below need their null
            // checks.
            auto* folder = dynamic_cast<SyncFolder*>(transfer);
            // A folder waiting to be deleted is hidden at once, although the core still has it in
            // its list.
            if (folder != nullptr && folder->IsDeletePending()) continue;
            BencodedDict* out = folders.AppendDict();
            // Writes the fields that folders share with the jobs of ApiGetSyncJobs. A field added
            // there shows up in both lists.
            WriteFolderDict(*transfer, *out);
            // ApiGetFilesList takes this same text back as its "folderid" parameter.
            out->SetText("folderid", IdText(transfer->GetTransferId()));
            out->SetBool("is_local", transfer->IsLocalSyncCopy());
            const std::string path = transfer->GetPath();
            out->SetText("path", path);
            out->SetText("name", transfer->GetFolderName());
            uint32_t archive_files = 0;
            uint64_t archive_bytes = 0;
            if (folder != nullptr) {
                out->SetInt64("last_modified", folder->GetLastModified());
                // Without a files controller the archive is not asked, and both figures keep their
                // initial 0.
                if (transfer->HasFilesController())
                    folder->GetArchiveInfo(&archive_files, &archive_bytes);
            } else {
                out->SetInt64("last_modified", 0);
            }
            out->SetInt64("archive_files", archive_files);
            out->SetInt64("archive_size", static_cast<int64_t>(archive_bytes));
            out->SetBool("archive", folder != nullptr && folder->IsArchive());
            int64_t total = 0, free_bytes = 0;
            // The figure describes the volume, not the folder, so folders on one volume report the
            // same free space. An empty path or one that statvfs cannot read gives 0.
            DiskFigures(path, &total, &free_bytes);
            out->SetInt64("available_space", free_bytes);
            out->SetInt64("synclevel", transfer->IsSelectiveSync() ? 1 : 2);
            out->SetInt64("transferpriority", transfer->GetPriority());
            const FolderKey* key = transfer->GetFolderKey();
            // The field is left out when the folder has no valid key, so its absence means "not
            // known" and is not the same as false.
            if (key != nullptr && key->IsValid()) out->SetBool("ismanaged", key->IsManaged());
        }
    }
    // The device folder's records of folders not held here join once the
    // device folder answers through this interface.
    reply.Insert("folders", folders);
    return kOk;
}

// Gives the figures for a status line. It takes this object's own mutex instead of the core lock,
// as ApiGetPerformanceWarnings does. The mutex is recursive, so a thread that already holds it can
// enter again.
unsigned int BaseJSApi::ApiGetStatuses(const BencodedDict&, BencodedDict& reply, P) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BencodedDict value;
    // The load state is read once and kept. Asking again for the branch below could give another
    // answer if loading ended in between, and the reply would then say "loading" without the
    // "progress" that belongs to it.
    const bool loaded = core_->IsStateLoaded();
    value.SetBool("loading", !loaded);
    value.SetInt64("cpu", core_->GetCpuLoad());
    if (loaded) {
        BencodedDict speed;
        speed.SetInt64("upspeed", core_->GetUploadSpeed());
        speed.SetInt64("downspeed", core_->GetDownloadSpeed());
        value.Insert("speed", speed);
        value.SetInt64("disk", core_->GetDiskLoad());
        // The state object may be missing even after loading, in which case both counts are 0. The
        // shared pointer keeps it alive between the two reads.
        std::shared_ptr<CoreState> state = core_->GetCoreState();
        value.SetInt64("errors", state ? state->GetErrorCount() : 0);
        value.SetInt64("warnings", state ? state->GetWarningCount() : 0);
    } else {
        // While loading, the reply carries "progress" in place of "speed", "disk", "errors" and
        // "warnings", so a page must look at "loading" before it reads any of these.
        const UiLoadProgress progress = core_->GetLoadProgress();
        BencodedDict figures;
        figures.SetInt64("total", progress.total);
        figures.SetInt64("loaded", progress.loaded);
        figures.SetInt64("entries_total", progress.entries_total);
        figures.SetInt64("entries_loaded", progress.entries_loaded);
        figures.SetInt64("entries_current", progress.entries_current);
        figures.SetInt64("avg_speed", progress.avg_speed);
        value.Insert("progress", figures);
    }
    reply.Insert("value", value);
    return kOk;
}

// Gathers the preferences page's values from several owners: the general settings, the core, the
// front end, settings looked up by name, and the web interface's own settings.
unsigned int BaseJSApi::ApiSettings(const BencodedDict&, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BencodedDict value;
    // This is a reference to the live settings, not a snapshot. The fields are loaded one at a
    // time as the reply is built.
    const GeneralSettings& general = core_->GetGeneralSettings();
    value.SetText("devicename", core_->GetDeviceName());
    value.SetInt("listeningport", general.bind_port.load());
    value.SetBool("portmapping", general.upnp.load());
    value.SetInt("dlrate", general.max_dl_rate.load());
    value.SetInt("ulrate", general.max_ul_rate.load());
    value.SetBool("check_update", front_end_->IsCheckForUpdateEnabled());
    value.SetBool("silent_update", general.silent_auto_updates.load());
    value.SetBool("autostart", front_end_->IsAutoStartEnabled());
    value.SetBool("show_notifications", SettingBool("show_notifications", true));
    value.SetBool("display_new_version", general.display_new_version.load());
    value.SetBool("show_copy_key", general.show_copy_key.load());
    value.SetBool("debug_logging", core_->IsDebugLoggingEnabled());
    // No device folder answers yet.
    value.SetInt("defaultsynclevel", -1);
    // The "_config" flags come from two sources: three from these facts about the configuration,
    // and the two for paths from whether the named setting is read-only.
    const UiConfigFacts facts = core_->GetConfigFacts();
    value.SetBool("webui_config", facts.listen_configured);
    value.SetBool("userpass_config", facts.credentials_configured);
    value.SetBool("folders_storage_path_config", IsSettingReadOnlyByName("folders_storage_path"));
    value.SetBool("files_default_path_config", IsSettingReadOnlyByName("files_default_path"));
    value.SetBool("listeningport_config", facts.port_configured);
    const std::pair<std::string, uint16_t> listen =
        SplitHostPort(core_->GetWebuiSettings().GetListen());
    value.SetBool("webui_localhost", listen.first == "127.0.0.1");
    value.SetInt64("webui_port", listen.second);
    value.SetInt64("history_max_events", SettingInt("history_max_events", 1000));
    reply.Insert("value", value);
    return kOk;
}

unsigned int BaseJSApi::ApiOsType(const BencodedDict&, BencodedDict& reply, P) {
    reply.SetText("value", core_->GetPlatform()->GetOSName());
    return kOk;
}

// Returns logged events, filtered by lowest time and lowest id and cut to a length. With "order" 1
// the walk starts at the oldest event, and with 0 or no order it uses ForEachEvent. The numbers
// are checked before the lock is taken, so a malformed request never waits for the core.
unsigned int BaseJSApi::ApiHistory(const BencodedDict& params, BencodedDict& reply, P) {
    int64_t start = 0, length = 0, start_id = 0;
    uint64_t order = 0;
    // The number readers return a negative value for a malformed parameter and 0 for an absent
    // one. Absent parameters therefore pass these checks and keep their initial 0, which the
    // filter below treats as "no limit".
    if (JSApiParams::GetInt64(params, "start", &start) < 0)
        return Fail(reply, "'start' value is invalid");
    if (JSApiParams::GetInt64(params, "startid", &start_id) < 0)
        return Fail(reply, "'startid' value is invalid");
    if (JSApiParams::GetInt64(params, "length", &length) < 0)
        return Fail(reply, "'length' value is invalid");
    if (JSApiParams::GetUInt64(params, "order", &order) < 0 || order > 1)
        return Fail(reply, "'order' value is invalid");
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BencodedList events;
    int64_t count = 0;
    // The walk calls this for each event, and the return value says whether to go on. A filtered
    // event returns true, so it is passed over without ending the walk or counting toward the
    // length.
    auto take = [&](const SyncEvent& event) {
        BencodedDict dict;
        // The event is turned into a dictionary before the filters, because they read "timestamp"
        // and "id" from it.
        event.ToDict(dict, true);
        // Both bounds are inclusive and work only when positive. With "startid" 10 and "length" 2,
        // the ids 9, 10, 11, 12 taken oldest first give 10 and 11.
        if (start > 0 && dict.GetInt64("timestamp") < start) return true;
        if (start_id > 0 && dict.GetInt64("id") < start_id) return true;
        events.Append(dict);
        ++count;
        // A negative length ends the walk after the first event that passes the filters. A length
        // of 0 never ends it, so every matching event is returned.
        if (length < 0) return false;
        return !(length > 0 && count >= length);
    };
    // Without a history the reply is still a success, with an empty list. The pointer declared
    // here keeps the log alive for the whole walk.
    if (std::shared_ptr<SyncLogController> history = core_->GetHistory()) {
        if (order == 1)
            history->ForEachEventOldestFirst(take);
        else
            history->ForEachEvent(take);
    }
    reply.Insert("value", events);
    return kOk;
}

unsigned int BaseJSApi::ApiLocalStorage(const BencodedDict&, BencodedDict& reply, P) {
    reply.SetText("value", GetLocalStorage());
    return kOk;
}

unsigned int BaseJSApi::ApiSetLocalStorage(const BencodedDict& params, BencodedDict& reply, P) {
    std::string text;
    // Empty text is refused the same way as a missing parameter, so this action can replace the
    // stored text but cannot clear it.
    if (!JSApiParams::GetText(params, "value", &text) || text.empty())
        return Fail(reply, "'value' parameter is required");
    core_->GetGeneralSettings().webui_local_storage.Set(text);
    // Applying comes after Set, so the settings are applied with the new text already in place.
    core_->ApplySettings(true);
    return kOk;
}

unsigned int BaseJSApi::ApiGetLockedFiles(const BencodedDict& params, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BaseTransfer* transfer = FindTransferForAction(params);
    if (transfer == nullptr) return Fail(reply, "can't find transfer by id");
    const std::shared_ptr<SyncFilesController>& files = transfer->GetFilesController();
    if (!files) return Fail(reply, "can't get locked files");
    // The default of 50 survives when the request gives no limit. An explicit 0 is refused and
    // does not mean "unlimited".
    uint64_t limit = 50;
    const int given = JSApiParams::GetUInt64(params, "limit", &limit);
    if (given < 0 || (given > 0 && limit == 0)) return Fail(reply, "'limit' has invalid value");
    std::vector<SyncFileEntry*> locked;
    // Larger limits are cut to 1048576 (1 << 20) without an error. The cut is made on the 64-bit
    // value, before the cast to size_t.
    files->GetUpkeep().GetLockedFiles(&locked,
                                      static_cast<size_t>(std::min<uint64_t>(limit, 1u << 20)));
    BencodedDict value;
    BencodedList list;
    int64_t count = 0;
    // These are plain pointers to entries, used only within this hold of the core lock. What the
    // reply needs is read out here.
    for (SyncFileEntry* entry : locked) {
        if (entry == nullptr) continue;
        BencodedDict* item = list.AppendDict();
        item->SetText("path", entry->GetPath());
        // When an entry has both errors, 2 wins over 1, and 0 means that neither is set at this
        // moment.
        const int32_t kind = entry->HasFSError(2) ? 2 : entry->HasFSError(1) ? 1 : 0;
        item->SetInt("lock", kind);
        item->SetInt("fs_error", static_cast<int32_t>(entry->GetFSErrorType()));
        // Only entries that still show one of the two errors are counted, so "count" can be lower
        // than the list's length: kinds 2, 1 and 0 list three entries and count two.
        if (kind != 0) ++count;
    }
    value.Insert("locked_files", list);
    value.SetInt64("count", count);
    reply.Insert("value", value);
    return kOk;
}

unsigned int BaseJSApi::ApiLog(const BencodedDict& params, BencodedDict& reply, P) {
    std::string text;
    if (!JSApiParams::GetText(params, "value", &text))
        return Fail(reply, "'value' parameter is required");
    // The page's text is passed as an argument and not as the format, so a percent sign in it is
    // logged as it stands. Empty text is accepted and logs just the prefix.
    LogMessage(LOG_JS, "JS: %s", text.c_str());
    return kOk;
}

unsigned int BaseJSApi::ApiDebugMode(const BencodedDict&, BencodedDict& reply, P) {
    // This is the user interface's debug switch, which is separate from the "debug_logging" state
    // that ApiSettings reports.
    reply.SetBool("value", core_->IsUiDebugOn());
    return kOk;
}

unsigned int BaseJSApi::ApiSetDebugMode(const BencodedDict& params, BencodedDict& reply, P) {
    // Without this check a request lacking "value" would be read as false and switch debugging
    // off.
    if (!JSApiParams::Has(params, "value")) return Fail(reply, "'value' parameter is required");
    core_->SetUiDebug(JSApiParams::GetBool(params, "value", false));
    return kOk;
}

unsigned int BaseJSApi::ApiSleep(const BencodedDict& params, BencodedDict& reply, P source) {
    // The browser's actions run on the core's own thread: a wait there holds
    // every folder and every other client.
    if (source == SyncApiActionSource::WebUI) return Fail(reply, "Action is not available");
    uint64_t ms = 0;
    // The three results are kept apart: 0 for an absent time, negative for a malformed one, and
    // otherwise ms is filled in.
    const int given = JSApiParams::GetUInt64(params, "time", &ms);
    if (given == 0) return Fail(reply, "'time' parameter is required");
    if (given < 0) return Fail(reply, "'time' parameter value is invalid");
    // A longer time is shortened to kMaxSleepMs and the action still succeeds, so a caller cannot
    // take kOk as proof that the full time has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint64_t>(ms, kMaxSleepMs)));
    return kOk;
}

unsigned int BaseJSApi::ApiGetWebuiContext(const BencodedDict&, BencodedDict& reply, P) {
    reply.SetText("context", core_->GetWebuiSettings().GetContext());
    return kOk;
}

unsigned int BaseJSApi::ApiGetDriveInfo(const BencodedDict& params, BencodedDict& reply, P) {
    std::string path;
    // The result is not checked: without "path" the string stays empty, and DiskFigures answers
    // that with zeros. The reply is then a success with "total" and "free" both 0, the same as for
    // an unreadable path.
    JSApiParams::GetText(params, "path", &path);
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    int64_t total = 0, free_bytes = 0;
    DiskFigures(path, &total, &free_bytes);
    reply.SetInt64("total", total);
    reply.SetInt64("free", free_bytes);
    return kOk;
}

// Lists one level of a folder's tree: the direct children of the node at "path". Going deeper
// takes another request with the child's path. "requestid" is handed back unchanged so that the
// page can match replies to requests.
unsigned int BaseJSApi::ApiGetFilesList(const BencodedDict& params, BencodedDict& reply, P) {
    std::string id_text, path, request_id;
    JSApiParams::GetText(params, "folderid", &id_text);
    JSApiParams::GetText(params, "path", &path);
    JSApiParams::GetText(params, "requestid", &request_id);
    uint64_t id = 0;
    // The id is read as text first so that an empty one skips the number check. It then stays 0
    // and ends at the "No folder" reply below, while text that is not a number gets its own
    // message.
    if (!id_text.empty() && JSApiParams::GetUInt64(params, "folderid", &id) < 0)
        return Fail(reply, "'folderid' parameter must be a number");
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BaseTransfer* folder = id != 0 ? core_->FindFolderById(id) : nullptr;
    if (folder == nullptr) return Fail(reply, "No folder with such id");
    const std::shared_ptr<SyncFilesController>& files = folder->GetFilesController();
    // A folder without a files controller or without a tree leaves the node null, so it gets the
    // same reply as an unknown path.
    SyncFileEntryTree* tree = files ? files->GetTree() : nullptr;
    SyncNode* node = nullptr;
    if (tree != nullptr) {
        // An empty path and "/" both name the root. Otherwise one leading slash is dropped, so
        // "/docs/a" is looked up as "docs/a".
        node = (path.empty() || path == "/") ? static_cast<SyncNode*>(tree->GetRoot())
                                             : tree->Find(path[0] == '/' ? path.substr(1) : path);
    }
    if (node == nullptr) return Fail(reply, "Node for specified path does not exist");
    BencodedDict value;
    value.SetText("requestid", request_id);
    // This counts all children of the node, including those the loop leaves out, so it can be
    // greater than the number of listed files.
    value.SetInt64("totalsize", node->GetChildCount());
    BencodedList list;
    for (uint32_t i = 0; i < node->GetChildCount(); ++i) {
        SyncNode* child = node->GetChild(i);
        SyncFileEntry* entry = child != nullptr ? child->GetEntry() : nullptr;
        // Skips children without an entry and those whose entry IsCreated(true) rejects.
        if (entry == nullptr || !entry->IsCreated(true)) continue;
        BencodedDict* item = list.AppendDict();
        item->SetText("name", entry->GetName());
        item->SetInt("type", entry->GetType());
        item->SetBool("selectedfordownload", entry->IsSelectedForDownload());
        item->SetInt64("size", entry->GetSize());
        // The id is the child's index in the node, not its place in the list. If child 1 of 0, 1,
        // 2 is skipped, the listed ids are 0 and 2.
        item->SetInt("id", static_cast<int32_t>(i));
        const bool file = entry->GetType() == 1 || entry->GetType() == 5;
        // Progress is a fraction written as text: 1 piece of 4 gives "0.25". Testing the piece
        // count prevents a division by zero. Folders and empty files get no "progress" field at
        // all.
        if (file && entry->GetSize() != 0 && entry->GetTotalPieces() != 0)
            item->SetText("progress",
                          Strfmt_String("%.2f", static_cast<double>(entry->GetHaveCount()) /
                                                    entry->GetTotalPieces()));
    }
    value.Insert("files", list);
    reply.Insert("value", value);
    return kOk;
}

unsigned int BaseJSApi::ApiGetScheduler(const BencodedDict&, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BencodedList rules;
    // One call does two things: it fills the rules and returns whether the scheduler is on. It
    // therefore has to come before the rules are put into "value". "enabled" stands beside
    // "value", not inside it.
    reply.SetBool("enabled", core().GetScheduleRules(&rules));
    BencodedDict value;
    value.Insert("rules", rules);
    reply.Insert("value", value);
    return kOk;
}

unsigned int BaseJSApi::ApiShutdown(const BencodedDict& params, BencodedDict& reply, P) {
    // Force is on unless the request turns it off. With "force" false the handler neither checks
    // for a running shutdown nor cancels feedback, and goes straight to Quit.
    if (JSApiParams::GetBool(params, "force", true)) {
        // The lock lives only in this block, so it is released before Quit is called. Moving it
        // out to the function's scope would make Quit run with the core lock held.
        CoreLock lock;
        if (RefuseWhenShuttingDown(reply)) return kFailed;
        // A report half sent would be retried by nobody: it ends cancelled.
        core_->CancelActiveFeedback();
    }
    core_->Quit(std::string());
    return kOk;
}

// Lists the transfer jobs. The list is nested as "jobs" inside "value", unlike "folders" in
// ApiGetSyncFolders, which stands at the top level.
unsigned int BaseJSApi::ApiGetSyncJobs(const BencodedDict&, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BencodedDict value;
    BencodedList jobs;
    for (BaseTransfer* transfer : core_->GetTransferJobs()) {
        auto* job = dynamic_cast<TransferJob*>(transfer);
        // Drops null pointers as well as transfers of another type, since the cast yields null for
        // both.
        if (job == nullptr) continue;
        BencodedDict* out = jobs.AppendDict();
        out->SetInt("master", job->IsMasterShareFilesJob() ? 1 : 0);
        out->SetText("name", job->GetFolderName());
        out->SetInt("state", job->GetState());
        out->SetInt("type", job->GetJobType());
        out->SetText("path", job->GetPath());
        out->SetInt64("ttl", job->GetExpiration());
        WriteFolderDict(*job, *out);
    }
    value.Insert("jobs", jobs);
    reply.Insert("value", value);
    return kOk;
}

// The common start of the actions on one warning: it finds the transfer and reads "warning_id",
// writing "error" when either fails. The caller must hold the core lock and keep it while using
// the transfer, which is a plain pointer. The return value decides, not the pointer: with a bad
// warning id the transfer is already set.
bool BaseJSApi::FindWarningTarget(const BencodedDict& params, BencodedDict& reply,
                                  BaseTransfer** transfer, uint64_t* warning_id) {
    *transfer = FindTransferForAction(params);
    if (*transfer == nullptr) {
        reply.SetText("error", "can't find transfer by id");
        return false;
    }
    // Only the number's form is checked here. A warning id of 0 is accepted, and whether such a
    // warning exists is left to the caller's next step.
    const int given = JSApiParams::GetUInt64(params, "warning_id", warning_id);
    if (given == 0) {
        reply.SetText("error", "warning id is not specified");
        return false;
    }
    if (given < 0) {
        reply.SetText("error", "'warning_id' parameter value is invalid");
        return false;
    }
    return true;
}

unsigned int BaseJSApi::ApiGetWarnings(const BencodedDict& params, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BaseTransfer* transfer = FindTransferForAction(params);
    if (transfer == nullptr) return Fail(reply, "can't find transfer by id");
    BencodedList list;
    // Both switches default to true, so a request that names neither gets the widest form of the
    // list.
    transfer->GetFolderStatePtr()->SerializeWarnings(list,
                                                     JSApiParams::GetBool(params, "all", true),
                                                     JSApiParams::GetBool(params, "full", true));
    reply.Insert("value", list);
    return kOk;
}

unsigned int BaseJSApi::ApiGetWarningInfo(const BencodedDict& params, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BaseTransfer* transfer = nullptr;
    uint64_t warning = 0;
    if (!FindWarningTarget(params, reply, &transfer, &warning)) return kFailed;
    BencodedDict value;
    transfer->GetFolderState().GetWarningInfo(value, static_cast<size_t>(warning), true);
    // The folder state reports an unknown warning by writing nothing, so an empty dictionary is
    // the sign of failure. The error then goes out twice: as a number inside "value" and as text
    // at the top level.
    if (value.GetCount() == 0) {
        value.SetInt("error", 22);
        reply.Insert("value", value);
        reply.SetText("error", "no warning with specified id");
        return kFailed;
    }
    reply.Insert("value", value);
    return kOk;
}

unsigned int BaseJSApi::ApiIgnoreWarning(const BencodedDict& params, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BaseTransfer* transfer = nullptr;
    uint64_t warning = 0;
    if (!FindWarningTarget(params, reply, &transfer, &warning)) return kFailed;
    // The id is handed over as a position in the folder state's warnings, the same meaning it has
    // in WarningTree.
    transfer->GetFolderStatePtr()->IgnoreWarning(static_cast<size_t>(warning));
    return kOk;
}

unsigned int BaseJSApi::ApiOpenJobLocation(const BencodedDict& params, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    uint64_t id = 0;
    BaseTransfer* job = nullptr;
    // An absent, malformed or zero id all leave the job null and share one error. Only jobs are
    // searched, so a folder's id is not found here.
    if (JSApiParams::GetUInt64(params, "id", &id) == 1 && id != 0) job = core_->FindTransferJob(id);
    if (job == nullptr) return Fail(reply, "can't find job by id");
    const std::string path = job->GetPath();
    // A job whose path begins with "cloud:" has no local directory to show. The comparison also
    // copes with paths shorter than six characters, which simply do not match.
    if (path.compare(0, 6, "cloud:") == 0) return Fail(reply, "can't open cloud path");
    std::vector<std::string> names;
    // The names tell the front end which items to point out within the path. For a job that is not
    // a TransferJob the list stays empty and just the path is passed.
    if (auto* transfer_job = dynamic_cast<TransferJob*>(job)) {
        for (const auto& shared : transfer_job->GetPathList()) names.push_back(shared.tree_path);
    }
    front_end_->RevealInFinder(path, names);
    return kOk;
}

unsigned int BaseJSApi::ApiRecheckLockedFiles(const BencodedDict& params, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    uint64_t id = 0;
    BaseTransfer* transfer = nullptr;
    if (JSApiParams::GetUInt64(params, "id", &id) == 1 && id != 0) {
        // Folders are searched first and jobs only when no folder has the id, so one action serves
        // both kinds.
        transfer = core_->FindFolderById(id);
        if (transfer == nullptr) transfer = core_->FindTransferJob(id);
    }
    if (transfer == nullptr) return Fail(reply, "can't find transfer by id");
    transfer->RecheckLockedFiles();
    return kOk;
}

unsigned int BaseJSApi::ApiBuildNoSourceWarningTree(const BencodedDict& params, BencodedDict& reply,
                                                    P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BaseTransfer* transfer = nullptr;
    uint64_t warning = 0;
    if (!FindWarningTarget(params, reply, &transfer, &warning)) return kFailed;
    // A tree that could not be built is not an error reply: the action returns kOk with "value"
    // false, and the page must look at that value.
    reply.SetBool("value", transfer->GetFolderStatePtr()->BuildNoSourceWarningTree(
                               static_cast<size_t>(warning)));
    return kOk;
}

namespace {

// The part of a warning tree that a request asks for, as read by ReadTreeQuery and passed on by
// WarningTree.
struct TreeQuery {
    std::string path;
    bool full = false;
    uint64_t first = 0;
    uint64_t count = 0;
};

// The two tree actions name their path parameter differently, so the caller supplies the key.
// Nothing is refused here: a missing path stays empty.
TreeQuery ReadTreeQuery(const BencodedDict& params, const char* path_key) {
    TreeQuery query;
    JSApiParams::GetText(params, path_key, &query.path);
    query.full = JSApiParams::GetBool(params, "full_tree", false);
    // Any result but 1 means that no usable number was given, and the field is set back to 0.
    // "start_idx" 20 with a malformed "max_items" therefore gives first 20 and count 0, not an
    // error.
    if (JSApiParams::GetUInt64(params, "start_idx", &query.first) != 1) query.first = 0;
    if (JSApiParams::GetUInt64(params, "max_items", &query.count) != 1) query.count = 0;
    return query;
}

}  // namespace

unsigned int BaseJSApi::ApiGetNoSourceWarningTree(const BencodedDict& params, BencodedDict& reply,
                                                  P) {
    return WarningTree(params, reply, false);
}

unsigned int BaseJSApi::ApiGetInvalidatedFilesWarningTree(const BencodedDict& params,
                                                          BencodedDict& reply, P) {
    return WarningTree(params, reply, true);
}

// Does the work for both tree actions, which differ in the path key, the folder state's method and
// nothing else. A change to locking or error replies here affects both.
unsigned int BaseJSApi::WarningTree(const BencodedDict& params, BencodedDict& reply,
                                    bool invalidated) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BaseTransfer* transfer = nullptr;
    uint64_t warning = 0;
    if (!FindWarningTarget(params, reply, &transfer, &warning)) return kFailed;
    // The invalidated files tree takes its path from "path", the no source tree from "branch".
    // Mixing them up would not fail but would query with an empty path.
    const TreeQuery query = ReadTreeQuery(params, invalidated ? "path" : "branch");
    const FolderState& state = transfer->GetFolderState();
    const size_t position = static_cast<size_t>(warning);
    BencodedDict value;
    const bool written =
        invalidated ? state.GetInvalidatedFilesWarningTree(value, position, query.full, query.path,
                                                           query.first, query.count)
                    : state.GetNoSourceWarningTree(value, position, query.full, query.path,
                                                   query.first, query.count);
    // The dictionary joins the reply only after this check, so a failed query never sends a
    // half-written tree.
    if (!written) return Fail(reply, "serialization failed");
    reply.Insert("value", value);
    return kOk;
}

unsigned int BaseJSApi::ApiGetCoreErrors(const BencodedDict&, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    std::shared_ptr<CoreState> state = core_->GetCoreState();
    // Here an unloaded core is an error, whereas ApiGetStatuses answers in the same state with its
    // loading progress.
    if (!core_->IsStateLoaded() || !state) return Fail(reply, "Core is not initialized yet");
    BencodedList list;
    for (const CoreErrorInfo& error : state->GetErrors(false)) {
        BencodedDict* item = list.AppendDict();
        item->SetInt("type", error.type);
        item->SetInt("error", error.code);
        item->SetText("message", error.text);
        item->SetInt64("time", error.time);
        item->SetInt("priority", error.priority);
        // "extra" appears only for errors that carry it. A copy goes into the reply because the
        // error is read through a const reference and keeps its own dictionary.
        if (error.extra) item->InsertCopy("extra", *error.extra);
    }
    reply.Insert("value", list);
    return kOk;
}

unsigned int BaseJSApi::ApiGetPerformanceWarnings(const BencodedDict&, BencodedDict& reply, P) {
    // Holds the object's mutex and not the core lock, as in ApiGetStatuses, but refuses to answer
    // until the state is loaded.
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    if (!core_->IsStateLoaded()) return Fail(reply, "Core is not initialized yet");
    BencodedList list;
    core_->WriteFolderStats(list);
    reply.Insert("value", list);
    return kOk;
}

// Restores invalidated files at or under a path of the transfer. It works on the files controller
// and needs no warning id, unlike ApiIgnoreInvalidatedFiles, which goes through the folder state.
unsigned int BaseJSApi::ApiFixInvalidatedFiles(const BencodedDict& params, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BaseTransfer* transfer = FindTransferForAction(params);
    if (transfer == nullptr) return Fail(reply, "can't find transfer by id");
    std::string path;
    JSApiParams::GetText(params, "path", &path);
    const std::shared_ptr<SyncFilesController>& files = transfer->GetFilesController();
    if (!files) return Fail(reply, "no files controller");
    // The path is split with the transfer's own separator, which need not be the one this system
    // uses. A result of 0 means that nothing was restored, and it is reported as an error so that
    // the page does not show a success.
    if (files->GetStrategyKeeper().RestoreInvalidatedFiles(
            PathVector(path, transfer->GetPathSeparator())) == 0)
        return Fail(reply, "path doesn't contain invalidated files");
    return kOk;
}

unsigned int BaseJSApi::ApiIgnoreInvalidatedFiles(const BencodedDict& params, BencodedDict& reply,
                                                  P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BaseTransfer* transfer = nullptr;
    uint64_t warning = 0;
    if (!FindWarningTarget(params, reply, &transfer, &warning)) return kFailed;
    std::string path;
    JSApiParams::GetText(params, "path", &path);
    // The folder state judges the warning position and the path together and returns a single yes
    // or no, so the message cannot say which of the two was wrong.
    if (!transfer->GetFolderStatePtr()->IgnoreInvalidatedFiles(static_cast<size_t>(warning), path))
        return Fail(reply, "failed to ignore path. invalid parameters");
    return kOk;
}
