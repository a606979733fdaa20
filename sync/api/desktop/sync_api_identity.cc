// The command-style identity, device folder and notification commands.
#include "sync/api/desktop/sync_api.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/util/base64.h"
#include "sync/util/benc_json.h"
#include "sync/util/strfmt.h"
#include "sync/util/string/string_util.h"

namespace {

// The device folder's own answer when there is none.
constexpr int64_t kNoDeviceFolder = 602;
// Leaving without a device folder, and a refusal.
constexpr int64_t kRefused = 3;

// The device's id as 40 hexadecimal digits or else Base32; false when it
// reads as neither.
bool ReadPeerId(const std::string& text, PeerID* out) {
    // Refused before parsing, so an empty text or one with an embedded zero byte never reaches
    // PeerID.
    if (text.empty() || text.find('\0') != std::string::npos) return false;
    *out = PeerID(text);
    // The constructor returns no error, so an id that is still unset afterwards is how unreadable
    // text is noticed.
    return out->IsSet();
}

// A device-folder change's answer: the result code, or the reply.
int Answer(MyDevicesResult result, std::string& out) {
    // Results split two ways. A device or folder that does not exist is the caller's mistake and
    // becomes a result code with no reply written; the other outcomes return kOk and put 0, 602 or
    // 3 in the reply's "error".
    switch (result) {
        case MyDevicesResult::kDone:
            out = SyncApi::ErrorReply(0);
            return SyncApi::kOk;
        case MyDevicesResult::kNoDeviceFolder:
            out = SyncApi::ErrorReply(kNoDeviceFolder);
            return SyncApi::kOk;
        case MyDevicesResult::kNoSuchDevice:
        case MyDevicesResult::kNoSuchFolder:
            return SyncApi::kInvalidParameter;
        case MyDevicesResult::kRefused:
        case MyDevicesResult::kNotAvailable:
            out = SyncApi::ErrorReply(kRefused);
            return SyncApi::kOk;
    }
    // Reached only by a value outside the cases above. With no default label, compilers can warn
    // when a new MyDevicesResult is not handled.
    return SyncApi::kInvalidParameter;
}

}  // namespace

// Both keys are sent even without an identity, as empty strings, so a client tells "none yet" by
// their being empty.
int SyncApi::GetIdentity(BencodedDict* params, std::string& out) {
    (void)params;
    const std::shared_ptr<UserIdentity> identity = core_->folders().GetIdentity();
    BencodedDict reply;
    reply.SetText("username", identity ? identity->GetUserName() : std::string());
    reply.SetText("id", identity ? identity->GetUserId() : std::string());
    out = ToJson(reply);
    return kOk;
}

int SyncApi::SetIdentity(BencodedDict* params, std::string& out) {
    if (!Has(*params, "username")) return kMissingParameter;
    // Trimmed before the empty test, so a name made of whitespace alone is refused too.
    const std::string name = TrimWhitespace(Text(*params, "username"));
    if (name.empty() || name.find('\0') != std::string::npos) return kInvalidParameter;
    const SYNC_ERROR error = core_->SetIdentity(std::make_shared<UserIdentity>(name));
    out = ErrorReply(static_cast<int64_t>(error));
    return kOk;
}

// Connects first, then optionally applies the storage path and sync level in the same request
// through SetMyDevices.
int SyncApi::ConnectMyDevices(BencodedDict* params, std::string& out) {
    if (!Has(*params, "secret")) return kMissingParameter;
    const SYNC_ERROR error = core_->my_devices().Connect(Text(*params, "secret"));
    // Both keys are needed for the second step; with only one of them it is ignored and the reply
    // is just the connect result. When the step runs, the reply and result code are those of
    // SetMyDevices.
    if (error == SE_NO_ERROR && Has(*params, "storage_path") && Has(*params, "sync_level"))
        return SetMyDevices(params, out);
    out = ErrorReply(static_cast<int64_t>(error));
    return kOk;
}

