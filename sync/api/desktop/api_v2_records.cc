/*
 * Turns folders, peers, files and access requests into the dictionaries that version-2 replies
 * carry, and removes folders on behalf of the handlers. The writers only add keys to the
 * dictionary they are given, while the removers return 0 or an HTTP status with the error already
 * set; rendering is left to the caller. Folder writers share the helpers for settings, access and
 * secrets, so a folder without a key or settings still gets plain default values. WriteV2Peer also
 * serves the peer list inside a folder's activity, and WriteV2File calls itself for members.
 */
#include "sync/api/desktop/api_v2_records.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "sync/api/desktop/sync_api_common.h"
#include "sync/folder_status/folder_state.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_tree.h"
#include "sync/keys/access_request.h"
#include "sync/keys/acl_users.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/debug_features.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/sync_folder.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/base64.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/strfmt.h"

namespace {

// Indexed by the numeric access level, so the order is part of the meaning: 3 must stay
// "read-write", the level WriteV2AccessRequest compares with. A new level goes at the end.
const char* const kUserAccessNames[] = {"invalid", "none", "read-only", "read-write", "owner"};
// Indexed by the state of a folder's key request, from 0 "invalid" to 5 "connecting".
const char* const kKeyRequestNames[] = {"invalid", "pending",  "rejected",
                                        "expired", "approved", "connecting"};

// N is deduced from the table, so the bound follows when a name is added. In kUserAccessNames the
// value 4 gives "owner", while 5 or -1 gives "unknown" instead of reading outside the array.
template <size_t N>
const char* NameOf(const char* const (&names)[N], int64_t value) {
    return value >= 0 && static_cast<size_t>(value) < N ? names[value] : "unknown";
}

// Folder ids go out as text because many JSON readers keep numbers as doubles, which are exact
// only up to 2^53; a larger 64-bit id would lose digits.
std::string Decimal(uint64_t value) {
    return std::to_string(value);
}

void SetText(BencodedDict& out, const char* key, const std::string& text) {
    out.SetText(key, text);
}

// The group of keys that describe an unmanaged key's secret.
void WriteSecretKeys(const FolderKey* key, bool writable, BencodedDict& out) {
    // Without a key, with a managed key or without a secret, no key of this group is written, so a
    // client has to test for their presence.
    if (key == nullptr || key->IsManaged()) return;
    const std::shared_ptr<SyncSecret> secret = key->GetSecret();
    if (!secret) return;
    const int32_t type = secret->GetAccessType();
    out.SetInt64("secrettype", type);
    out.SetText("secrettypename", SecretAccessTypeText(type));
    const std::string encrypted = secret->GetEncryptedSecretText();
    // An empty encrypted text means that this secret has no encrypted form. The flag is written
    // either way, "encryptedsecret" only when there is one.
    out.SetBool("canencrypt", !encrypted.empty());
    if (writable) {
        SetText(out, "secretkey", secret->GetSecretText());
        SetText(out, "readonlysecret", secret->GetReadOnlySecretText());
    } else {
        // A holder without write access has only its own secret to show, and that goes out as
        // "readonlysecret". "secretkey" therefore appears only for writable folders.
        SetText(out, "readonlysecret", secret->GetSecretText());
    }
    if (!encrypted.empty()) SetText(out, "encryptedsecret", encrypted);
}

// Missing settings read as false, so the writers can pass on whatever SettingsOf returned without
// a check.
bool SettingOf(const std::shared_ptr<TransferSettings>& settings, uint64_t id) {
    return settings != nullptr && settings->Get<bool>(id);
}

// A SyncFolder answers with GetSettings, other kinds of folder with their state settings. The
// result may be null.
std::shared_ptr<TransferSettings> SettingsOf(BaseTransfer& folder) {
    auto* sync_folder = dynamic_cast<SyncFolder*>(&folder);
    return sync_folder != nullptr ? sync_folder->GetSettings() : folder.GetStateSettings();
}

// A folder without a key counts as read-only.
bool IsWritable(const BaseTransfer& folder) {
    const FolderKey* key = folder.GetFolderKey();
    return key != nullptr && key->CanWrite();
}

bool IsManaged(const BaseTransfer& folder) {
    const FolderKey* key = folder.GetFolderKey();
    return key != nullptr && key->IsManaged();
}

bool IsLanDiscoveryOn(const std::shared_ptr<TransferSettings>& settings) {
    // Direct connections off in the debug features means no local network
    // search either.
    if (HasDebugFeature(debug_feature::kDirectOff)) return false;
    // A mode other than 0 counts as on; without settings the search is reported as off.
    return settings != nullptr && settings->Get<int>(TS_folder_defaults_lan_discovery_mode) != 0;
}

}  // namespace

