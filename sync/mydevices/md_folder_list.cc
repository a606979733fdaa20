// The folder list of the device folder: the user's folders with their
// invitations and access requests, as every device writes them under
// "folders", merged with what this device holds in memory.
#include <string>
#include <utility>
#include <vector>

#include "sync/core/core_listener_list.h"
#include "sync/core/run_context.h"
#include "sync/keys/access_request.h"
#include "sync/keys/access_request_list.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/mydevices/md_files.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/util_helpers.h"

namespace {

// The length test refuses a bare ".dat". A temporary file left by an interrupted write ends in
// ".mdtmp" and is passed over as well.
bool IsFolderRecordName(const std::string& name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".dat") == 0;
}

// Directory names of a listing; empty when the directory is missing or
// cannot be listed.
std::vector<std::string> Listing(const std::string& path) {
    std::vector<std::string> names;
    if (!DirectoryExists(path) || ListDirectory(&names, path, false) != 0) names.clear();
    return names;
}

}  // namespace

// The pointer goes straight into folders_, so it must be looked up again after anything that may
// add, remove or move elements.
SyncMasterFolder::FolderInfo* SyncMasterFolder::FindFolder(uint64_t id) {
    for (FolderInfo& folder : folders_)
        if (folder.GetId() == id) return &folder;
    return nullptr;
}

// Appends to both lists what can be read and is valid. One bad file costs only its own record, and
// invitations are also judged against the current time.
void SyncMasterFolder::LoadInvitesAndRequests(const std::string& dir,
                                              std::vector<InviteInfo>* invites,
                                              std::vector<RequestInfo>* requests) const {
    const int64_t now = GetCachedWallSeconds();
    const std::string invites_dir = GetFullPath(dir + "/invites");
    for (const std::string& name : Listing(invites_dir)) {
        if (!IsFolderRecordName(name)) continue;
        BencodedDict dict;
        if (!MdLoadBencodeFile(invites_dir + "/" + name, &dict)) continue;
        InviteInfo invite(dict);
        if (invite.IsValid(now)) invites->push_back(invite);
    }
    const std::string requests_dir = GetFullPath(dir + "/requests");
    for (const std::string& name : Listing(requests_dir)) {
        if (!IsFolderRecordName(name)) continue;
        BencodedDict dict;
        if (!MdLoadBencodeFile(requests_dir + "/" + name, &dict)) continue;
        RequestInfo request(dict);
        if (request.IsValid()) requests->push_back(request);
    }
}

// Brings invitations and requests read from disk into the folder held in memory. Invitations must
// come first, because a request is accepted only if its invitation is already held by the folder.
void SyncMasterFolder::MergeInvitesAndRequests(FolderInfo& existing,
                                               const std::vector<InviteInfo>& invites,
                                               const std::vector<RequestInfo>& requests) {
    const int64_t now = GetCachedWallSeconds();
    for (const InviteInfo& invite : invites) {
        // An invitation already held keeps its version in memory; the one from the file is
        // ignored.
        if (existing.FindInvite(invite.GetKey()) != nullptr) continue;
        existing.AddInvite(invite, now);
        // The folder held here offers the invitation too.
        if (!existing.GetKey()) continue;
        // A refusal is only logged; the invitation's record, added above, stays with the folder.
        if (core_->AddRecordedInvite(*existing.GetKey(), invite.GetKey(), invite.GetInvite()) ==
            DeviceFolderCore::InviteResult::kRefused)
            LogMessage(LOG_MYDEVICES, "MD[%O]: Folder (%Lu) failed to construct MasterInvite",
                       LogName(), existing.GetId());
    }
    for (const RequestInfo& request : requests) {
        const bool has_invite = existing.FindInvite(request.GetInvite()) != nullptr;
        // A request is identified by user and invitation together. With both request and
        // invitation held, only the decision may change; a held request without its invitation is
        // removed; a new one is added only beside its invitation. For example, held 1 and recorded
        // 3 gives 3, while held 2 and recorded 3 stays 2.
        RequestInfo* held = existing.FindRequest(request.GetUserId(), request.GetInvite());
        if (held != nullptr && has_invite) {
            // A decision made elsewhere (2 or 3) replaces an undecided one
            // only; a decided request keeps its value.
            if (held->GetPermissions() == 1 &&
                (request.GetPermissions() == 2 || request.GetPermissions() == 3)) {
                held->MarkDirty();
                held->SetPermissions(request.GetPermissions());
            }
        } else if (held != nullptr) {
            existing.RemoveRequest(request.GetUserId(), request.GetInvite());
        } else if (has_invite) {
            existing.AddRequest(request);
            // Reached only for a request that was not held before, so the live request is told
            // once, when its record first arrives.
            ApplyRecordedAnswer(request);
        }
    }
}

