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

class BaseTransfer;
class SyncPeer;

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

// Removes a connected folder, logging it first. `delete_files`: its directory
// too. 0, or 400 with the error written into `reply` (a directory that was
// not there or could not be removed, unless `force`).
int RemoveV2Folder(CoreFolders& core, BaseTransfer& folder, bool from_all_devices,
                   bool delete_files, BencodedDict& reply, bool force);
// Removes a folder of the device folder's list from every device of the
// user. 0, 400 without a device folder, 501 when the device folder cannot.
int RemoveV2DisconnectedFolder(CoreFolders& core, const DeviceFolderRecord& record,
                               BencodedDict& reply);
