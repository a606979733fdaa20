// The command-style files and peers commands: a folder's tree, selected
// downloads, placeholder extensions and connected peers.
#include <cstdlib>

#include "sync/api/desktop/sync_api.h"
#include "sync/fs/folder_strategy_keeper.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/logging/pnlog.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/base64.h"

namespace {

// GetFiles compares this with an entry's type to choose between listing children and listing the
// entry itself.
constexpr int32_t kFolderType = 2;
// What a placeholder file's extension may hold.
constexpr size_t kMaxPlaceholderExtension = 7;

// Null when there is no controller or it has no tree. The result is a raw pointer, so the caller
// must keep its own shared pointer to the controller while it uses the tree or a node of it.
SyncFileEntryTree* TreeOf(const std::shared_ptr<SyncFilesController>& controller) {
    return controller ? controller->GetTree() : nullptr;
}

// Base64Encode hands over a buffer that must be freed here, so the text is copied out first. A
// failed encoding gives an empty id, and free accepts the null pointer.
std::string PeerIdText(const SyncPeer& peer) {
    const ByteVector bytes = peer.peer_id().ToByteVector();
    size_t length = 0;
    char* encoded = Base64Encode(bytes.data(), bytes.size(), &length, false, true);
    std::string text = encoded != nullptr ? std::string(encoded, length) : std::string();
    free(encoded);
    return text;
}

}  // namespace

int SyncApi::GetFiles(BencodedDict* params, std::string& out) {
    if (!HasSelector(*params)) return kMissingParameter;
    // This command also takes what FindFolderOrJob finds; the others here go through FindFolder
    // alone.
    BaseTransfer* target = FindFolderOrJob(*params);
    if (target == nullptr) return kInvalidParameter;
    // The tree stays the controller's while the reply is written.
    const std::shared_ptr<SyncFilesController> controller = target->GetFilesController();
    SyncFileEntryTree* tree = TreeOf(controller);
    if (tree == nullptr) return kInvalidParameter;
    const std::string path = Text(*params, "path");
    BencodedList list;
    // A path that IsTreePath refuses is treated like one that is not in the tree: the reply is an
    // empty list with kOk.
    const auto* node = IsTreePath(path) ? tree->Find(path) : nullptr;
    if (node != nullptr) {
        const SyncFileEntry* entry = node->GetPayload();
        // A file, or a node without an entry, is listed as one record of its own. The root is
        // exempt, so its children are listed even if it carries no entry.
        if (!node->IsRoot() && (entry == nullptr || entry->GetType() != kFolderType)) {
            WriteFileRecord(*node, *list.AppendDict(), false);
        } else {
            for (uint32_t i = 0; i < node->GetChildCount(); ++i)
                WriteFileRecord(*node->GetChild(i), *list.AppendDict(), false);
        }
    }
    out = ToJson(list);
    return kOk;
}

int SyncApi::SetFilePrefs(BencodedDict* params, std::string& out) {
    if (!HasSelector(*params) || !Has(*params, "path")) return kMissingParameter;
    BaseTransfer* folder = FindFolder(*params);
    if (folder == nullptr) return kInvalidParameter;
    const std::shared_ptr<SyncFilesController> controller = folder->GetFilesController();
    SyncFileEntryTree* tree = TreeOf(controller);
    if (tree == nullptr) return kInvalidParameter;
    const std::string path = Text(*params, "path");
    auto* node = IsTreePath(path) ? tree->Find(path) : nullptr;
    SyncFileEntry* entry = node != nullptr ? node->GetPayload() : nullptr;
    if (entry != nullptr) {
        // A request without "download" takes the cancel branch, as 0 is the fallback given to
        // Integer. If there is no strategy, nothing is cancelled.
        if (Integer(*params, "download", 0) != 0) {
            // The controller refuses a place outside where it may write.
            controller->SelectFileForDownload(entry, Text(*params, "fs_path"));
        } else if (const std::shared_ptr<FilesControllerStrategy>& strategy =
                       controller->GetStrategyKeeper().Get()) {
            strategy->CancelDownload(entry);
        }
    }
    // The reply is the same whether or not an entry was found, so a client cannot tell from it
    // that the path was unknown.
    out = "[]";
    return kOk;
}