// Looks through the live requests for one with no permissions granted yet, the same invitation and
// the same user, and passes the recorded permissions to the listeners. Does nothing without a run
// context, listeners or a request list.
void SyncMasterFolder::ApplyRecordedAnswer(const RequestInfo& request) {
    const RunContext* context = GetRunContext();
    if (context == nullptr || !context->listeners) return;
    const std::shared_ptr<AccessRequestList> list = context->access_requests.lock();
    if (!list) return;
    // The answer another device gave reaches the request still waiting here.
    for (const std::shared_ptr<AccessRequest>& live : list->GetRequests()) {
        if (!live || live->GetGrantedPermissions() != 0 || live->GetInvite() != request.GetInvite())
            continue;
        const std::shared_ptr<UserIdentity>& requester = live->GetIdentity();
        if (!requester || requester->GetUserId() != request.GetUserId()) continue;
        context->listeners->NotifyAccessRequest(live, request.GetPermissions());
        // Stopping at the first match also means that the loop never goes on over a list the
        // listener may have changed.
        return;
    }
}

// Reads every folder directory, merges each record with the one in memory and then writes the
// result back. Returns false only when loading could not start; skipped records and a failed save
// at the end do not change the result.
bool SyncMasterFolder::LoadFolders() {
    DebugLog(LOG_MYDEVICES, "MD[%O]: Loading folder", LogName());
    if (!CheckReady("load folders")) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: Failed to load folders", LogName());
        return false;
    }
    if (GetKindState(MdRecordKind::Folders).loading) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: loading folders is already in progress", LogName());
        return false;
    }
    BeginLoad(MdRecordKind::Folders);
    const std::shared_ptr<UserIdentity> identity = core_->GetIdentity();
    const PeerID own = core_->GetPeerId();
    for (const std::string& name : Listing(GetFullPath("folders"))) {
        const std::string dir = "folders/" + name;
        if (!DirectoryExists(GetFullPath(dir))) continue;
        const uint64_t id = MdFolderIdOfName(name);
        if (id == 0) continue;
        // Once initialized, a folder with unsaved changes of its own wins over its file. Its
        // invitations and requests are not read in this pass either, and the save at the end
        // writes the version in memory.
        if (FolderInfo* held = FindFolder(id); held != nullptr && initialized_ && held->IsDirty()) {
            DebugLog(LOG_MYDEVICES,
                     "MD[%O]: Folder %s (id %Lu) is updated in memory, don't load it", LogName(),
                     held->GetName().c_str(), id);
            continue;
        }
        BencodedDict dict;
        // A directory without a readable record is skipped, and a folder already held under that
        // id stays as it is.
        if (!MdLoadBencodeFile(GetFullPath(dir + "/info.dat"), &dict)) {
            LogMessage(LOG_MYDEVICES, "MD[%O]: Skip folder %s: no readable record", LogName(),
                       name.c_str());
            continue;
        }
        FolderInfo loaded(dict, identity);
        // The directory's name decides which folder the record is for.
        if (!loaded.IsValid() || loaded.GetId() != id) {
            LogMessage(LOG_MYDEVICES, "MD[%O]: Skip invalid folder record %s", LogName(),
                       name.c_str());
            continue;
        }
        std::vector<InviteInfo> invites;
        std::vector<RequestInfo> requests;
        LoadInvitesAndRequests(dir, &invites, &requests);
        loaded.AttachSink(this);
        FolderInfo* existing = FindFolder(id);
        if (existing == nullptr) {
            // A folder not known here is taken over as read, including one recorded as deleted.
            // There is nothing to merge with, so the lists are set directly.
            DebugLog(LOG_MYDEVICES, "MD[%O]: Master Folder: new folder found", LogName());
            loaded.SetInvites(invites);
            loaded.SetRequests(requests);
            folders_.push_back(std::move(loaded));
            continue;
        }
        // The folder was deleted on another device. If this device has a mode for it, the local
        // folder is removed first; the record itself stays and takes over the deleted status
        // below.
        if (loaded.IsDeleted()) {
            DeviceInfo* self = FindSelfDevice();
            if (self != nullptr && self->FindFolderMode(id) != nullptr)
                RemoveFolderFromDevice(id, own);
            // The removal calls into the core, which may change folders_, so the earlier pointer
            // is not used again.
            existing = FindFolder(id);
            if (existing == nullptr) continue;
        } else if (existing->IsDeleted()) {
            // A removal is never undone by an older file.
            loaded.SetStatus(1);
        }
        // The earliest known creation time wins, and 0 counts as unknown: held 100 and read 150
        // gives 100, held 0 and read 150 stays 150.
        if (existing->GetCreateTime() > 0 && existing->GetCreateTime() < loaded.GetCreateTime())
            loaded.SetCreateTime(existing->GetCreateTime());
        // The folder's own fields come from the file, but its invitations and requests come from
        // the merge. They are therefore merged into the held folder first and then copied to the
        // loaded one, which replaces it.
        MergeInvitesAndRequests(*existing, invites, requests);
        // Both states are taken after the merge and the corrections above, but before the lists
        // are set. If neither side had changes, marks left by setting the lists are cleared, so
        // that an unchanged folder is not written again.
        const bool existing_dirty = existing->IsDirtyWithChildren(true);
        const bool loaded_dirty = loaded.IsDirtyWithChildren(true);
        loaded.SetInvites(existing->GetInvites());
        loaded.SetRequests(existing->GetRequests());
        if (!existing_dirty && !loaded_dirty) loaded.ClearDirtyWithChildren(true);
        *existing = std::move(loaded);
    }
    // Must come before the save, because SaveFolderList refuses to run while this kind is loading.
    EndLoad(MdRecordKind::Folders);
    DebugLog(LOG_MYDEVICES, "MD[%O]: Saving folders", LogName());
    SaveFolderList(folders_);
    return true;
}

