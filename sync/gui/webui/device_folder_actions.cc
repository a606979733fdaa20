// The "My devices" page: the device folder's secret and link, the user's
// devices, the folders other devices hold, the default sync level, the
// shared storages and the support commands that re-create the device folder.
//
// Threads: every action holds the core lock from its shutting-down test on.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/core/desktop/stat.h"
#include "sync/gui/webui/sync_js_api.h"
#include "sync/gui/webui/ui_core.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/pnlog.h"
#include "sync/mydevices/master_folder_controller.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/settings/sync_error.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/benc_entity.h"

namespace {

using P = SyncApiActionSource;

// Refusal text shared by the actions that need an attached device folder; StorageAction answers
// with its own wording.
const char kNoDeviceFolder[] = "Master folder not present";

// Puts the code under "error" and adds "message" for a non-zero code only, so a success is error 0
// without a text. Most callers pass the reply itself; ApiAddDisconnectedFolder passes its "value"
// dictionary, and only after a failure.
void WriteResult(BencodedDict& out, int32_t code) {
    out.SetInt("error", code);
    if (code != 0) out.SetText("message", SyncErrorToText(static_cast<SYNC_ERROR>(code)));
}

// Splits a packed version into its top byte, the next byte and the low 16 bits: 0x02030104 gives
// "2.3.260", since 0x0104 is 260. The longest result, "255.255.65535", has 13 characters, so the
// buffer cannot cut it short.
std::string VersionText(uint32_t version) {
    char text[32];
    snprintf(text, sizeof text, "%u.%u.%u", (version >> 24) & 0xFF, (version >> 16) & 0xFF,
             version & 0xFF);
    return text;
}

// The words of a command, empty ones dropped.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    size_t start = 0;
    // For "a  b" the first pass takes "a", the second finds a space at its own start and adds
    // nothing, and the third takes "b". The last start is then 5, past the size of 4, which ends
    // the loop.
    while (start <= text.size()) {
        size_t end = text.find(' ', start);
        // The end must become the text's size here: npos + 1 wraps to 0, and the loop would start
        // over for good.
        if (end == std::string::npos) end = text.size();
        if (end > start) words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

}  // namespace

// May be null when the core has no controller, so each caller tests it before use.
MasterFolderController* SyncJSApi::DeviceFolders() {
    return core().GetMasterFolderController();
}

// Null has two causes, no controller or a controller without an attached folder, and the callers
// treat both alike. The pointer is a plain one, so fetch it anew under the core lock in each
// action instead of keeping it.
SyncMasterFolder* SyncJSApi::AttachedDeviceFolder() {
    MasterFolderController* controller = DeviceFolders();
    return controller != nullptr ? controller->GetMasterFolder() : nullptr;
}

// Having no device folder is a valid answer here, not a failure: the page then gets an empty
// "secret" and none of the status and size fields.
unsigned int SyncJSApi::ApiGetMasterFolder(const BencodedDict&, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    // Before the state is loaded, a missing folder proves nothing. Without this refusal the page
    // could take an early call's empty secret for "no device folder".
    if (!core().IsStateLoaded()) return Fail(reply, "service folders are not loaded");
    BencodedDict value;
    SyncMasterFolder* folder = AttachedDeviceFolder();
    std::string secret;
    // Folder, key and secret can each be absent, and each case leaves the text empty. The shared
    // pointer keeps the secret alive while its text is copied.
    if (folder != nullptr && folder->GetFolderKey() != nullptr) {
        const std::shared_ptr<SyncSecret> held = folder->GetFolderKey()->GetSecret();
        if (held) secret = held->GetSecretText();
    }
    value.SetText("secret", secret);
    if (folder != nullptr) {
        value.SetBool("isconnectedmodeinitialized", folder->IsConnectModeInitialized());
        value.SetInt("status", folder->GetIdentityWaitState());
        const FolderSizeStats sum = folder->GetCombinedSizeStats();
        value.SetInt64("totalsize", static_cast<int64_t>(sum.GetCurrentSizeOnDisk().GetSize()));
        value.SetInt64("size", static_cast<int64_t>(sum.GetTotalFolderSize().GetSize()));
    }
    reply.Insert("value", value);
    return kOk;
}

// Takes one of three texts under "secret": a "pnsync:" link goes to ApplyLink, a device folder
// secret replaces the present folder, and an empty text goes to SetSecret as it is. The outcome
// travels in "error" while the action itself returns kOk, so the page has to look at that field.
unsigned int SyncJSApi::ApiSetMfSecret(const BencodedDict& params, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    MasterFolderController* controller = DeviceFolders();
    std::string text;
    JSApiParams::GetText(params, "secret", &text);
    // This code stands when there is no controller; every other branch overwrites it.
    int32_t result = SE_SM_NOT_INITIALIZED;
    if (controller == nullptr) {
        // No device folder in this core.
    } else if (text.compare(0, 7, "pnsync:") == 0) {
        result = controller->ApplyLink(text);
    } else {
        // Create is skipped for an empty text, so a null secret counts as an error below only when
        // a text was given.
        const std::shared_ptr<SyncSecret> secret =
            text.empty() ? nullptr : SyncSecret::Create(text);
        // The secret is checked before Disconnect runs, so a mistyped one, or one of another kind
        // of folder, leaves the present device folder attached.
        if (!text.empty() && (!secret || !secret->IsMasterFolderSecret())) {
            result = SE_SM_INVALID_SECRET;
        } else {
            // The present folder has to be left before the new secret is set.
            result = controller->Disconnect(false, false);
            // SE_FS_NO_FOLDER means there was nothing to leave, which is no obstacle to joining.
            // Any other error stops here and is reported, and the secret is not applied.
            if (result == SE_NO_ERROR || result == SE_FS_NO_FOLDER)
                result = controller->SetSecret(text, MasterFolderController::kJoinWaitSeconds,
                                               MasterFolderController::kJoinWaitSeconds);
        }
    }
    WriteResult(reply, result);
    return kOk;
}

// Without a controller the page gets SE_FS_NO_FOLDER, the code that ApiSetMfSecret also reads as
// "nothing to leave".
unsigned int SyncJSApi::ApiDisconnectMf(const BencodedDict&, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    MasterFolderController* controller = DeviceFolders();
    WriteResult(reply,
                controller != nullptr ? controller->Disconnect(false, false) : SE_FS_NO_FOLDER);
    return kOk;
}

// Only the controller is needed here, not an attached folder, so the attached folder is not tested
// and the link is whatever the controller returns.
unsigned int SyncJSApi::ApiConnectDeviceLink(const BencodedDict&, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    MasterFolderController* controller = DeviceFolders();
    if (controller == nullptr) return Fail(reply, kNoDeviceFolder);
    reply.SetText("value", controller->GetLink());
    return kOk;
}

// Hands the link over unparsed, as ApiSetMfSecret does with a "pnsync:" text, but without testing
// the prefix first. A missing "link" is refused before the core lock is taken.
unsigned int SyncJSApi::ApiApplyConnectDeviceLink(const BencodedDict& params, BencodedDict& reply,
                                                  P) {
    std::string link;
    if (!JSApiParams::GetText(params, "link", &link)) return Fail(reply, "link is needed");
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    MasterFolderController* controller = DeviceFolders();
    WriteResult(reply, controller != nullptr ? controller->ApplyLink(link) : SE_SM_NOT_INITIALIZED);
    return kOk;
}

// Joins two sources for each device: the stored record gives name, version and space, and the
// connected peer with the same id, if one is found, gives the live state.
unsigned int SyncJSApi::ApiGetMfDevices(const BencodedDict&, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    SyncMasterFolder* folder = AttachedDeviceFolder();
    if (folder == nullptr) return Fail(reply, kNoDeviceFolder);
    // The records have to be loaded before FindSelfDevice and GetDevices are asked, or the list
    // could come out short.
    folder->EnsureLoaded(MdRecordKind::Devices);
    const SyncMasterFolder::DeviceInfo* self = folder->FindSelfDevice();
    BencodedList list;
    for (const SyncMasterFolder::DeviceInfo& device : folder->GetDevices()) {
        BencodedDict entry;
        entry.SetText("id", device.GetPeerId().ToBase32());
        entry.SetText("name", device.GetName());
        entry.SetInt("defaultsynclevel", device.GetDefaultMode());
        entry.SetInt("devicetype", device.GetType());
        entry.SetText("syncversion", VersionText(device.GetCurVersion()));
        entry.SetText("ipaddress", device.GetIp());
        entry.SetText("macaddress", device.GetMac());
        entry.SetInt64("totalspace", device.GetTotalSpace());
        entry.SetInt64("freespace", device.GetFreeSpace());
        entry.SetInt64("usedbysync", device.GetUsedBySync());
        // This device's own record may be absent; then no entry is marked as self.
        const bool is_self = self != nullptr && device.GetPeerId() == self->GetPeerId();
        entry.SetBool("self", is_self);
        const SyncPeer* peer = nullptr;
        // This device is not looked up among its own peers, so its entry carries the empty and
        // zero peer fields below.
        if (!is_self)
            for (const std::shared_ptr<SyncPeer>& candidate : folder->GetPeers())
                if (candidate && candidate->peer_id() == device.GetPeerId()) peer = candidate.get();
        // This device counts as online by definition. Another one does when its peer has a sync
        // connection or at least one open connection; a known peer with neither is offline.
        const bool online = is_self || (peer != nullptr && (peer->sync_connection() != nullptr ||
                                                            !peer->open_connections().empty()));
        entry.SetBool("online", online);
        // From here on a device without a peer gets 0 or an empty text, so the page finds the same
        // keys in each entry.
        entry.SetInt64("lastseen", peer != nullptr ? peer->last_seen() : 0);
        entry.SetInt64("lastsynccompleted", peer != nullptr ? peer->last_sync_completed() : 0);
        entry.SetText("syncerrmsg", peer != nullptr ? peer->error_text() : std::string());
        entry.SetInt("syncerr", peer != nullptr ? peer->error() : 0);
        entry.SetText("userid", peer != nullptr ? peer->peer_id().ToBase32() : std::string());
        entry.SetText("devicename", peer != nullptr ? peer->GetDisplayName() : std::string());
        BencodedList folders;
        for (const SyncMasterFolder::FolderMode& mode : device.GetFolderModes()) {
            BencodedDict item;
            // Sent as a signed number, so an id of 2^63 or more shows up negative here, while
            // ApiGetDisconnectedFolders sends its ids as text.
            item.SetInt64("id", static_cast<int64_t>(mode.GetId()));
            item.SetInt("mode", mode.GetMode());
            item.SetBool("added", mode.IsAdded());
            folders.Append(item);
        }
        entry.Insert("folders", folders);
        list.Append(entry);
    }
    reply.Insert("value", list);
    return kOk;
}

// Both parameters are read before the lock, so a malformed request does not wait for the core.
unsigned int SyncJSApi::ApiRenameDevice(const BencodedDict& params, BencodedDict& reply, P) {
    std::string peer_text;
    std::string name;
    if (!JSApiParams::GetText(params, "peerid", &peer_text)) return Fail(reply, "peerid is needed");
    if (!JSApiParams::GetText(params, "name", &name)) return Fail(reply, "name is needed");
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    SyncMasterFolder* folder = AttachedDeviceFolder();
    if (folder == nullptr) return Fail(reply, kNoDeviceFolder);
    folder->RenameDevice(MdPeerIdFromText(peer_text), name);
    return kOk;
}

// Lists the folders known from the device folder's records that this device does not hold;
// ApiAddDisconnectedFolder takes the "folderid" given here.
unsigned int SyncJSApi::ApiGetDisconnectedFolders(const BencodedDict&, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    SyncMasterFolder* folder = AttachedDeviceFolder();
    if (folder == nullptr) return Fail(reply, kNoDeviceFolder);
    folder->EnsureLoaded(MdRecordKind::Folders);
    BencodedList list;
    for (const SyncMasterFolder::FolderInfo& record : folder->GetFolders()) {
        // Deleted records stay in the list with a mark, so they have to be skipped by hand.
        if (record.IsDeleted() || folder->IsHeldHere(record.GetId())) continue;
        BencodedDict entry;
        // Sent as text: a 64-bit id above 2^53 would lose digits as a number in the page's script.
        entry.SetText("folderid", std::to_string(record.GetId()));
        entry.SetText("name", record.GetName());
        const std::shared_ptr<FolderKey>& key = record.GetKey();
        // A managed key's secret is not shown. Such a folder is still listed, with id and name but
        // without the secret fields.
        if (key && !key->IsManaged()) {
            const std::shared_ptr<SyncSecret> secret = key->GetSecret();
            if (secret) WriteSecretFields(entry, secret->GetSecretText());
        }
        list.Append(entry);
    }
    reply.Insert("value", list);
    return kOk;
}

// Looks the record up first, then lets the device folder create the transfer. A failed add is
// reported inside "value" with kOk; the earlier refusals go through Fail.
unsigned int SyncJSApi::ApiAddDisconnectedFolder(const BencodedDict& params, BencodedDict& reply,
                                                 P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    SyncMasterFolder* folder = AttachedDeviceFolder();
    if (folder == nullptr) return Fail(reply, kNoDeviceFolder);
    uint64_t id = 0;
    std::string text;
    // A text that is present but not a number is refused here. A missing or empty one leaves the
    // id at 0 and is left to the lookup below.
    if (JSApiParams::GetText(params, "folderid", &text) && !text.empty() &&
        JSApiParams::GetUInt64(params, "folderid", &id) != 1)
        return Fail(reply, "'folderid' parameter must be a number");
    const SyncMasterFolder::FolderInfo* record = folder->FindFolder(id);
    if (record == nullptr || record->IsDeleted())
        return Fail(reply, "can't find folder by folderid");
    const bool force = JSApiParams::GetBool(params, "force", false);
    const bool selective = JSApiParams::GetBool(params, "selectivesync", false);
    const bool archive = JSApiParams::GetBool(params, "archive", false);
    std::string path;
    JSApiParams::GetText(params, "path", &path);
    SYNC_ERROR result = SE_NO_ERROR;
    BaseTransfer* added = folder->AddFolder(id, selective, &result, path, force, archive);
    BencodedDict value;
    // The path is read back from the new transfer because the request's own "path" may be empty.
    // The event is sent only for a folder that was really added, and only if the core has a Stat.
    if (added != nullptr) {
        value.SetText("path", added->GetPath());
        if (const std::shared_ptr<Stat> stat = core().GetStat())
            stat->SendEvent("syncMD", "dFolderAdded");
    }
    // Added after the path, so "error" is present in the value only when something went wrong.
    if (result != SE_NO_ERROR) WriteResult(value, result);
    reply.Insert("value", value);
    return kOk;
}

unsigned int SyncJSApi::ApiDefaultSyncLevel(const BencodedDict&, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    MasterFolderController* controller = DeviceFolders();
    // -1 lies outside the levels 0 to 2 that the setter takes, so it cannot be mistaken for one.
    reply.SetInt("value", controller != nullptr ? controller->GetDefaultSyncLevel() : -1);
    return kOk;
}

unsigned int SyncJSApi::ApiSetDefaultSyncLevel(const BencodedDict& params, BencodedDict& reply, P) {
    std::string text;
    if (!JSApiParams::GetText(params, "synclevel", &text) || text.empty())
        return Fail(reply, "'synclevel' parameter is required");
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    MasterFolderController* controller = DeviceFolders();
    // A level the controller does not know is the page's mistake, refused
    // here before the controller would take it for its own.
    const int level = atoi(text.c_str());
    // The tests run from left to right, so the controller is reached only when it exists and the
    // level is 0, 1 or 2. Its own refusal gives the same message.
    if (controller == nullptr || level < 0 || level > 2 || !controller->SetDefaultSyncLevel(level))
        return Fail(reply, "'defaultsynclevel' value is invalid");
    // Runs only after the controller has accepted the level.
    core().ApplySettings(false);
    return kOk;
}

// ---- the shared storages and the support commands ----

unsigned int SyncJSApi::StorageAction(const BencodedDict& params, BencodedDict& reply, bool local,
                                      bool write) {
    // Common body of the four storage actions below: `local` picks the storage and the record
    // kind, `write` the direction. The two choices by `local` must stay in step, or one storage
    // would be used while the other's records are loaded.
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    SyncMasterFolder* folder = AttachedDeviceFolder();
    if (folder == nullptr) return Fail(reply, "No master folder");
    MdSharedStorage& storage = local ? folder->GetLocalStorage() : folder->GetCommands();
    // Comes before both reading and writing, so neither works on records that have not been
    // loaded.
    folder->EnsureLoaded(local ? MdRecordKind::LocalStorage : MdRecordKind::Commands);
    if (!write) {
        reply.SetText("value", storage.ToJson());
        return kOk;
    }
    std::string text;
    JSApiParams::GetText(params, "value", &text);
    // The storage answers true when it refused the text (an empty one included).
    if (storage.SetFromJson(text)) return Fail(reply, "Failed to set data");
    return kOk;
}

unsigned int SyncJSApi::ApiMdLocalStorage(const BencodedDict& params, BencodedDict& reply, P) {
    return StorageAction(params, reply, true, false);
}

unsigned int SyncJSApi::ApiSetMdLocalStorage(const BencodedDict& params, BencodedDict& reply, P) {
    return StorageAction(params, reply, true, true);
}

unsigned int SyncJSApi::ApiMdCommands(const BencodedDict& params, BencodedDict& reply, P) {
    return StorageAction(params, reply, false, false);
}

unsigned int SyncJSApi::ApiSetMdCommands(const BencodedDict& params, BencodedDict& reply, P) {
    return StorageAction(params, reply, false, true);
}

// Accepts "vtcmd support md_new" and "vtcmd support md_apply <secret>"; further words are ignored.
// All parsing happens before the lock and before the old folder is touched, so a bad command
// changes nothing.
unsigned int SyncJSApi::ApiRunCommand(const BencodedDict& params, BencodedDict& reply, P) {
    std::string cmd;
    if (!JSApiParams::GetText(params, "cmd", &cmd)) return Fail(reply, "cmd is empty");
    const std::vector<std::string> words = Words(cmd);
    if (words.size() < 3 || words[0] != "vtcmd") return Fail(reply, "invalid command format");
    if (words[1] != "support") return Fail(reply, "unknown command");
    std::string secret;
    if (words[2] == "md_apply") {
        // md_apply needs a fourth word; the test above asked for three, which is enough for
        // md_new.
        if (words.size() < 4) return Fail(reply, "invalid command format");
        secret = words[3];
        // An unreadable secret is answered like a failed join, with "reload" false and an error in
        // "value", and the present folder stays.
        if (!SyncSecret::Create(secret)) {
            BencodedDict value;
            value.SetBool("reload", false);
            value.SetInt("error", SE_SM_INVALID_SECRET);
            reply.Insert("value", value);
            return kOk;
        }
    } else if (words[2] != "md_new") {
        return Fail(reply, "unknown support command");
    }
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    MasterFolderController* controller = DeviceFolders();
    SYNC_ERROR result = SE_SM_NOT_INITIALIZED;
    if (controller != nullptr) {
        // The result is not looked at: the command replaces the device folder whether or not one
        // was attached.
        controller->Disconnect(true, true);
        // For md_new the secret is still empty here; for md_apply it is the fourth word.
        result = controller->SetSecret(secret, MasterFolderController::kJoinWaitSeconds,
                                       MasterFolderController::kJoinWaitSeconds);
        // The old device folder is gone by now: a refused secret leaves the
        // device without one, which the page is told of.
        if (result != SE_NO_ERROR)
            LogMessage(LOG_MYDEVICES,
                       "Master Folder Controller: support command left no device folder: %d",
                       static_cast<int>(result));
    }
    BencodedDict value;
    // The page is told to reload only when the new folder is in place.
    value.SetBool("reload", result == SE_NO_ERROR);
    value.SetInt("error", result);
    reply.Insert("value", value);
    return kOk;
}
