/*
 * Answers the version-2 calls on a folder's known hosts and peers, and on the files still to be
 * exchanged with one peer. Each handler opens a V2Request, which holds the core lock while it
 * runs, passes the gate in Begin, and then resolves the "#fid" folder and, where needed, the
 * "#pid" peer. The result goes under "data" in the reply and the handler returns the HTTP status.
 * Known hosts have no stored id: a host is addressed by its position in the list.
 */
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "sync/api/desktop/api_core.h"
#include "sync/api/desktop/api_v2_file_routes.h"
#include "sync/api/desktop/api_v2_folder_routes.h"
#include "sync/api/desktop/api_v2_frame.h"
#include "sync/api/desktop/api_v2_records.h"
#include "sync/api/desktop/sync_api_common.h"
#include "sync/discovery/known_hosts.h"
#include "sync/folder_status/files_availability.h"
#include "sync/fs/availability_records.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/peer_id.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/sync_folder.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/string/string_parse.h"

namespace ApiV2Peers {

namespace {

// Only shared folders keep a list of known hosts.
KnownHosts* HostsOf(BaseTransfer* folder) {
    // dynamic_cast passes a null pointer through as null, so an unknown folder and a folder that
    // is not a SyncFolder look the same to the callers.
    auto* shared = dynamic_cast<SyncFolder*>(folder);
    return shared != nullptr ? &shared->GetKnownHosts() : nullptr;
}

// Also serves for missing peers and hosts; only the message tells the cases apart, as the error
// code is 9 and the status 404 each time.
int FolderNotFound(V2Request& request, const char* message) {
    SyncApiCommon::SetError(request.reply(), 9, message);
    return request.Finish(404);
}

std::shared_ptr<SyncPeer> FindPeerParam(BaseTransfer& folder, const BencodedDict& params) {
    std::string text;
    // An unreadable "#pid", an id that does not parse to a set value and an unknown peer all end
    // as null, so callers need just one not-found branch.
    if (SyncApiCommon::ReadString("#pid", params, &text) != kParamRead) return nullptr;
    const PeerID id(text);
    return id.IsSet() ? folder.FindSyncPeer(id) : nullptr;
}

}  // namespace

int GetKnownHosts(uintptr_t, int, BencodedDict& params, std::string& content_type,
                  std::string& body, ApiConnection* connection) {
    V2Request request("getFolderKnownhosts", params, content_type, body, connection);
    const char* const names[] = {"#fid"};
    if (const int status = request.Begin(names, 1)) return status;
    BaseTransfer* folder = ApiV2Folders::FindFolderParam(request.core()->folders(), params);
    KnownHosts* hosts = HostsOf(folder);
    if (hosts == nullptr) return request.Finish(404);
    BencodedList* list = request.reply().AddDict("data")->AsDict()->AddList("hosts")->AsList();
    // The position in this listing becomes the "id" that DeleteKnownHost takes as "#hid". It
    // therefore describes the list as it stands during this call and should not be kept across
    // changes to it.
    const std::vector<std::string> texts = hosts->ToStringList();
    for (size_t i = 0; i < texts.size(); ++i) {
        // Only the last colon parts the port: an IPv6 host keeps its own.
        const size_t colon = texts[i].rfind(':');
        int64_t port = 0;
        if (colon == std::string::npos ||
            StrToInt64(texts[i].c_str() + colon + 1, &port) != kStrToIntOk) {
            SyncApiCommon::SetSyncError(request.reply(), SE_UNKNOWN_ERROR);
            return request.Finish(500);
        }
        BencodedDict* entry = list->AppendDict();
        entry->SetInt64("id", static_cast<int64_t>(i));
        entry->SetText("host", texts[i].substr(0, colon));
        entry->SetInt64("port", port);
    }
    return request.Succeed(200);
}

int PostKnownHosts(uintptr_t, int, BencodedDict& params, std::string& content_type,
                   std::string& body, ApiConnection* connection) {
    V2Request request("postFolderKnownhosts", params, content_type, body, connection);
    const char* const names[] = {"host", "port", "#fid"};
    if (const int status = request.Begin(names, 3)) return status;
    BencodedDict& reply = request.reply();
    KnownHosts* hosts = HostsOf(ApiV2Folders::FindFolderParam(request.core()->folders(), params));
    if (hosts == nullptr) return FolderNotFound(request, "Folder not found.");
    // Carries the first error through the two reads and the two value checks. If the host is
    // missing and the port is out of range, the reply names only the host.
    int result = 0;
    std::string host;
    int64_t port = 0;
    CheckV2Param("host", SyncApiCommon::ReadString("host", params, &host), true, result, reply);
    CheckV2Param("port", SyncApiCommon::ReadInt64("port", params, &port), true, result, reply);
    // A host is a name or an address: no line break, no port of its own.
    if (result == 0 && (host.empty() || host.find_first_of("\r\n\0", 0, 3) != std::string::npos))
        result = SyncApiCommon::SetInvalidValueError(reply, "host");
    // The range is tested on the 64-bit value, before it is narrowed below: 4294967297 would
    // otherwise turn into port 1.
    if (result == 0 && (port < 1 || port > 65535))
        result = SyncApiCommon::SetInvalidValueError(reply, "port");
    if (result != 0) return request.Finish(result);
    BencodedDict* data = reply.AddDict("data")->AsDict();
    const int32_t port32 = static_cast<int32_t>(port);
    // Looked up before Add, so that a repeated host and port pair is reported as existing and the
    // list stays unchanged.
    if (hosts->Contains(host, port32)) {
        return request.Finish(SyncApiCommon::SetAlreadyExistsError(
            reply, "known host", "host " + host + " port " + std::to_string(port32)));
    }
    hosts->Add(host, port32);
    // The id is asked for after Add, because it is the position the new entry has taken in the
    // list.
    data->SetInt64("id", hosts->IndexOf(host, port32));
    data->SetText("host", host);
    data->SetInt64("port", port32);
    return request.Succeed(201);
}

int DeleteKnownHosts(uintptr_t, int, BencodedDict& params, std::string& content_type,
                     std::string& body, ApiConnection* connection) {
    V2Request request("deleteFolderKnownhosts", params, content_type, body, connection);
    const char* const names[] = {"#fid"};
    if (const int status = request.Begin(names, 1)) return status;
    KnownHosts* hosts = HostsOf(ApiV2Folders::FindFolderParam(request.core()->folders(), params));
    if (hosts == nullptr) return FolderNotFound(request, "Folder not found");
    // Nothing checks whether there were hosts to remove, so clearing an empty list succeeds as
    // well.
    hosts->Clear();
    return request.Succeed(204);
}

int DeleteKnownHost(uintptr_t, int, BencodedDict& params, std::string& content_type,
                    std::string& body, ApiConnection* connection) {
    V2Request request("deleteFolderKnownhost", params, content_type, body, connection);
    const char* const names[] = {"#fid", "#hid"};
    if (const int status = request.Begin(names, 2)) return status;
    KnownHosts* hosts = HostsOf(ApiV2Folders::FindFolderParam(request.core()->folders(), params));
    if (hosts == nullptr) return FolderNotFound(request, "Folder not found");
    int64_t index = 0;
    if (SyncApiCommon::ReadInt64("#hid", params, &index) != kParamRead)
        return FolderNotFound(request, "Folder host not found");
    // The order of the tests matters: RemoveAt runs only with an index that fits an int. Without
    // the upper bound, 4294967296 would be cast to 0 and remove the first host.
    if (index < 0 || index > INT32_MAX || !hosts->RemoveAt(static_cast<int>(index)))
        return FolderNotFound(request, "Unable to delete known host:  Not found");
    return request.Succeed(204);
}

int GetPeers(uintptr_t, int, BencodedDict& params, std::string& content_type, std::string& body,
             ApiConnection* connection) {
    V2Request request("getFolderPeers", params, content_type, body, connection);
    const char* const names[] = {"#fid"};
    if (const int status = request.Begin(names, 1)) return status;
    BaseTransfer* folder = ApiV2Folders::FindFolderParam(request.core()->folders(), params);
    if (folder == nullptr) return FolderNotFound(request, "Folder not found.");
    BencodedList* list = request.reply().AddDict("data")->AsDict()->AddList("peers")->AsList();
    for (const std::shared_ptr<SyncPeer>& peer : folder->GetPeers()) {
        // A peer with neither a current nor a last known port is left out. GetPeer has no such
        // filter, so a peer absent from this list can still be fetched by its id.
        if (!peer || (peer->address().GetPort() == 0 && peer->last_address().GetPort() == 0))
            continue;
        WriteV2Peer(*peer, *list->AppendDict(), folder);
    }
    return request.Succeed(200);
}

int GetPeer(uintptr_t, int, BencodedDict& params, std::string& content_type, std::string& body,
            ApiConnection* connection) {
    V2Request request("getFolderPeer", params, content_type, body, connection);
    const char* const names[] = {"#fid", "#pid"};
    if (const int status = request.Begin(names, 2)) return status;
    BaseTransfer* folder = ApiV2Folders::FindFolderParam(request.core()->folders(), params);
    if (folder == nullptr) return FolderNotFound(request, "Folder not found.");
    const std::shared_ptr<SyncPeer> peer = FindPeerParam(*folder, params);
    if (!peer) return FolderNotFound(request, "Could not find peer by ID.");
    WriteV2Peer(*peer, *request.reply().AddDict("data")->AsDict(), folder);
    return request.Succeed(200);
}

// Walks the folder's whole file tree under the core lock and compares this device's copy of each
// file with the peer's pieces, so the cost grows with the size of the folder and not with "max".
int GetPeerQueue(uintptr_t, int, BencodedDict& params, std::string& content_type, std::string& body,
                 ApiConnection* connection) {
    V2Request request("getFolderPeerQueue", params, content_type, body, connection);
    const char* const names[] = {"max", "#fid", "#pid"};
    if (const int status = request.Begin(names, 3)) return status;
    BencodedDict& reply = request.reply();
    BaseTransfer* folder = ApiV2Folders::FindFolderParam(request.core()->folders(), params);
    if (folder == nullptr) return FolderNotFound(request, "Folder not found.");
    const std::shared_ptr<SyncPeer> peer = FindPeerParam(*folder, params);
    if (!peer) return FolderNotFound(request, "Could not find peer by ID.");
    int result = 0;
    int64_t max = 0;
    // "max" is optional. It starts at 0, and 0 or a negative value means no limit, since the loop
    // applies it only when it is positive.
    CheckV2Param("max", SyncApiCommon::ReadInt64("max", params, &max), false, result, reply);
    if (result != 0) return request.Finish(result);
    const std::shared_ptr<SyncFilesController>& files = folder->GetFilesController();
    SyncFileEntryTree* tree = files ? files->GetTree() : nullptr;
    const std::shared_ptr<TransferSettings> settings = folder->GetStateSettings();
    if (tree == nullptr || !settings) {
        SyncApiCommon::SetError(reply, 9, "Could not find peer by ID.");
        return request.Finish(400);
    }
    BencodedDict* data = reply.AddDict("data")->AsDict();
    BencodedList* list = data->AddList("files")->AsList();
    const FilesAvailability& availability = files->Trees().Availability();
    int64_t count = 0;
    for (SyncNode* node = tree->begin(); node != nullptr; node = SyncFileEntryTree::Next(node)) {
        const SyncFileEntry* entry = node->GetEntry();
        // Nodes without an entry and files not ready for download under the folder's settings are
        // neither listed nor counted.
        if (entry == nullptr || !entry->IsReadyForDownload(*settings)) continue;
        const FilesAvailability::OwnCopy own = AvailabilityOwnCopy(*entry);
        const uint32_t down = availability.GetPiecesToDownload(peer->index(), own, false);
        const uint32_t up = availability.GetPiecesToUpload(peer->index(), own);
        // Nothing to move in either direction means the file is not part of this peer's queue.
        if (down == 0 && up == 0) continue;
        ++count;
        // Goes on instead of leaving the loop, so that the total stays complete: with "max" 2 and
        // 5 matching files, "files" holds 2 items and "totalfiles" is 5.
        if (max > 0 && count > max) continue;
        BencodedDict* item = list->AppendDict();
        item->SetText("file", entry->GetFullPathString());
        item->SetInt64("size", static_cast<int64_t>(entry->GetSize()));
        // Files with both counts at 0 were skipped above, so no pieces down implies some up. Down
        // 0 and up 4 gives "up", 3 and 4 gives "both", 3 and 0 gives "down".
        item->SetText("action", down == 0 ? "up" : (up != 0 ? "both" : "down"));
    }
    data->SetInt64("totalfiles", count);
    return request.Succeed(200);
}

}  // namespace ApiV2Peers