bool SyncMasterFolder::SaveFolders() {
    DebugLog(LOG_MYDEVICES, "MD[%O]: Saving folders", LogName());
    return SaveFolderList(folders_);
}

// Writes the folders with their invitations and requests. A failed directory or record makes the
// result false, but the remaining folders are still tried.
bool SyncMasterFolder::SaveFolderList(std::vector<FolderInfo>& list) {
    if (!CheckReady("save folders")) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: Failed to save folders: %s", LogName(), "folders");
        return false;
    }
    if (GetKindState(MdRecordKind::Folders).loading) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: [save folders] loading folder is in progress", LogName());
        return false;
    }
    BeginSave(MdRecordKind::Folders);
    bool ok = EnsureDirectory(GetFullPath("folders"));
    const int64_t now = GetCachedWallSeconds();
    for (FolderInfo& folder : list) {
        // The id is written as signed decimal, the form that MdFolderIdOfName reads back:
        // 18446744073709551615 becomes "-1".
        const std::string dir =
            GetFullPath("folders/" + std::to_string(static_cast<int64_t>(folder.GetId())));
        if (!EnsureDirectory(dir)) {
            ok = false;
            continue;
        }
        const std::string info = dir + "/info.dat";
        // A missing file is written even for an unchanged folder, which restores a record that was
        // lost from the disk.
        if (folder.IsDirty() || !FileExists(info)) {
            if (UpdateRecordFile(folder, info) != 0) ok = false;
            folder.ClearDirty();
        }
        // Without invitations the requests are not written either; MergeInvitesAndRequests
        // likewise adds a request only beside its invitation.
        if (folder.GetInvites().empty()) continue;
        // Done before writing, so that an invitation no longer valid does not get a new file.
        // Files already on disk are not deleted here; LoadInvitesAndRequests checks validity again
        // when it reads them.
        folder.DropInvalidInvites(now);
        if (!folder.GetInvites().empty() && EnsureDirectory(dir + "/invites")) {
            for (const InviteInfo& invite : folder.GetInvites()) {
                const std::string name = invite.GetKey() + ".dat";
                // The key came from another device: it names one file here.
                if (!MdIsSafeFileName(name)) {
                    LogMessage(LOG_MYDEVICES, "MD[%O]: Skip invitation with an unusable name",
                               LogName());
                    continue;
                }
                const std::string path = dir + "/invites/" + name;
                if ((invite.IsDirty() || !FileExists(path)) && UpdateRecordFile(invite, path) != 0)
                    ok = false;
            }
        }
        if (!folder.GetRequests().empty() && EnsureDirectory(dir + "/requests")) {
            for (const RequestInfo& request : folder.GetRequests()) {
                // Invitation and user id together give one file per request, the same pair that
                // FindRequest looks up. Both parts may come from another device, so the name is
                // checked like that of an invitation.
                const std::string name = request.GetInvite() + request.GetUserId() + ".dat";
                if (!MdIsSafeFileName(name)) {
                    LogMessage(LOG_MYDEVICES, "MD[%O]: Skip request with an unusable name",
                               LogName());
                    continue;
                }
                const std::string path = dir + "/requests/" + name;
                if ((request.IsDirty() || !FileExists(path)) &&
                    UpdateRecordFile(request, path) != 0)
                    ok = false;
            }
        }
        folder.ClearDirtyWithChildren(true);
    }
    // The loops above leave a folder or record with continue, never with return, so each BeginSave
    // is matched by this call.
    EndSave(MdRecordKind::Folders);
    return ok;
}

