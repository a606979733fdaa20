// The base of the device folder's records: a changed flag, the record's kind,
// and the dictionary forms every record is read from and written into.
//
// A record tells the device folder it belongs to (its sink) which kind of
// record needs saving; a record without a sink only keeps its own flag.
//
// Threads: under the core lock, like the device folder that owns the records.
#pragma once

#include "sync/util/benc_entity.h"

// Indexes the device folder's per-kind state; 2 is not used by any record.
enum class MdRecordKind : int {
    Devices = 0,
    Folders = 1,
    Identities = 3,
    Notifications = 4,
    LocalStorage = 5,
    Commands = 6,
    None = 7,
};
constexpr int kMdRecordKindCount = 7;

// Told, by record kind, that records need saving; the device folder is one.
class MdDirtySink {
public:
    virtual ~MdDirtySink() = default;
    virtual void OnRecordKindDirty(MdRecordKind kind) = 0;
};

class MdSerializable {
public:
    virtual ~MdSerializable() = default;

    // Fills the record from its dictionary; 0 on success.
    virtual int FromDict(const BencodedDict& stored) = 0;
    // From a base dictionary and one of changes made by another device; only
    // a device record has such changes.
    virtual int FromDictWithDiff(const BencodedDict& info, const BencodedDict& diff) {
        (void)info;
        (void)diff;
        return 0;
    }
    // Writes the record's keys into `out`, leaving keys it does not know; 0 on
    // success.
    virtual int ToDict(BencodedDict& out) const = 0;
    virtual int ToDiffDict(const BencodedDict& info, BencodedDict& diff) const {
        (void)info;
        (void)diff;
        return 0;
    }
    virtual MdRecordKind GetKind() const = 0;

    bool IsDirty() const { return dirty_; }
    // Sets the flag and tells the sink, when there is one, the record's kind.
    void MarkDirty() {
        dirty_ = true;
        PropagateDirty();
    }
    void ClearDirty() { dirty_ = false; }
    void SetDirty(bool dirty) {
        dirty_ = dirty;
        PropagateDirty();
    }
    // Tells the sink again when the record is dirty.
    void PropagateDirty() const {
        if (dirty_ && sink_ != nullptr) sink_->OnRecordKindDirty(GetKind());
    }
    MdDirtySink* GetSink() const { return sink_; }
    void SetSink(MdDirtySink* sink) { sink_ = sink; }

protected:
    explicit MdSerializable(MdDirtySink* sink = nullptr, bool dirty = false)
        : dirty_(dirty), sink_(sink) {}
    MdSerializable(const MdSerializable&) = default;
    MdSerializable& operator=(const MdSerializable&) = default;

private:
    bool dirty_;
    MdDirtySink* sink_;
};
