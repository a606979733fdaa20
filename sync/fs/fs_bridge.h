// What the store under a folder root can do and what limits it has. The
// files controller keeps its folder's bridge and asks it before it turns on
// features (links, extended attributes, access lists, file identifiers) and
// before it creates, renames or names things. FSBridge::Create makes the
// local bridge for disk folders and the store's bridge for "cloud:" roots.
//
// Threads: bridges are immutable after construction; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class FSBridgeImplBase {
public:
    virtual ~FSBridgeImplBase() = default;

    virtual bool IsCloud() const { return false; }
    // A downloaded file is not read back and checked again: for a cloud
    // store that would download it once more.
    virtual bool SkipsVerification() const { return IsCloud(); }
    // Files are kept in a file system (local disks, Azure files); false for
    // object stores, which the folder marker file cannot be kept in.
    virtual bool IsFileSystem() const { return true; }
    // Path-conflict checks and conflict-name fixes are skipped when true.
    virtual bool IgnoresPathConflicts() const = 0;
    // False: the store counts as flat.
    virtual bool CanListFolders() const { return true; }
    virtual bool SupportsSymlinks() const { return true; }
    virtual bool SupportsFileIds() const { return true; }
    // A path can be found again from a file identifier.
    virtual bool CanFindPathByFileId() const { return true; }
    // File information may take the path itself as the final path.
    virtual bool SupportsFinalPathByHandle() const { return true; }
    virtual bool SupportsAcl() const { return true; }
    virtual bool SupportsExtendedAttributes() const { return true; }
    virtual bool CanRename() const { return true; }
    // Files are uploaded in parts (multipart cloud uploads).
    virtual bool UploadsInParts() const { return false; }
    // A download is written at its final path, not into a temporary file
    // moved there at the end.
    virtual bool DownloadsInPlace() const { return false; }
    virtual bool RequiresPreallocation() const { return false; }
    virtual bool SupportsFileTimes() const { return true; }
    // Bytes; -1 means no limit.
    virtual int64_t GetMinPartSize() const { return 1; }
    virtual int64_t GetMaxPartSize() const { return -1; }
    virtual int64_t GetMaxPartCount() const { return -1; }
    virtual char GetPathSeparator() const = 0;
    // The longest path, and the longest name of one component, in bytes.
    virtual int64_t GetMaxPathLength() const = 0;
    virtual int64_t GetMaxNameLength() const = 0;
    // A name the store accepts for the given one.
    virtual std::string SanitizeFileName(const std::string& name) const = 0;
    // Creates the folder path with every missing level; on failure errno goes
    // to *error when given.
    virtual bool CreateDirectories(const std::string& path, int* error) const;
};

// The bridge of a folder on a local disk.
class FSBridgeImpl : public FSBridgeImplBase {
public:
    explicit FSBridgeImpl(const std::string& root) : root_(root) {}

    bool IgnoresPathConflicts() const override { return false; }
    // This platform finds no path by file identifier.
    bool CanFindPathByFileId() const override { return false; }
    char GetPathSeparator() const override { return '/'; }
    int64_t GetMaxPathLength() const override { return 1024; }
    int64_t GetMaxNameLength() const override { return 255; }
    // Shortens a name longer than 245 UTF-16 units, keeping its extension.
    std::string SanitizeFileName(const std::string& name) const override;

    const std::string& GetRoot() const { return root_; }

private:
    std::string root_;
};

// The bridges of the cloud stores (unless a store's back end supplies its
// own, cloud_back_end.h): a table of constant answers per store, and two
// operations. S3, Google storage and Azure Blob storage are object stores: no
// real folders, links, file identity or settable times, names case-sensitive,
// objects written whole; Azure Files is a file share: directories, file
// identifiers and times exist, names are case-insensitive, files are created
// at their full size and written in ranges.
class CloudFSBridgeImpl : public FSBridgeImplBase {
public:
    CloudFSBridgeImpl(const std::string& root, bool file_system)
        : root_(root), file_system_(file_system) {}

