/*
 * Lists directories, fills item records and manages folders on a file share. A listing is gathered
 * completely in the constructor of AfDirectoryEnumImpl, and its entries can become AfFileInfoImpl
 * records without further requests; a record built from a path instead asks the share through
 * Refresh. AfFolderHandle makes a connection for each operation, so its open state is a mere flag.
 * Listing and recursive deletion both start many requests at once and then collect the replies in
 * the order they were started.
 */
#include "sync/cloud/azure-files/af_store.h"

#include <cerrno>
#include <future>
#include <utility>
#include <vector>

#include "sync/logging/pnlog.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/path_queries.h"

namespace {

// At the share's root the directory is empty, so the name alone is the path: "" and "a.txt" give
// "a.txt".
std::string Child(const std::string& directory, const std::string& name) {
    return directory.empty() ? name : JoinPath(directory, name);
}

}  // namespace

// ---- AfDirectoryEnumImpl ------------------------------------------------------------

AfDirectoryEnumImpl::AfDirectoryEnumImpl(const std::string& path, const CloudServices& services) {
    // Runs in two passes, first starting a properties request for each listed entry, then waiting
    // for the replies. The wait is thus nearer to that of the slowest request than to the sum of
    // them all, and the entries keep the order of the listing.
    const CloudPath location(path);
    connection_ = services.Connect<AfConnection>(location);
    auto list = std::make_shared<AfListFilesRequest>(location.path, "", -1);
    connection_->Request(list);
    if (list->response.IsError()) {
        error_ = list->response.GetErrorCode();
        return;
    }
    std::vector<
        std::pair<AfListFilesEntry, std::future<std::shared_ptr<AfGetFilePropertiesRequest>>>>
        asked;
    for (const AfListFilesEntry& entry : list->response.entries) {
        // A rejected name is just left out of the listing, whereas DeleteTree stops with EINVAL on
        // one.
        if (!IsSafeCloudName(entry.name)) continue;
        asked.emplace_back(entry,
                           connection_->RequestAsync(std::make_shared<AfGetFilePropertiesRequest>(
                               Child(location.path, entry.name), entry.entry_type)));
    }
    for (auto& [entry, future] : asked) {
        // Waits even after a failure, so that no properties request is still running when the
        // constructor ends.
        std::shared_ptr<AfGetFilePropertiesRequest> properties = future.get();
        if (error_ != 0) continue;
        const AfGetFilePropertiesResponse& found = properties->response;
        if (found.IsError()) {
            // The first failure is the one kept. Entries gathered before it remain in entries_, so
            // a caller must look at the error as well as the entries; an item deleted between the
            // listing and its properties request can cause this.
            error_ = found.GetErrorCode();
            continue;
        }
        AfDirectoryEntry record;
        record.kind = entry.entry_type;
        record.size = found.size;
        record.last_write_time = found.last_write_time;
        record.creation_time = found.creation_time;
        if (entry.entry_type == kEntryFile) record.etag = found.etag;
        record.name = entry.name;
        record.file_id = found.file_id;
        entries_.push_back(std::move(record));
    }
}

// Needs a current entry, because pop_front on an empty container is undefined. GetName and
// GetEntryType read the front entry and have the same precondition.
bool AfDirectoryEnumImpl::Next() {
    entries_.pop_front();
    return IsValid();
}

// ---- AfFileInfoImpl -----------------------------------------------------------------

AfFileInfoImpl::AfFileInfoImpl(const std::string& item_path, uint32_t flags, CloudServices services)
    : services_(std::move(services)) {
    path = item_path;
    // The result of Refresh is dropped here; a caller learns of a failure from the error member.
    Refresh(flags);
}

AfFileInfoImpl::AfFileInfoImpl(const std::string& directory, const AfDirectoryEntry& entry) {
    path = CloudPath(JoinPath(directory, entry.name)).ToString();
    // The name came from the share's own listing, so its spelling is already the final one.
    final_path = path;
    kind_ = entry.kind;
    size_ = entry.size;
    modification_time_ = entry.last_write_time;
    creation_time_ = entry.creation_time;
    etag_ = entry.etag;
    file_id_ = entry.file_id;
}

// Returns false so that Refresh can store the code and leave in one statement.
bool AfFileInfoImpl::Fail(int32_t code) {
    error = code;
    return false;
}

void AfFileInfoImpl::Take(const AfGetFilePropertiesResponse& found, int32_t kind) {
    kind_ = kind;
    modification_time_ = found.last_write_time;
    creation_time_ = found.creation_time;
    size_ = found.size;
    file_id_ = found.file_id;
    if (kind != kEntryFolder) etag_ = found.etag;
}