// 1 is selective sync and 2 is full sync. The value 0 never comes from here:
// WriteV2DisconnectedFolder uses it for folders that are not connected on this device.
int32_t V2SyncLevel(const BaseTransfer& folder) {
    return folder.IsSelectiveSync() ? 1 : 2;
}

void WriteV2Folder(CoreFolders& core, BaseTransfer& folder, BencodedDict& out) {
    // Null for folders that are not a SyncFolder. The fields that depend on it then fall back to 0
    // or false, so the keys are present for either kind.
    auto* sync_folder = dynamic_cast<SyncFolder*>(&folder);
    const FolderKey* key = folder.GetFolderKey();
    const std::shared_ptr<TransferSettings> settings = SettingsOf(folder);
    const std::shared_ptr<SyncFilesController>& controller = folder.GetFilesController();
    const bool writable = IsWritable(folder);

    SetText(out, "id", Decimal(core.GetFolderId(&folder)));
    SetText(out, "shareid", key != nullptr ? key->GetIdHex() : std::string());
    SetText(out, "name", folder.GetFolderName());
    out.SetInt64("date_added", sync_folder != nullptr ? sync_folder->GetDateAdded() : 0);
    const int32_t level = V2SyncLevel(folder);
    out.SetInt64("synclevel", level);
    out.SetText("synclevelname", level == 1 ? "selective sync" : "full sync");
    SetText(out, "path", folder.GetPath());
    out.SetBool("deletetotrash", sync_folder != nullptr && sync_folder->IsDeleteToTrash());
    // The debug feature has the last word: with relays switched off there, "relay" is false even
    // if the folder's own setting allows them.
    out.SetBool("relay", !HasDebugFeature(debug_feature::kRelayOff) &&
                             SettingOf(settings, TS_folder_defaults_use_relay));
    out.SetBool("usetracker", SettingOf(settings, TS_folder_defaults_use_tracker));
    out.SetBool("searchlan", IsLanDiscoveryOn(settings));
    out.SetBool("usehosts", sync_folder != nullptr && sync_folder->GetKnownHosts().IsEnabled());
    out.SetBool("iswritable", writable);
    out.SetBool("ismanaged", IsManaged(folder));
    out.SetBool("paused", folder.GetFolderState().IsPausedBy(FolderState::kAnyPauseReason));
    out.SetBool("stopped", folder.GetFolderState().IsStopped());
    // "override" makes sense only where local changes cannot be sent, so a writable folder lacks
    // the key altogether instead of carrying false.
    if (!writable && controller) {
        const FolderKey* held = folder.GetFolderKey();
        out.SetBool("override", SettingOf(settings, TS_overwrite_changes) &&
                                    (held == nullptr || !held->CanWrite()));
    }
    WriteSecretKeys(key, writable, out);
}

