// The file layer's view of the three object stores (S3, Google storage,
// Azure Blob storage), written once over each store's requests: a folder is
// the set of keys under its path and "/", possibly with an empty marker
// object of exactly that name; S3 and Google storage also take an object at
// the path whose content type is "application/directory" for a folder.
//
// - The listing (ObjectStoreDirectoryEnum) asks every page of the folder's
//   keys with the delimiter "/", so that each sub-folder is one entry (a
//   common prefix, with an empty ETag); the folder's own marker is never
//   presented.
// - The record (ObjectStoreFileInfo) asks the bucket or container for the
//   root, else the object, and, when there is none, lists one key under the
//   path and "/" to tell a folder of keys from a missing item.
// - The folder handle (ObjectStoreFolderHandle) puts the marker, and deletes
//   a folder's whole subtree of keys, one request per key.
//
// `Store` names the requests and the store's differences (see s3_store.h,
// gs_store.h, az_store.h).
//
// Threads: each object belongs to one thread at a time and blocks it for its
// requests.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "sync/cloud/cloud_directory_enum.h"
#include "sync/cloud/cloud_file_info.h"
#include "sync/cloud/cloud_folder_handle.h"
#include "sync/cloud/cloud_services.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/cloud_path.h"

template <typename Store>
class ObjectStoreDirectoryEnum : public CloudDirectoryEnumBase<typename Store::Entry> {
public:
    ObjectStoreDirectoryEnum(const std::string& path, const CloudServices& services) {
        const CloudPath location(path);
        prefix_ = location.path.empty() ? std::string() : location.path + "/";
        connection_ = services.Connect<typename Store::Connection>(location);
        auto list = Store::ListFolder(prefix_, services);
        connection_->Request(list);
        if (list->response.IsError()) {
            this->error_ = list->response.GetErrorCode();
            return;
        }
        for (typename Store::Entry& entry : list->response.entries) {
            // The folder's marker (named by the prefix itself) is no entry.
            if (!IsSafeCloudName(this->LastComponent(Store::Key(entry)))) continue;
            if (!Store::Presented(entry)) continue;
            this->entries_.push_back(std::move(entry));
        }
    }

    int32_t GetEntryType() const override {
        return this->entries_.front().etag.empty() ? kEntryFolder : kEntryFile;
    }
    std::string GetName() const override {
        return this->LastComponent(Store::Key(this->entries_.front()));
    }
    bool Next() override {
        this->entries_.pop_front();
        return this->IsValid();
    }

private:
    std::string prefix_;
    std::shared_ptr<typename Store::Connection> connection_;
};

template <typename Store>
class ObjectStoreFileInfo : public CloudFileInfoBase {
public:
    ObjectStoreFileInfo() = default;
    ObjectStoreFileInfo(const std::string& item_path, uint32_t flags, CloudServices services)
        : services_(std::move(services)) {
        path = item_path;
        Refresh(flags);
    }
    // From a listing entry of the folder, without a request.
    ObjectStoreFileInfo(const std::string& folder, const typename Store::Entry& entry) {
        CloudPath location(folder);
        location.SetPath(Store::Key(entry));
        path = location.ToString();
        final_path = path;
        etag_ = entry.etag;
        modification_time_ = Store::Time(entry);
        size_ = static_cast<int64_t>(entry.size);
        kind_ = Store::IsFolderEntry(entry) ? kEntryFolder : kEntryFile;
    }

    bool Refresh(uint32_t flags) override {
        (void)flags;
        const CloudPath location(path);
        auto connection = services_.Connect<typename Store::Connection>(location);
        if (location.path.empty()) {
            auto root = Store::AskRoot();
            connection->Request(root);
            if (root->response.IsError()) return Fail(root->response.GetErrorCode());
            final_path = path;
            Store::ReadRoot(root->response, &etag_, &modification_time_);
            kind_ = kEntryFolder;
            return true;
        }
        auto head = Store::AskObject(location.path);
        connection->Request(head);
        const auto& found = head->response;
        if (!found.IsError()) {
            final_path = path;
            etag_ = found.etag;
            modification_time_ = Store::Time(found);
            size_ = static_cast<int64_t>(found.size);
            kind_ = Store::IsFolderObject(found) ? kEntryFolder : kEntryFile;
            return true;
        }
        if (found.GetStatus() != 404) return Fail(found.GetErrorCode());
        // No object: a folder made only of keys under the path?
        auto probe = Store::ProbeFolder(location.path + "/", services_);
        connection->Request(probe);
        if (probe->response.IsError()) return Fail(probe->response.GetErrorCode());
        if (probe->response.entries.empty()) return Fail(found.GetErrorCode());
        final_path = path;
        kind_ = kEntryFolder;
        return true;
    }

private:
    bool Fail(int32_t code) {
        error = code;
        return false;
    }

    CloudServices services_;
};

template <typename Store>
class ObjectStoreFolderHandle : public CloudFolderHandle {
public:
    using CloudFolderHandle::CloudFolderHandle;

    // Puts the folder's marker object; the container's root needs none.
    bool Create(bool executable) override {
        (void)executable;
        Report(0, nullptr);
        if (cloud_path_.path.empty()) return true;
        auto connection = services_.Connect<typename Store::Connection>(cloud_path_);
        auto put = Store::PutMarker(FolderPrefix());
        connection->Request(put);
        return !CheckResponseError(put->response, nullptr);
    }

    bool Delete(bool recursive, int32_t* error) override {
        DebugLog(LOG_FS, "%s[%p][%s]: delete folder request, recursive = %d", Store::kLogName,
                 static_cast<void*>(this), path_.c_str(), recursive ? 1 : 0);
        Report(0, error);
        if (!recursive) return true;
        // Every key of the bucket would go: never from a folder's handle.
        if (cloud_path_.path.empty()) {
            Report(EPERM, error);
            return false;
        }
        auto connection = services_.Connect<typename Store::Connection>(cloud_path_);
        auto list = Store::ListSubtree(FolderPrefix(), services_);
        connection->Request(list);
        if (CheckResponseError(list->response, error)) return false;
        for (const typename Store::Entry& entry : list->response.entries) {
            auto gone = Store::DeleteObject(Store::Key(entry));
            connection->Request(gone);
            if (gone->response.GetStatus() == 404 && !Store::kItemMissingFails) continue;
            if (CheckResponseError(gone->response, error)) return false;
        }
        if (!Store::kDeletesPathItself) return true;
        auto itself = Store::DeleteObject(cloud_path_.path);
        connection->Request(itself);
        if (itself->response.GetStatus() == 404) return true;
        return !CheckResponseError(itself->response, error);
    }
};
