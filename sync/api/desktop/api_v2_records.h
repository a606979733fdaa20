// The JSON records that version 2 of the local API shows folders and their
// peers with: the folder record, the full (activity) record of a connected
// folder, the short record of a folder the device folder lists but this
// device has not joined, and the record of one peer. Each builder writes its
// keys into a dictionary the caller made, so that an object looks the same in
// every reply. Also the two removal steps of the folder routes.
//
// Threads: core message thread, core lock held.
#pragma once

#include <cstdint>
#include <string>

#include "sync/core/core_folders.h"
#include "sync/util/benc_entity.h"

class AccessRequest;
class BaseTransfer;
class SyncFileEntry;
class SyncPeer;
template <class T>
class SyncNodeBase;

// "selective sync" (1) or "full sync" (2).
int32_t V2SyncLevel(const BaseTransfer& folder);

// The folder record of a connected folder.
void WriteV2Folder(CoreFolders& core, BaseTransfer& folder, BencodedDict& out);
// The full record of a connected folder, with its peers.
void WriteV2FolderActivity(CoreFolders& core, BaseTransfer& folder, BencodedDict& out);
// The short record of a folder of the device folder's list.
void WriteV2DisconnectedFolder(const DeviceFolderRecord& record, BencodedDict& out);
// One peer of a folder (`folder` may be null).
void WriteV2Peer(const SyncPeer& peer, BencodedDict& out, const BaseTransfer* folder);

// The file id of a node: its rooted path ("/" for the root, "/docs/a.txt")
// in URL-safe Base64 without padding.
std::string V2FileId(const SyncNodeBase<SyncFileEntry>& node);
// One node of a folder's file tree. `with_members`: a node that is not a file
// lists its children, each written with both flags set to `members_deep`
// (false: one level; true: the whole subtree).
void WriteV2File(const SyncNodeBase<SyncFileEntry>& node, BencodedDict& out,
                 const BaseTransfer& folder, bool members_deep, bool with_members);

// One request for access to a folder (`with_pending`: with its "pending"
// flag; a folder's own list leaves it out, for it lists only open ones).
void WriteV2AccessRequest(CoreFolders& core, const AccessRequest& request, BencodedDict& out,
                          bool with_pending = true);

// Removes a connected folder, logging it first. `delete_files`: its directory
// too. 0, or 400 with the error written into `reply` (a directory that was
// not there or could not be removed, unless `force`).
int RemoveV2Folder(CoreFolders& core, BaseTransfer& folder, bool from_all_devices,
                   bool delete_files, BencodedDict& reply, bool force);
// Removes a folder of the device folder's list from every device of the
// user. 0, 400 without a device folder, 501 when the device folder cannot.
int RemoveV2DisconnectedFolder(CoreFolders& core, const DeviceFolderRecord& record,
                               BencodedDict& reply);