int SyncApi::CancelDownloading(BencodedDict* params, std::string& out) {
    // Both are required, and a missing one is an invalid request here.
    if (!Has(*params, "id") || !Has(*params, "path")) return kInvalidParameter;
    BaseTransfer* folder = FindFolder(*params);
    if (folder == nullptr) return kInvalidParameter;
    std::string path = Text(*params, "path");
    const std::string root = folder->GetPath();
    // An absolute path names a file of this folder only; a relative one lies
    // below the folder's root.
    if (!path.empty() && path[0] == '/') {
        // The prefix alone is not enough. With root "/data/a", "/data/a/x" becomes "/x", but
        // "/data/ab/x" has the same prefix and is turned away because 'b' follows it instead of a
        // slash.
        if (path.compare(0, root.size(), root) != 0 ||
            (path.size() > root.size() && path[root.size()] != '/')) {
            // One control character replaces the outside path, so the path itself reaches neither
            // the lookup nor the log line.
            path = "\x01";
        } else {
            // A path equal to the root becomes empty here.
            path = path.substr(root.size());
        }
    }
    LogMessage(LOG_API, "Stop downloading \"%s\"\n", (root + "/" + path).c_str());
    const std::shared_ptr<SyncFilesController> controller = folder->GetFilesController();
    SyncFileEntryTree* tree = TreeOf(controller);
    // Empty and "/" mean the folder's root and are left out, so a cancel needs a path below it.
    auto* node = tree != nullptr && IsTreePath(path) && !path.empty() && path != "/"
                     ? tree->Find(path)
                     : nullptr;
    SyncFileEntry* entry = node != nullptr ? node->GetPayload() : nullptr;
    // The order matters: an entry exists only if there was a tree, and a tree only if there was a
    // controller, so the right-hand side can dereference the controller.
    if (entry == nullptr || !controller->GetStrategyKeeper().Get()) {
        LogMessage(LOG_API, "Unable to find entry for path \"%s\": %d\n", path.c_str(),
                   static_cast<int>(SE_OBJECT_NOT_FOUND));
        // The failure travels in the reply's text; the command itself still returns kOk.
        out = ErrorReply(SE_OBJECT_NOT_FOUND);
        return kOk;
    }
    controller->GetStrategyKeeper().Get()->CancelDownload(entry);
    out = ErrorReply(0);
    return kOk;
}

int SyncApi::SetStubExtForFile(BencodedDict* params, std::string& out) {
    if (!HasSelector(*params) || !Has(*params, "path") || !Has(*params, "ext"))
        return kMissingParameter;
    BaseTransfer* folder = FindFolder(*params);
    if (folder == nullptr) return kInvalidParameter;
    const std::shared_ptr<SyncFilesController> controller = folder->GetFilesController();
    SyncFileEntryTree* tree = TreeOf(controller);
    if (tree == nullptr) return kInvalidParameter;
    // The limit counts bytes: ".backup" has 7 and passes, ".backups" has 8 and is refused. An
    // empty extension passes these tests and is handed to the entry.
    const std::string ext = Text(*params, "ext");
    // The entry holds no longer extension; a cut one would name another type,
    // and a separator would name another place.
    if (ext.size() > kMaxPlaceholderExtension || ext.find_first_of("/\\") != std::string::npos ||
        ext.find('\0') != std::string::npos)
        return kInvalidParameter;
    const std::string path = Text(*params, "path");
    SyncFileEntry* entry = IsTreePath(path) ? tree->FindNode(path) : nullptr;
    // The entry marks itself changed, so the next save keeps it.
    if (entry != nullptr) entry->SetPlaceholderExtension(ext);
    // An unknown path is answered with 0 as well; only the folder, its tree and the extension can
    // make the command fail.
    out = ErrorReply(0);
    return kOk;
}

int SyncApi::GetFolderPeers(BencodedDict* params, std::string& out) {
    if (!HasSelector(*params)) return kMissingParameter;
    BaseTransfer* folder = FindFolder(*params);
    if (folder == nullptr) return kInvalidParameter;
    BencodedList list;
    for (const std::shared_ptr<SyncPeer>& peer : folder->GetPeers()) {
        // Offline peers are left out, so a folder with nobody connected gives an empty list and
        // kOk.
        if (!peer || !peer->IsOnline()) continue;
        BencodedDict* record = list.AppendDict();
        // Only a relayed connection is not direct.
        record->SetText("connection", peer->transport() == 0 ? "relay" : "direct");
        record->SetText("name", peer->GetDisplayName());
        // The record takes signed numbers, hence the casts of the byte counts.
        record->SetInt64("upload", static_cast<int64_t>(peer->figures().up_bytes));
        record->SetInt64("download", static_cast<int64_t>(peer->figures().down_bytes));
        record->SetInt64("synced", peer->last_sync_completed());
        // The id is raw bytes, which JSON text cannot carry as they are, so it goes out in Base64.
        record->SetText("id", PeerIdText(*peer));
    }
    out = ToJson(list);
    return kOk;
}