int SyncApi::DisconnectMyDevices(BencodedDict* params, std::string& out) {
    (void)params;
    out = ErrorReply(core_->my_devices().Disconnect());
    return kOk;
}

// Takes one snapshot of the state and writes it out as nested records: the device folder itself,
// the folders it lists, and the devices with their mode for each folder.
int SyncApi::GetMyDevices(BencodedDict* params, std::string& out) {
    (void)params;
    MyDevicesState state;
    // Without a device folder the reply holds only the error, none of the keys below.
    if (!core_->my_devices().GetState(&state)) {
        out = ErrorReply(kNoDeviceFolder);
        return kOk;
    }
    BencodedDict reply;
    BencodedDict* info = reply.AddDict("info")->AsDict();
    WriteFolderRecord(state.folder, *info);
    reply.SetText("secret", state.secret);
    reply.SetText("storage_path", state.storage_path);
    reply.SetInt64("connected", state.connected ? 1 : 0);
    reply.SetInt64("sync_level", state.sync_level);
    BencodedList* folders = reply.AddList("folders")->AsList();
    for (const MyDevicesFolder& folder : state.folders) {
        BencodedDict* record = folders->AppendDict();
        record->SetInt64("id", static_cast<int64_t>(folder.id));
        record->SetText("name", folder.name);
        // The id is copied into a ByteVector, the form handed to Base32Encode.
        const ByteVector share_id(folder.share_id_bytes.begin(), folder.share_id_bytes.end());
        record->SetText("share_id", Base32Encode(share_id));
        record->SetInt64("status", folder.status);
        // "secret" and "type" appear together or not at all, so a client should test for the key
        // before reading either.
        if (folder.has_secret) {
            record->SetText("secret", folder.secret);
            record->SetText("type", GetAccessTypeName(folder.secret_type));
        }
    }
    BencodedList* devices = reply.AddList("devices")->AsList();
    for (const MyDevicesDevice& device : state.devices) {
        BencodedDict* record = devices->AppendDict();
        record->SetText("name", device.name);
        record->SetText("peerid", device.peer_id.ToBase32());
        record->SetInt64("def_mode", device.def_mode);
        record->SetText("ip", device.ip);
        record->SetText("mac", device.mac);
        record->SetInt64("total_space", device.total_space);
        record->SetInt64("free_space", device.free_space);
        record->SetInt64("used_by_sync", device.used_by_sync);
        // The version is packed into one integer: the top byte, the next byte and the lowest byte
        // are printed. For example 0x03010002 gives "3.1.2"; bits 8 to 15 are not shown.
        record->SetText("version",
                        Strfmt_String("%d.%d.%d", (device.version >> 24) & 0xFF,
                                      (device.version >> 16) & 0xFF, device.version & 0xFF));
        record->SetInt64("type", device.type);
        BencodedList* modes = record->AddList("folder_modes")->AsList();
        for (const MyDevicesFolderMode& mode : device.folder_modes) {
            BencodedDict* entry = modes->AppendDict();
            entry->SetInt64("id", static_cast<int64_t>(mode.id));
            entry->SetInt64("mode", mode.mode);
            entry->SetInt64("added", mode.added ? 1 : 0);
        }
    }
    reply.SetInt64("error", 0);
    out = ToJson(reply);
    return kOk;
}

