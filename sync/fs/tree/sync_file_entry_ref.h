// A checked reference to a file entry, held by jobs, transfers and timers
// instead of a plain pointer while the folder tree may update, replace or
// remove the entry. It hands the entry out only while the very version it was
// made for is still there: the same entry object, alive, with the same time,
// otime, owner and serial number. A reference that no longer matches answers
// null, which its holder takes as "the entry changed or is gone".
//
// Whether the entry object is still alive is known without reading it: the
// entry and its references share a small liveness record that the entry's
// destructor marks dead. So a reference to a destroyed entry answers null in
// every configuration (tree with or without its allocator, tree destroyed),
// and never reads the storage the entry occupied.
//
// Ordering and equality compare serial numbers only, so that references can
// key ordered containers; references to two versions of one entry are equal.
//
// Threads: resolved on the thread that owns the folder tree (the core
// thread); copies may be made and dropped on any thread.
#pragma once

#include <atomic>
#include <cstdint>

class SyncFileEntry;

// Shared between an entry and its references; made on the first reference.
struct SyncFileEntryLiveness {
    std::atomic<uint32_t> refs{1};
    std::atomic<bool> alive{true};

    void AddRef() { refs.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
};

class SyncFileEntryRef {
public:
    // Empty.
    SyncFileEntryRef() = default;
    // Null gives an empty reference.
    explicit SyncFileEntryRef(SyncFileEntry* entry) { Reset(entry); }
    SyncFileEntryRef(const SyncFileEntryRef& other);
    SyncFileEntryRef& operator=(const SyncFileEntryRef& other);
    ~SyncFileEntryRef();

    // Refers to another entry (or to none).
    void Reset(SyncFileEntry* entry);

    // The entry while the recorded version is still there; null otherwise.
    SyncFileEntry* Get() const;
    SyncFileEntry* operator->() const { return Get(); }
    bool IsValid() const { return Get() != nullptr; }
    // No entry was recorded, whatever became of it.
    bool IsNull() const { return entry_ == nullptr; }
    // The address of the entry object the reference was made for, whatever
    // became of it: an identity for keys and log lines, never to be read
    // through.
    const void* GetIdentity() const { return entry_; }

    int32_t GetSerial() const { return serial_; }
    bool operator<(const SyncFileEntryRef& other) const { return serial_ < other.serial_; }
    bool operator==(const SyncFileEntryRef& other) const { return serial_ == other.serial_; }

private:
    SyncFileEntry* entry_ = nullptr;
    int64_t time_ = -1;
    int64_t otime_ = 0;
    // The last 8 bytes of the owner's id.
    uint64_t ownerWord_ = 0;
    int32_t serial_ = -1;
    SyncFileEntryLiveness* liveness_ = nullptr;
};