    bool IsCloud() const override { return true; }
    bool IsFileSystem() const override { return file_system_; }
    // Object stores' names differ in letter case; the share's do not.
    bool IgnoresPathConflicts() const override { return !file_system_; }
    bool CanListFolders() const override { return file_system_; }
    bool SupportsSymlinks() const override { return false; }
    bool SupportsFileIds() const override { return file_system_; }
    bool CanFindPathByFileId() const override { return false; }
    bool SupportsFinalPathByHandle() const override { return false; }
    bool SupportsAcl() const override { return false; }
    bool SupportsExtendedAttributes() const override { return false; }
    // No store renames, not even the share: an item is copied on the store's
    // side and the original deleted.
    bool CanRename() const override { return false; }
    // Object stores take a file in parts (multipart uploads, block lists).
    bool UploadsInParts() const override { return !file_system_; }
    bool RequiresPreallocation() const override { return file_system_; }
    bool SupportsFileTimes() const override { return file_system_; }
    char GetPathSeparator() const override { return '/'; }
    int64_t GetMaxPathLength() const override { return 1024; }
    int64_t GetMaxNameLength() const override { return 1024; }
    std::string SanitizeFileName(const std::string& name) const override { return name; }
    // An object store's folder is its marker object: only the last level is
    // made, through the store's folder handle.
    bool CreateDirectories(const std::string& path, int* error) const override;

    const std::string& GetRoot() const { return root_; }

private:
    std::string root_;
    bool file_system_;
};

class S3FSBridgeImpl : public CloudFSBridgeImpl {
public:
    explicit S3FSBridgeImpl(const std::string& root) : CloudFSBridgeImpl(root, false) {}
    int64_t GetMinPartSize() const override { return 5 * 1024 * 1024; }
    int64_t GetMaxPartCount() const override { return 10000; }
};
// Azure blob storage.
class AzFSBridgeImpl : public CloudFSBridgeImpl {
public:
    explicit AzFSBridgeImpl(const std::string& root) : CloudFSBridgeImpl(root, false) {}
    bool DownloadsInPlace() const override { return true; }
    int64_t GetMinPartSize() const override { return 32 * 1024; }
    int64_t GetMaxPartSize() const override { return 100 * 1024 * 1024; }
    int64_t GetMaxPartCount() const override { return 10000; }
    // A last '.' or '/' becomes '_', then every CR and LF.
    std::string SanitizeFileName(const std::string& name) const override;
};
// Azure files.
class AfFSBridgeImpl : public CloudFSBridgeImpl {
public:
    explicit AfFSBridgeImpl(const std::string& root) : CloudFSBridgeImpl(root, true) {}
    int64_t GetMaxPartSize() const override { return 4 * 1024 * 1024; }
    int64_t GetMaxPathLength() const override { return 2048; }
    int64_t GetMaxNameLength() const override { return 255; }
    // The share's forbidden characters become '_', then the name is cut to
    // 255 keeping its extension.
    std::string SanitizeFileName(const std::string& name) const override;
    // Every level of the path, each counted made when it exists already.
    bool CreateDirectories(const std::string& path, int* error) const override;
};
// Google storage.
class GSFSBridgeImpl : public CloudFSBridgeImpl {
public:
    explicit GSFSBridgeImpl(const std::string& root) : CloudFSBridgeImpl(root, false) {}
    bool DownloadsInPlace() const override { return true; }
    int64_t GetMinPartSize() const override { return 32 * 1024; }
    // Every CR and LF becomes '_'.
    std::string SanitizeFileName(const std::string& name) const override;
};

namespace FSBridge {
// The local bridge; for a "cloud:" root the bridge its store registered, else
// the bridge of its store kind. A cloud root of an unknown store type is a
// programming error and stops the process.
std::shared_ptr<FSBridgeImplBase> Create(const std::string& root);
}  // namespace FSBridge
