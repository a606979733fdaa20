// The entries of a folder, local or in cloud storage, one by one, in the order
// the store gives them ("." and ".." left out, hidden names listed like
// others). A walk:
//
//   for (DirectoryIterator it(path); !it.IsEnd(); it.Next()) {
//       if (it->GetError() != 0) { ...report...; break; }
//       ...it->GetName(), it->GetEntryType(), SyncFileInfo::CreateForEntry(path, *it)...
//   }
//
// A folder that cannot be opened, or a listing that fails midway, shows as one
// step whose GetError is not 0; after it neither Next nor GetName may be
// called. An empty folder gives the end iterator at once.
//
// Threads: an iterator and its enumerator belong to one thread. Copies of an
// iterator share one listing.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <memory>
#include <string>

class DirectoryEnumImplBase {
public:
    virtual ~DirectoryEnumImplBase() = default;
    // 1 file, 2 folder, 3 symbolic link, 0 other (an empty file is 1 here).
    virtual int32_t GetEntryType() const = 0;
    // The current entry in the back end's own form, for SyncFileInfo::CreateForEntry.
    virtual const void* GetEntry() const = 0;
    // errno (or the store's error) of the listing; 0 when none.
    virtual int GetError() const = 0;
    // One component, in the system's form.
    virtual std::string GetName() const = 0;
    // Moves to the next entry; returns IsValid.
    virtual bool Next() = 0;
    // There is a current entry or an error to report.
    virtual bool IsValid() const = 0;
};

// The local back end over a POSIX directory stream, closed as soon as the
// listing ends or fails.
class DirectoryEnumImpl : public DirectoryEnumImplBase {
public:
    // An empty path opens nothing and is not valid.
    explicit DirectoryEnumImpl(const std::string& path);
    // Lists the open directory and takes the descriptor; -1 is a listing
    // that failed with errno.
    explicit DirectoryEnumImpl(int directory_fd);
    ~DirectoryEnumImpl() override;
    DirectoryEnumImpl(const DirectoryEnumImpl&) = delete;
    DirectoryEnumImpl& operator=(const DirectoryEnumImpl&) = delete;

    int32_t GetEntryType() const override;
    const void* GetEntry() const override { return entry_; }
    int GetError() const override { return error_; }
    std::string GetName() const override;
    bool Next() override;
    bool IsValid() const override { return stream_ != nullptr || error_ != 0; }

private:
    void Close();

    DIR* stream_ = nullptr;
    struct dirent* entry_ = nullptr;
    int error_ = 0;
};

class DirectoryIterator {
public:
    // The end iterator.
    DirectoryIterator() = default;
    explicit DirectoryIterator(const std::string& path);
    static DirectoryIterator Create(const std::string& path) { return DirectoryIterator(path); }
    // The listing of an enumerator that a caller opened its own way.
    explicit DirectoryIterator(std::shared_ptr<DirectoryEnumImplBase> enumerator);

    void Next();
    bool IsEnd() const { return enumerator_ == nullptr; }
    bool operator==(const DirectoryIterator& other) const {
        return enumerator_ == other.enumerator_;
    }
    bool operator!=(const DirectoryIterator& other) const { return !(*this == other); }
    DirectoryEnumImplBase* operator->() const { return enumerator_.get(); }
    DirectoryEnumImplBase& operator*() const { return *enumerator_; }

private:
    std::shared_ptr<DirectoryEnumImplBase> enumerator_;
};
