/*
 * Answers three kinds of request about the files inside a synced folder: listing by path, showing
 * one by its id, and changing whether one is downloaded. The exported handlers only pass their
 * kind to FileRoute, which works in a fixed order: begin the request, read the parameters, resolve
 * the folder, find the node in its tree, then write the record or apply the selection. Parameter
 * errors gather in one status that is acted on only after the folder lookup, so an unknown folder
 * takes precedence over a bad parameter. Once Begin has succeeded, every exit goes through Finish
 * or Succeed.
 */
#include "sync/api/desktop/api_v2_file_routes.h"

#include <cstdio>
#include <memory>
#include <string>

#include "sync/api/desktop/api_core.h"
#include "sync/api/desktop/api_v2_folder_routes.h"
#include "sync/api/desktop/api_v2_frame.h"
#include "sync/api/desktop/api_v2_records.h"
#include "sync/api/desktop/sync_api_common.h"
#include "sync/fs/folder_strategy_keeper.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/transfer/base_transfer.h"

namespace ApiV2Files {

namespace {

using Node = SyncNodeBase<SyncFileEntry>;

// The node of a folder-relative path ("/" and "" the root). Only the tree
// is searched: a path that names nothing in it (".." included) is no node.
Node* FindNode(SyncFilesController& files, const std::string& path) {
    // A controller that has no tree gives null just like an unknown path, so the caller needs a
    // single check for both.
    SyncFileEntryTree* tree = files.GetTree();
    if (tree == nullptr) return nullptr;
    return tree->Find(path.empty() ? "/" : path);
}

// The folder of a file route with its files controller; 0 to go on, or the
// status of the error written (a reader error `result` is reported only for
// a folder that exists).
int FindFilesFolder(V2Request& request, int result, BaseTransfer** folder) {
    BencodedDict& params = request.params();
    BencodedDict& reply = request.reply();
    CoreFolders& core = request.core()->folders();
    *folder = ApiV2Folders::FindFolderParam(core, params);
    // The device record is looked up only when no connected folder matches, and only to tell a
    // disconnected folder from an unknown one; its contents are not used here.
    DeviceFolderRecord record;
    const bool listed =
        *folder == nullptr && ApiV2Folders::FindDeviceFolderParam(core, params, &record);
    if (*folder == nullptr && !listed)
        return SyncApiCommon::SetNotFoundError(reply, "id", "folder",
                                               ApiV2Folders::FidText(params));
    // The order matters: an unknown folder has already been reported above, while a parameter
    // error is returned before the folder is called disconnected or not ready.
    if (result != 0) return result;
    if (*folder == nullptr || !(*folder)->GetFilesController()) {
        // The id comes from the request and may be long; snprintf cuts the text to 511 characters
        // and the terminator.
        char message[512];
        snprintf(message, sizeof(message), "Folder ID %s %s.",
                 ApiV2Folders::FidText(params).c_str(),
                 *folder == nullptr ? "is disconnected." : "is not ready.");
        SyncApiCommon::SetError(reply, 2, message);
        return 400;
    }
    return 0;
}

// Selects the accepted parameter names, which of them are read, and which error a missing node
// gives.
enum Kind { kList = 0, kShow = 1, kUpdate = 2 };

int FileRoute(const char* operation, int kind, BencodedDict& params, std::string& content_type,
              std::string& body, ApiConnection* connection) {
    V2Request request(operation, params, content_type, body, connection);
    static const char* const kListNames[] = {"path", "subfolders", "#fid"};
    static const char* const kShowNames[] = {"#fileid", "#fid", "subfolders"};
    static const char* const kUpdateNames[] = {"#fileid", "#fid", "download"};
    const char* const* names = kind == kList   ? kListNames
                               : kind == kShow ? kShowNames
                                               : kUpdateNames;
    // The three name tables must keep the same length, since the count 3 is passed for whichever
    // one was chosen.
    if (const int status = request.Begin(names, 3)) return status;
    BencodedDict& reply = request.reply();

    int result = 0;
    std::string path;
    bool subfolders = true;
    bool download = false;
    int download_read = kParamMissing;
    // An absent path stays empty, which FindNode turns into "/", so a listing without a path
    // starts at the root.
    if (kind == kList)
        CheckV2Param("path", SyncApiCommon::ReadString("path", params, &path), false, result,
                     reply);
    if (kind != kUpdate)
        CheckV2Param("subfolders", SyncApiCommon::ReadBool("subfolders", params, &subfolders),
                     false, result, reply);
    if (kind == kUpdate) {
        // The read result is kept apart from the value because an absent download and a download
        // of false lead to different actions below. IsV2Put decides how strictly an absent one is
        // treated.
        download_read = SyncApiCommon::ReadBool("download", params, &download);
        CheckV2Param("download", download_read, IsV2Put(params), result, reply);
    }
    std::string file_id;
    if (kind != kList) {
        SyncApiCommon::ReadString("#fileid", params, &file_id);
        path = DecodeV2FileId(file_id);
    }

    BaseTransfer* folder = nullptr;
    if (const int status = FindFilesFolder(request, result, &folder)) return request.Finish(status);
    BencodedDict* data = reply.AddDict("data")->AsDict();
    SyncFilesController& files = *folder->GetFilesController();
    Node* node = FindNode(files, path);
    if (node == nullptr) {
        // A listing was addressed by path, so a miss is an invalid parameter value; the other
        // kinds were addressed by file id, so a miss is a file not found.
        if (kind == kList)
            return request.Finish(SyncApiCommon::SetInvalidValueError(reply, "path"));
        return request.Finish(SyncApiCommon::SetNotFoundError(reply, "id", "file", file_id));
    }
    if (kind != kUpdate) {
        WriteV2File(*node, *data, *folder, subfolders, true);
        return request.Succeed(200);
    }
    int status = 0;
    SyncFileEntry* entry = node->GetPayload();
    // With download true the entry is selected, with false its download is cancelled, and when the
    // parameter was not read nothing changes and only the record is returned. A node without a
    // payload cannot be selected and gives an error, but a cancel on it passes silently.
    if (download_read == kParamRead && download) {
        if (entry == nullptr || !files.SelectFileForDownload(entry, std::string()))
            status = SyncApiCommon::SetInvalidValueError(reply, "download");
    } else if (download_read == kParamRead && entry != nullptr) {
        // The keeper may hold no strategy; then there is nothing to cancel and the request still
        // succeeds.
        if (const std::shared_ptr<FilesControllerStrategy>& strategy =
                files.GetStrategyKeeper().Get())
            strategy->CancelDownload(entry);
    }
    // The file's record comes back also beside a refused selection.
    WriteV2File(*node, *data, *folder, false, false);
    return status != 0 ? request.Finish(status) : request.Succeed(200);
}

}  // namespace

int GetFolderFiles(uintptr_t, int, BencodedDict& params, std::string& content_type,
                   std::string& body, ApiConnection* connection) {
    return FileRoute("getFolderFiles", kList, params, content_type, body, connection);
}

int GetFolderFile(uintptr_t, int, BencodedDict& params, std::string& content_type,
                  std::string& body, ApiConnection* connection) {
    return FileRoute("getFolderFile", kShow, params, content_type, body, connection);
}

int UpdateFolderFile(uintptr_t, int, BencodedDict& params, std::string& content_type,
                     std::string& body, ApiConnection* connection) {
    return FileRoute("updateFolderFile", kUpdate, params, content_type, body, connection);
}

}  // namespace ApiV2Files