// Describes the running state of a folder: sizes, speeds, progress, peers and users. It reads live
// objects that may be absent, such as the key, the controller and the users controller, so each is
// tested before use.
void WriteV2FolderActivity(CoreFolders& core, BaseTransfer& folder, BencodedDict& out) {
    auto* sync_folder = dynamic_cast<SyncFolder*>(&folder);
    const FolderKey* key = folder.GetFolderKey();
    const std::shared_ptr<SyncFilesController>& controller = folder.GetFilesController();
    const FolderState& state = folder.GetFolderState();

    SetText(out, "id", Decimal(core.GetFolderId(&folder)));
    SetText(out, "shareid", key != nullptr ? key->GetIdHex() : std::string());
    const std::shared_ptr<SyncSecret> secret = key != nullptr ? key->GetSecret() : nullptr;
    // Here the secret's own access type decides whether the writable secret is shown, not
    // IsWritable as in WriteV2Folder. A null secret gives false, and WriteSecretKeys then writes
    // nothing.
    WriteSecretKeys(key, secret && secret->GetAccessType() == ACCESS_READ_WRITE, out);
    SetText(out, "path", folder.GetPath());
    SetText(out, "name", folder.GetFolderName());
    std::string hash;
    if (controller && controller->GetTree() != nullptr) {
        // The formatter is handed the address of the hash, so the value needs a named local that
        // lives until the call returns. Without a tree "hash" stays an empty string.
        const ByteVector tree_hash = controller->GetTree()->GetTreeHash();
        hash = Strfmt_String("%O", &tree_hash);
    }
    SetText(out, "hash", hash);
    const FolderSizeStats sizes = folder.GetSizeStats();
    out.SetInt("files", static_cast<int32_t>(sizes.GetPayloadSizeOnDisk().GetFiles()));
    out.SetInt64("size", static_cast<int64_t>(sizes.GetPayloadSizeOnDisk().GetSize()));
    out.SetInt("error", static_cast<int32_t>(state.GetErrorCode()));
    // One of the three activities is enough. Without a controller the answer is false, whatever
    // the folder itself says.
    out.SetBool("indexing", controller && (folder.IsIndexing() || controller->IsScanInProgress() ||
                                           controller->IsTrashScanRunning()));
    // A managed key counts at once, an unmanaged one only when it is no longer an invitation.
    out.SetBool("has_key", key != nullptr && (key->IsManaged() || !key->IsInvitation()));
    SetText(out, "status",
            sync_folder != nullptr ? sync_folder->GetStatusMessage() : folder.GetStatusName());
    out.SetInt64("up_speed", folder.GetUpSpeed());
    out.SetInt64("down_speed", folder.GetDownSpeed());
    out.SetInt("down_status", folder.GetCompletionPercent());
    out.SetInt("up_status", folder.GetProgressPercent());
    out.SetInt64("down_eta", static_cast<int64_t>(folder.GetDownEta()));
    out.SetInt64("up_eta", static_cast<int64_t>(folder.GetUpEta()));
    out.SetInt64("date_added", sync_folder != nullptr ? sync_folder->GetDateAdded() : 0);
    out.SetInt64("last_modified", sync_folder != nullptr ? sync_folder->GetLastModified() : 0);
    // These zeros are what a folder without an archive reports, as GetArchiveInfo is called for a
    // SyncFolder only.
    uint32_t archive_files = 0;
    uint64_t archive_bytes = 0;
    if (sync_folder != nullptr) sync_folder->GetArchiveInfo(&archive_files, &archive_bytes);
    SetText(out, "archive", sync_folder != nullptr ? sync_folder->GetArchivePath() : std::string());
    out.SetInt64("archive_files", archive_files);
    out.SetInt64("archive_size", static_cast<int64_t>(archive_bytes));
    out.SetBool("paused", state.IsPausedBy(FolderState::kAnyPauseReason));
    out.SetBool("stopped", state.IsStopped());
    int64_t locked = 0;
    if (controller) {
        std::vector<SyncFileEntry*> entries;
        // SIZE_MAX asks for the list without a practical limit, because the number of entries is
        // the figure wanted; the pointers themselves are not used.
        controller->GetUpkeep().GetLockedFiles(&entries, SIZE_MAX);
        locked = static_cast<int64_t>(entries.size());
    }
    out.SetInt64("locked_files", locked);
    out.SetBool("iswritable", IsWritable(folder));
    out.SetBool("ismanaged", IsManaged(folder));
    out.SetBool("disabled", state.HasCriticalError());
    const int32_t level = V2SyncLevel(folder);
    out.SetInt("synclevel", level);
    out.SetText("synclevelname", level == 1 ? "selective sync" : "full sync");
    // "keyrequest" exists only while the folder has a slave invite. State 1, for example, is
    // written as "status" 1 with "statusname" "pending".
    if (sync_folder != nullptr && sync_folder->GetSlaveInvite()) {
        const int32_t request_state = sync_folder->GetSlaveInvite()->state();
        BencodedDict* request = out.AddDict("keyrequest")->AsDict();
        request->SetInt("status", request_state);
        request->SetText("statusname", NameOf(kKeyRequestNames, request_state));
    }
    BencodedList* peers = out.AddList("peers")->AsList();
    for (const std::shared_ptr<SyncPeer>& peer : folder.GetPeers()) {
        // The same rule as in GetPeers, so both replies show the same peers. A change to one
        // filter belongs in the other too.
        if (!peer || (peer->address().port == 0 && peer->last_address().port == 0)) continue;
        WriteV2Peer(*peer, *peers->AppendDict(), &folder);
    }
    const std::shared_ptr<FolderUsersController> users = folder.GetUsersController();
    if (users && !users->GetUsers().empty()) {
        // May be null. No user is then recognised as this device's own, so each valid one lands in
        // "users" and the folder gets no "access".
        const std::shared_ptr<UserIdentity> own = core.GetIdentity();
        BencodedList* list = out.AddList("users")->AsList();
        for (const std::shared_ptr<FolderUser>& user : users->GetUsers()) {
            // A user without access data or identity cannot be named or compared, so the entry is
            // skipped.
            if (!user || !user->access || !user->access->GetIdentity()) continue;
            const std::shared_ptr<UserIdentity>& identity = user->access->GetIdentity();
            const int access = user->GetAccessType();
            // This device's own user is not listed; its level describes the folder itself. With an
            // own user at level 4 and another at 2, the folder has "accessname" "owner" and
            // "users" holds one "read-only" entry.
            if (own && own->GetId() == identity->GetId()) {
                out.SetInt("access", access);
                out.SetText("accessname", NameOf(kUserAccessNames, access));
                continue;
            }
            BencodedDict* entry = list->AppendDict();
            SetText(*entry, "id", identity->GetUserId());
            entry->SetInt("access", access);
            entry->SetText("accessname", NameOf(kUserAccessNames, access));
            SetText(*entry, "name", identity->GetUserName());
        }
    }
}