// On this device the core removes the folder at once. For another device only its mode record
// changes. Both the folder and the device must be known, otherwise nothing happens.
void SyncMasterFolder::RemoveFolderFromDevice(uint64_t id, const PeerID& peer) {
    DebugLog(LOG_MYDEVICES, "MD[%O]: Remove folder (%Lu) from device (%s)", LogName(), id,
             peer.ToBase32().c_str());
    DeviceInfo* device = FindDevice(peer);
    if (FindFolder(id) == nullptr || device == nullptr) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: Invalid folder or device specified", LogName());
        return;
    }
    if (peer == core_->GetPeerId()) {
        // The view is filled only to learn whether the core has the folder; its content is not
        // used.
        DeviceFolderView view;
        if (core_->FindFolder(id, &view)) core_->RemoveFoldersOfShare(id);
    } else {
        // Another device removes it when it applies its modes.
        if (FolderMode* mode = device->FindFolderMode(id)) {
            mode->SetAdded(false);
            mode->SetMode(0);
        }
    }
    // Only marks the saves as pending. LoadFolders calls this in the middle of a load, when
    // SaveFolderList would refuse to run.
    State(MdRecordKind::Folders).save_pending = true;
    State(MdRecordKind::Devices).save_pending = true;
}

// Moves this device from one folder id to another: drops the old record directory, carries over
// the folder mode, deletes the mode's old file and finally changes the id in the core. The list in
// folders_ is not changed here.
void SyncMasterFolder::ChangeInternalFolderId(uint64_t old_id, uint64_t new_id) {
    DebugLog(LOG_MYDEVICES, "MD[%O]: ChangeInternalFolderId from %Lu to %Lu", LogName(), old_id,
             new_id);
    const std::string old_name = std::to_string(static_cast<int64_t>(old_id));
    const std::string old_dir = GetFullPath("folders/" + old_name);
    if (DirectoryExists(old_dir)) {
        DeleteDirectoryTree(old_dir);
        TellScanner(old_dir);
    }
    DeviceFolderView view;
    // Asked before the core changes the id, while the folder can still be found under the old one.
    const bool local = core_->FindFolder(old_id, &view);
    DeviceInfo* self = FindSelfDevice();
    SOFT_ASSERT(self != nullptr);
    if (self != nullptr) {
        if (const FolderMode* held = self->FindFolderMode(old_id)) {
            // A copy, because `held` points into the device's modes and is not valid after
            // RemoveFolderMode.
            FolderMode moved = *held;
            moved.SetId(new_id);
            self->RemoveFolderMode(old_id);
            // A folder present here takes its mode along, replacing any mode under the new id.
            // Otherwise the mode moves only if it is 0 and the new id has none; a nonzero mode of
            // a folder not present here is dropped.
            if (local || (self->FindFolderMode(new_id) == nullptr && moved.GetMode() == 0))
                self->SetFolderMode(moved);
            // The mode's file is named after the old id and would otherwise bring that id back at
            // a later load.
            const std::string path =
                GetFullPath("devices/" + self->GetPeerId().ToBase32() + "/folders/" + old_name);
            DeleteFile(path);
            TellScanner(path);
        }
    }
    if (local) core_->ChangeFolderId(old_id, new_id);
}