// Takes a storage path, a sync level or both. ConnectMyDevices also ends here, so a change to the
// reply affects both commands.
int SyncApi::SetMyDevices(BencodedDict* params, std::string& out) {
    const bool has_path = Has(*params, "storage_path");
    const bool has_level = Has(*params, "sync_level");
    if (!has_path && !has_level) return kMissingParameter;
    MyDevicesApi& devices = core_->my_devices();
    if (has_path) {
        const std::string path = Text(*params, "storage_path");
        if (path.find('\0') != std::string::npos) return kInvalidParameter;
        // Its outcome is not reported: the path is the default of new folders
        // only.
        if (devices.SetStoragePath(path) != MyDevicesResult::kDone)
            LogMessage(LOG_API, "APIv1: the device folder did not take the storage path\n");
        // A request with only a path is finished here and needs no device folder; everything below
        // can rely on a level having been sent.
        if (!has_level) {
            out = ErrorReply(0);
            return kOk;
        }
    }
    uint32_t level = 0;
    // Levels 0, 1 and 2 are accepted. A 3, or a value UInt32 cannot read, is refused before the
    // device folder is asked about.
    if (!UInt32(*params, "sync_level", &level) || level > 2) return kInvalidParameter;
    if (!devices.HasDeviceFolder()) {
        out = ErrorReply(kNoDeviceFolder);
        return kOk;
    }
    const MyDevicesResult result = devices.SetDefaultSyncLevel(static_cast<int32_t>(level));
    // Caught before Answer, which would return kOk with error 3 for these two. For this command a
    // refusal is a bad parameter.
    if (result == MyDevicesResult::kRefused || result == MyDevicesResult::kNotAvailable)
        return kInvalidParameter;
    return Answer(result, out);
}

// Sets how one device takes one folder. The device folder is checked before the ids, so without
// one the answer is 602 even if "peerid" is malformed.
int SyncApi::AddToDevice(BencodedDict* params, std::string& out) {
    if (!Has(*params, "peerid") || !Has(*params, "id") || !Has(*params, "mode"))
        return kMissingParameter;
    MyDevicesApi& devices = core_->my_devices();
    if (!devices.HasDeviceFolder()) {
        out = ErrorReply(kNoDeviceFolder);
        return kOk;
    }
    PeerID peer;
    // The order matters: HasDevice is asked only once ReadPeerId has filled in the peer.
    if (!ReadPeerId(Text(*params, "peerid"), &peer) || !devices.HasDevice(peer))
        return kInvalidParameter;
    uint64_t folder_id = 0;
    // An unreadable id becomes 0 and is then left to HasFolder to accept or refuse.
    if (!Unsigned(*params, "id", &folder_id)) folder_id = 0;
    if (!devices.HasFolder(folder_id)) return kInvalidParameter;
    uint64_t mode = 0;
    // An unreadable mode counts as 0, which lies in the accepted range of 0 to 2.
    if (!Unsigned(*params, "mode", &mode)) mode = 0;
    if (mode > 2) return kInvalidParameter;
    return Answer(devices.SetFolderMode(peer, folder_id, static_cast<int32_t>(mode)), out);
}

// Runs the same checks in the same order as AddToDevice, without the mode; keep the two in step so
// clients get the same answers for the same mistakes.
int SyncApi::RemoveFromDevice(BencodedDict* params, std::string& out) {
    if (!Has(*params, "peerid") || !Has(*params, "id")) return kMissingParameter;
    MyDevicesApi& devices = core_->my_devices();
    if (!devices.HasDeviceFolder()) {
        out = ErrorReply(kNoDeviceFolder);
        return kOk;
    }
    PeerID peer;
    if (!ReadPeerId(Text(*params, "peerid"), &peer) || !devices.HasDevice(peer))
        return kInvalidParameter;
    uint64_t folder_id = 0;
    if (!Unsigned(*params, "id", &folder_id)) folder_id = 0;
    if (!devices.HasFolder(folder_id)) return kInvalidParameter;
    return Answer(devices.RemoveFolderFromDevice(peer, folder_id), out);
}

int SyncApi::SetRemoteDeviceName(BencodedDict* params, std::string& out) {
    if (!Has(*params, "peerid") || !Has(*params, "name")) return kMissingParameter;
    MyDevicesApi& devices = core_->my_devices();
    if (!devices.HasDeviceFolder()) {
        out = ErrorReply(kNoDeviceFolder);
        return kOk;
    }
    PeerID peer;
    const std::string name = Text(*params, "name");
    // The name is tested as sent, without trimming, so unlike in SetIdentity a name of spaces
    // passes this check.
    if (!ReadPeerId(Text(*params, "peerid"), &peer) || !devices.HasDevice(peer) || name.empty() ||
        name.find('\0') != std::string::npos)
        return kInvalidParameter;
    return Answer(devices.RenameDevice(peer, name), out);
}