// Works from the stored record alone, since a disconnected folder has no live folder object to
// ask. This is why the reply lacks a path, settings and activity.
void WriteV2DisconnectedFolder(const DeviceFolderRecord& record, BencodedDict& out) {
    const FolderKey* key = record.key.get();
    const bool managed = key != nullptr && key->IsManaged();
    // A managed key needs the access list on record as well as the right to write; without the
    // list the folder is reported as read-only. For an unmanaged key CanWrite is enough.
    const bool writable =
        key != nullptr && (managed ? record.has_access_list && key->CanWrite() : key->CanWrite());
    SetText(out, "id", Decimal(record.id));
    SetText(out, "name", record.name);
    out.SetInt64("date_added", record.date_added);
    out.SetInt("synclevel", 0);
    out.SetText("synclevelname", "disconnected");
    out.SetBool("iswritable", writable);
    out.SetBool("ismanaged", managed);
    WriteSecretKeys(key, writable, out);
}

// `folder` may be null; the peer is then written with file counts of 0.
void WriteV2Peer(const SyncPeer& peer, BencodedDict& out, const BaseTransfer* folder) {
    // A current address with a port is what makes a peer online; the last known address does not
    // count here.
    const bool online = peer.address().port != 0;
    // A relayed connection is the only one that is not direct.
    out.SetBool("direct", !(online && peer.transport() == 0));
    SetText(out, "name", peer.GetDisplayName());
    out.SetBool("isonline", online);
    const SyncPeer::Figures& figures = peer.figures();
    out.SetInt64("updiff", static_cast<int64_t>(figures.up_bytes));
    out.SetInt64("downdiff", static_cast<int64_t>(figures.down_bytes));
    SetText(out, "id", peer.peer_id().ToBase32());
    SetText(out, "userid", peer.GetUserIdString());
    out.SetInt64("lastsynctime", peer.last_sync_completed());
    // Written for offline peers only, so a client should not expect the key beside "isonline"
    // true.
    if (!online) out.SetInt64("lastseentime", peer.last_seen());
    out.SetInt64("lastsenttime", peer.last_data_sent());
    out.SetInt64("lastreceivedtime", peer.last_data_received());
    const int32_t error = peer.error();
    // Only codes from 1 to 300 are passed on. Something like 301 or -1 is reported as "error" 0
    // with an empty text, the same as no error.
    const bool known = error >= 1 && error <= 300;
    out.SetInt("error", known ? error : 0);
    SetText(out, "error_str", known ? peer.error_text() : std::string());
    // The folder's last statistics pass counted the files each peer lacks
    // or offers, by the same rule a request would walk the tree with.
    const bool counted = folder != nullptr && folder->GetFilesController() != nullptr &&
                         figures.up_bytes + figures.down_bytes != 0;
    // With no bytes outstanding in either direction both file counts are written as 0, without
    // looking at the stored figures.
    out.SetInt("upfiles", counted ? static_cast<int32_t>(figures.up_files) : 0);
    out.SetInt("downfiles", counted ? static_cast<int32_t>(figures.down_files) : 0);
}