// Finds out what the path names, in up to three steps: an optional listing for the exact spelling,
// a properties request as a file or as the listed kind, and a last one as a directory if the kind
// was unknown and the file request gave 404.
bool AfFileInfoImpl::Refresh(uint32_t flags) {
    Clear();
    if (flags & SyncFileInfo::kStoreFinalPath) return Fail(ENOSYS);
    const CloudPath location(path);
    auto connection = services_.Connect<AfConnection>(location);
    // The root has no name to look up in a parent, so a listing of it shows whether the share
    // answers. Its times are set to 0.
    if (location.path.empty()) {
        auto root = std::make_shared<AfListFilesRequest>("", "", 1);
        connection->Request(root);
        if (root->response.IsError()) return Fail(root->response.GetErrorCode());
        modification_time_ = 0;
        creation_time_ = 0;
        kind_ = kEntryFolder;
        return true;
    }
    int32_t listed_kind = kEntryNone;
    if (flags & SyncFileInfo::kResolveFinalPath) {
        // For "a/b/c.txt" the slash is at 3, giving the parent "a/b" and the name "c.txt". Without
        // a slash the parent is empty, meaning the root, and the whole path is the name.
        const size_t slash = location.path.rfind('/');
        const std::string parent =
            slash == std::string::npos ? std::string() : location.path.substr(0, slash);
        const std::string name = location.path.substr(slash == std::string::npos ? 0 : slash + 1);
        auto list = std::make_shared<AfListFilesRequest>(parent, name, 1);
        connection->Request(list);
        if (list->response.IsError()) return Fail(list->response.GetErrorCode());
        if (list->response.entries.empty()) return Fail(ENOENT);
        const AfListFilesEntry& entry = list->response.entries.front();
        // The share's names ignore case, so asking for "Readme" can find "README". The call then
        // fails with ENOENT, but final_path holds the listed spelling for the caller to use.
        if (entry.name != name) {
            CloudPath spelled = location;
            spelled.SetPath(Child(parent, entry.name));
            final_path = spelled.ToString();
            return Fail(ENOENT);
        }
        final_path = path;
        listed_kind = entry.entry_type;
    }
    // Without a listing the kind is unknown, and a file is tried first; a directory then costs a
    // second request.
    const int32_t asked = listed_kind == kEntryNone ? kEntryFile : listed_kind;
    auto properties = std::make_shared<AfGetFilePropertiesRequest>(location.path, asked);
    connection->Request(properties);
    if (!properties->response.IsError()) {
        Take(properties->response, asked);
        return true;
    }
    // Only a 404 for a guessed kind is worth another try. If the listing gave the kind, a 404 is
    // final, and other statuses say nothing about the kind.
    if (properties->response.GetStatus() != 404 || listed_kind != kEntryNone)
        return Fail(properties->response.GetErrorCode());
    auto directory = std::make_shared<AfGetFilePropertiesRequest>(location.path, kEntryFolder);
    connection->Request(directory);
    if (directory->response.IsError()) return Fail(directory->response.GetErrorCode());
    Take(directory->response, kEntryFolder);
    return true;
}

// ---- AfFolderHandle -----------------------------------------------------------------

bool AfFolderHandle::Open(int32_t, bool, int32_t, int32_t, bool) {
    open_ = true;
    return true;
}

bool AfFolderHandle::Create(bool executable) {
    (void)executable;
    Report(0, nullptr);
    // The root comes with the share itself, so there is nothing to create.
    if (cloud_path_.path.empty()) return true;
    auto connection = services_.Connect<AfConnection>(cloud_path_);
    auto create = std::make_shared<AfCreateFileRequest>(cloud_path_.path, kEntryFolder, 0, -1, -1);
    connection->Request(create);
    if (create->response.GetStatus() == 409) return true;
    return !CheckResponseError(create->response, nullptr);
}

bool AfFolderHandle::Delete(bool recursive, int32_t* error) {
    DebugLog(LOG_FS, "AF_HANDLE[%p][%s]: delete folder request, recursive = %d",
             static_cast<void*>(this), path_.c_str(), recursive ? 1 : 0);
    Report(0, error);
    // The share itself is never deleted through a folder's handle.
    if (cloud_path_.path.empty()) {
        Report(EPERM, error);
        return false;
    }
    auto connection = services_.Connect<AfConnection>(cloud_path_);
    if (recursive) return DeleteTree(*connection, cloud_path_.path, error);
    // One request without a retry: a 409, as for a directory that still has entries, goes back to
    // the caller as an error.
    auto gone = std::make_shared<AfDeleteFileRequest>(cloud_path_.path, kEntryFolder);
    connection->Request(gone);
    return !CheckResponseError(gone->response, error);
}

