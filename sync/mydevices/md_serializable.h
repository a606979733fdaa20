// The base of the device folder's records: a changed flag, and the record's
// type, by which the device folder learns which kind of record needs saving.
//
// Threads: under the core lock, like the device folder that owns the records.
#pragma once

#include "sync/util/benc_entity.h"

// Told, by record type, that records need saving; the device folder is one.
class MdDirtySink {
public:
    virtual ~MdDirtySink() = default;
    virtual void OnRecordTypeDirty(int record_type) = 0;
};

class MdSerializable {
public:
    virtual ~MdSerializable() = default;

    // The record's stored form. Records the device folder keeps as files of
    // their own answer false.
    virtual bool Load(const BencodedDict& stored) = 0;
    virtual bool IsLoadedFromFile() const { return false; }
    virtual bool Save(BencodedDict& out) const = 0;
    virtual bool IsSavedToFile() const { return false; }
    virtual int GetRecordType() const = 0;

    bool IsDirty() const { return dirty_; }
    // Sets the flag and tells the sink, when there is one, the record's type.
    void MarkDirty() {
        dirty_ = true;
        if (sink_ != nullptr) sink_->OnRecordTypeDirty(GetRecordType());
    }
    void ClearDirty() { dirty_ = false; }
    void SetDirty(bool dirty) { dirty_ = dirty; }

protected:
    explicit MdSerializable(MdDirtySink* sink) : sink_(sink) {}

private:
    bool dirty_ = false;
    MdDirtySink* sink_;
};