// Makes the id that DecodeV2FileId turns back into a path. The encoded path starts with a slash,
// so the root has a non-empty id as well. Padding is dropped: "/a" encodes to "L2E=" and becomes
// "L2E", a length the decoder's bound allows for.
std::string V2FileId(const SyncNodeBase<SyncFileEntry>& node) {
    std::string rooted(1, '/');
    rooted += node.GetPath('/');
    size_t length = 0;
    char* encoded = Base64Encode(rooted.data(), rooted.size(), &length, false, true);
    std::string id = encoded != nullptr ? std::string(encoded, length) : std::string();
    // The encoder's buffer belongs to this function and is released with free, after the copy into
    // `id`. A null pointer is harmless here.
    free(encoded);
    while (!id.empty() && id.back() == '=') id.pop_back();
    return id;
}

// Writes one node and, on request, its children. `with_members` governs this node's own list,
// `members_deep` the levels below it: true with false deep lists the direct children without their
// members, true with true writes the whole subtree.
void WriteV2File(const SyncNodeBase<SyncFileEntry>& node, BencodedDict& out,
                 const BaseTransfer& folder, bool members_deep, bool with_members) {
    SetText(out, "id", V2FileId(node));
    // Null for a node that has no file entry behind it, such as the root. What is known then comes
    // from the node and the folder.
    const SyncFileEntry* entry = node.GetPayload();
    constexpr int32_t kFileType = 1;
    constexpr int32_t kFolderType = 2;
    if (entry != nullptr) {
        const uint32_t state = entry->GetState(true);
        SetText(out, "name", node.GetName());
        out.SetText("state", SyncFileEntry::StateToString(state));
        out.SetInt64("stateid", state);
        out.SetText("type", SyncFileEntry::TypeToString(entry->GetType()));
        out.SetInt64("typeid", entry->GetType());
        out.SetInt64("modified", entry->GetMTime());
        SetText(out, "path", entry->GetFullPath());
        SetText(out, "relpath", entry->GetPath());
    } else {
        if (node.IsRoot()) {
            SetText(out, "name", folder.GetFolderName());
            out.SetText("type", "folder");
            out.SetInt64("typeid", kFolderType);
        }
        SetText(out, "path", node.GetDiskPath());
        SetText(out, "relpath", node.GetPath('/'));
    }
    const bool is_file = entry != nullptr && entry->GetType() == kFileType;
    if (is_file) {
        const FileHash& hash = entry->GetFileHash();
        std::string hex;
        static const char kDigits[] = "0123456789ABCDEF";
        for (size_t i = 0; i < hash.size(); ++i) {
            // High half first, two capital digits per byte: 0x3C gives 3 and 12, written as "3C".
            hex += kDigits[hash.data()[i] >> 4];
            hex += kDigits[hash.data()[i] & 0xF];
        }
        SetText(out, "hash", hex);
        // An empty file has no content to hold, so the count is 0 without asking the entry.
        out.SetInt64("have_pieces", entry->GetSize() != 0 ? entry->GetHaveCount() : 0);
        out.SetInt64("total_pieces", entry->GetTotalPieces());
        out.SetInt64("size", entry->GetSize());
        // Choosing single files only has a meaning in selective sync, so a fully synced folder
        // gets no "download" key.
        if (folder.IsSelectiveSync()) out.SetInt64("download", entry->IsSelectedForDownload());
    }
    if (with_members && !is_file) {
        // The list is added before the children are visited, so an empty folder shows "members" as
        // an empty list and not as a missing key.
        BencodedList& members = *out.AddList("members")->AsList();
        for (uint32_t i = 0; i < node.GetChildCount(); ++i)
            WriteV2File(*node.GetChild(i), *members.AppendDict(), folder, members_deep,
                        members_deep);
    }
}