// Works depth first, because the share refuses to delete a directory that is not empty. File
// deletes run in parallel while subdirectories are handled one after another, and the directory
// itself goes last, once its files' replies are in. The recursion is as deep as the tree.
bool AfFolderHandle::DeleteTree(AfConnection& connection, const std::string& directory,
                                int32_t* error) {
    auto list = std::make_shared<AfListFilesRequest>(directory, "", -1);
    connection.Request(list);
    if (CheckResponseError(list->response, error)) return false;
    std::vector<std::pair<std::string, std::future<std::shared_ptr<AfDeleteFileRequest>>>> started;
    for (const AfListFilesEntry& entry : list->response.entries) {
        // A name that would lead elsewhere is never followed.
        if (!IsSafeCloudName(entry.name)) {
            Report(EINVAL, error);
            return false;
        }
        const std::string child = Child(directory, entry.name);
        if (entry.entry_type == kEntryFolder) {
            if (!DeleteTree(connection, child, error)) return false;
            continue;
        }
        started.emplace_back(child, connection.RequestAsync(
                                        std::make_shared<AfDeleteFileRequest>(child, kEntryFile)));
    }
    bool failed = false;
    for (auto& [child, future] : started) {
        std::shared_ptr<AfDeleteFileRequest> gone = future.get();
        // Later replies are still waited for but no longer examined, so the error reported is that
        // of the first failed file.
        if (failed) continue;
        failed = !DeleteItem(connection, child, kEntryFile, gone->response, error);
    }
    if (failed) return false;
    auto itself = std::make_shared<AfDeleteFileRequest>(directory, kEntryFolder);
    connection.Request(itself);
    return DeleteItem(connection, directory, kEntryFolder, itself->response, error);
}

// Takes the reply of a delete already sent, which lets DeleteTree send the files' first deletes in
// parallel and do the rare retries one by one.
bool AfFolderHandle::DeleteItem(AfConnection& connection, const std::string& item, int32_t kind,
                                const AfDeleteFileResponse& first, int32_t* error) {
    if (first.GetStatus() == 409) {
        bool request_failed = false;
        if (ClearReadOnly(connection, item, kind, &request_failed, error)) {
            auto again = std::make_shared<AfDeleteFileRequest>(item, kind);
            connection.Request(again);
            return !CheckResponseError(again->response, error);
        }
        if (request_failed) return false;
    }
    // Reached with a 409 when the item was not read-only, so the share's original refusal is
    // reported rather than a success.
    return !CheckResponseError(first, error);
}

bool AfFolderHandle::ClearReadOnly(AfConnection& connection, const std::string& item, int32_t kind,
                                   bool* failed, int32_t* error) {
    *failed = false;
    auto properties = std::make_shared<AfGetFilePropertiesRequest>(item, kind);
    connection.Request(properties);
    if (CheckResponseError(properties->response, error)) {
        *failed = true;
        return false;
    }
    const uint32_t attributes = properties->response.attributes;
    // Leaves *failed false: the lookup worked, but the 409 had another cause and a retry would not
    // help.
    if ((attributes & kAfReadOnly) == 0) return false;
    // Removes only the ReadOnly bit and sends the others back as they were read, since the request
    // replaces the whole attribute set.
    auto change = std::make_shared<AfSetFilePropertiesRequest>(
        item, kind, AfSetFilePropertiesRequest::kKeepSize, -1, -1, attributes & ~kAfReadOnly);
    connection.Request(change);
    if (CheckResponseError(change->response, error)) {
        *failed = true;
        return false;
    }
    return true;
}

// Does not look at open_, so it works on a closed handle too. Size and attributes are kept.
bool AfFolderHandle::SetFileTimes(int64_t modification, int64_t creation, int32_t* error) {
    Report(0, error);
    auto connection = services_.Connect<AfConnection>(cloud_path_);
    auto change = std::make_shared<AfSetFilePropertiesRequest>(
        cloud_path_.path, kEntryFolder, AfSetFilePropertiesRequest::kKeepSize, modification,
        creation, AfSetFilePropertiesRequest::kKeepAttributes);
    connection->Request(change);
    return !CheckResponseError(change->response, error);
}

bool AfFolderHandle::SetAttributes(uint32_t attributes, int32_t* error) {
    Report(0, error);
    auto connection = services_.Connect<AfConnection>(cloud_path_);
    auto change = std::make_shared<AfSetFilePropertiesRequest>(
        cloud_path_.path, kEntryFolder, AfSetFilePropertiesRequest::kKeepSize, -1, -1, attributes);
    connection->Request(change);
    return !CheckResponseError(change->response, error);
}