// Shared by SetLocalStorage and SetMdCommands, which differ only in the store they name. There is
// no device folder check here: if SetStorage reports kNoDeviceFolder, Answer turns it into 602.
int SyncApi::SetStorage(BencodedDict* params, std::string& out, int which) {
    if (!Has(*params, "data")) return kMissingParameter;
    return Answer(
        core_->my_devices().SetStorage(static_cast<MyDevicesStorage>(which), Text(*params, "data")),
        out);
}

int SyncApi::GetStorage(std::string& out, int which) {
    BencodedDict reply;
    BencodedDict* data = reply.AddDict("data")->AsDict();
    const MyDevicesResult result =
        core_->my_devices().GetStorage(static_cast<MyDevicesStorage>(which), *data);
    // On failure the partly built reply is dropped and Answer writes its own, so "data" is sent
    // only together with error 0.
    if (result != MyDevicesResult::kDone) return Answer(result, out);
    reply.SetInt64("error", 0);
    out = ToJson(reply);
    return kOk;
}

int SyncApi::SetLocalStorage(BencodedDict* params, std::string& out) {
    return SetStorage(params, out, static_cast<int>(MyDevicesStorage::kLocalStorage));
}

int SyncApi::GetLocalStorage(BencodedDict* params, std::string& out) {
    (void)params;
    return GetStorage(out, static_cast<int>(MyDevicesStorage::kLocalStorage));
}

int SyncApi::SetMdCommands(BencodedDict* params, std::string& out) {
    return SetStorage(params, out, static_cast<int>(MyDevicesStorage::kCommands));
}

int SyncApi::GetMdCommands(BencodedDict* params, std::string& out) {
    (void)params;
    return GetStorage(out, static_cast<int>(MyDevicesStorage::kCommands));
}

int SyncApi::GetNotifications(BencodedDict* params, std::string& out) {
    (void)params;
    BencodedDict reply;
    // The notifications write themselves straight into the reply's list, which therefore has to
    // exist first.
    core_->notifications().Write(*reply.AddList("value")->AsList());
    out = ToJson(reply);
    return kOk;
}

int SyncApi::DeleteNotification(BencodedDict* params, std::string& out) {
    if (!Has(*params, "id")) return kMissingParameter;
    // The value Delete returns goes out unchanged as the reply's "error".
    out = ErrorReply(core_->notifications().Delete(Text(*params, "id")));
    return kOk;
}

// Adds a single notification from JSON text. Text that does not parse is a bad parameter, while
// valid JSON of the wrong shape returns kOk with error 1.
int SyncApi::DebugCreateMarketingNotifications(BencodedDict* params, std::string& out) {
    if (!Has(*params, "json")) return kMissingParameter;
    const std::string text = Text(*params, "json");
    BencJson json(text.data(), text.size());
    if (!json.Succeeded()) return kInvalidParameter;
    // Each step down passes null on, so a missing level ends as "not added" without a crash. The
    // root must be a list whose first element is a dictionary, and later elements are ignored:
    // [{"a":1},{"b":2}] offers only the first.
    const BencEntity* root = json.GetResult().GetAt(0);
    const BencodedList* list = root != nullptr ? root->AsList() : nullptr;
    const BencEntity* first = list != nullptr && list->GetCount() > 0 ? list->GetAt(0) : nullptr;
    const BencodedDict* stored = first != nullptr ? first->AsDict() : nullptr;
    const bool added = stored != nullptr && core_->notifications().AddMarketing(*stored);
    out = ErrorReply(added ? 0 : 1);
    return kOk;
}