void WriteV2AccessRequest(CoreFolders& core, const AccessRequest& request, BencodedDict& out,
                          bool with_pending) {
    const int32_t requested = request.GetRequestedPermissions();
    // A request is pending as long as no permission has been granted. The key is left out when the
    // caller does not ask for it.
    if (with_pending) out.SetBool("pending", request.GetGrantedPermissions() == 0);
    out.SetBool("readwrite", requested == 3);
    out.SetInt("access_level", requested);
    out.SetText("accesslevelname", NameOf(kUserAccessNames, requested));
    out.SetInt64("time", request.GetRequestTime());
    SetText(out, "ip", Strfmt_String("%a", &request.GetAddress()));
    // This is the id of the folder the request is for, not of the request; without a folder the
    // key is absent.
    if (request.GetFolder() != nullptr)
        SetText(out, "id", Decimal(core.GetFolderId(request.GetFolder())));
    BencodedDict& user = *out.AddDict("user_identity")->AsDict();
    const std::shared_ptr<UserIdentity>& identity = request.GetIdentity();
    SetText(user, "username", identity ? identity->GetUserName() : std::string());
    user.SetText("devicename", "device");
    // Without an identity the names are empty strings, so "user_identity" has the same keys in
    // either case.
    SetText(user, "fingerprint", identity ? identity->GetUserId() : std::string());
}

// Returns 0 on success, or 400 with the error placed in `reply`; the caller still has to render
// it. `force` only forgives a failure to delete files, not a failed removal that was meant to keep
// them.
int RemoveV2Folder(CoreFolders& core, BaseTransfer& folder, bool from_all_devices,
                   bool delete_files, BencodedDict& reply, bool force) {
    // Copied before the removal, because the messages further down need the path and `folder` is
    // not used again once RemoveFolder has been called.
    const std::string path = folder.GetPath();
    LogMessage(LOG_API, "Folder being removed from %s and the files at '%s' are being %s.",
               from_all_devices ? "all devices" : "this device", path.c_str(),
               delete_files ? "removed" : "preserved");
    const FolderRemoval removal = core.RemoveFolder(&folder, from_all_devices, delete_files);
    // When the files are to stay, there is no file result to judge, so the `removed` flag alone
    // decides.
    if (!delete_files) {
        if (removal.removed) return 0;
        SyncApiCommon::SetSyncError(reply, SE_UNKNOWN_ERROR);
        return 400;
    }
    // Logged ahead of the `force` test, so a failure that the caller chooses to ignore still
    // leaves a trace.
    if (removal.files_result != SE_NO_ERROR) {
        LogMessage(LOG_API, "Can't remove folder %s:  %d %S", path.c_str(),
                   static_cast<int>(removal.files_result),
                   SyncErrorToText(removal.files_result).c_str());
    }
    if (force || removal.files_result == SE_NO_ERROR) return 0;
    if (!removal.files_kept.empty()) {
        // The folder has left the list: the answer says so, not that a
        // directory is in the way of an add.
        SyncApiCommon::SetError(reply, static_cast<int32_t>(removal.files_result),
                                "The folder was removed from the list, but its files at \"" + path +
                                    "\" were kept: " + removal.files_kept);
        return 400;
    }
    SyncApiCommon::SetSyncError(reply, removal.files_result);
    return 400;
}

// Deals with a folder that exists only as a record, so no local files are involved. Callers are
// expected to have made sure of the device folder first: without it the assertion fires and
// "folderid" is refused as invalid.
int RemoveV2DisconnectedFolder(CoreFolders& core, const DeviceFolderRecord& record,
                               BencodedDict& reply) {
    if (!core.HasDeviceFolder()) {
        SOFT_ASSERT(false);
        return SyncApiCommon::SetInvalidValueError(reply, "folderid");
    }
    LogMessage(LOG_API, "Disconnected folder '%s' removed from folder list and all other devices.",
               record.name.c_str());
    // A refusal by the core is answered as "not available" with 501, the same pair of codes that
    // AnswerV2NotAvailable uses.
    if (core.RemoveDeviceFolderRecord(record.id)) return 0;
    SyncApiCommon::SetError(reply, 2, "not available");
    return 501;
}
