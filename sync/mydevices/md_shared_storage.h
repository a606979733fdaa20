// A key/value storage of text values that the user's devices share through
// the device folder: the pages' local storage and the commands devices leave
// for each other. Each entry is one file named by its key, holding the
// dictionary {"data": value}; the callers read and change a storage as one
// JSON object.
//
// Keys become file names in the device folder: a key that is not one plain,
// visible file name is refused, so no caller can reach outside the storage's
// directory.
//
// Threads: under the core lock, like the device folder that owns it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "sync/mydevices/md_serializable.h"

class SyncFolderScanner;

class MdSharedStorage {
public:
    class DataEntry : public MdSerializable {
    public:
        explicit DataEntry(MdRecordKind kind = MdRecordKind::None, MdDirtySink* sink = nullptr)
            : MdSerializable(sink), kind_(kind) {}

        int FromDict(const BencodedDict& stored) override;
        int ToDict(BencodedDict& out) const override;
        MdRecordKind GetKind() const override { return kind_; }
        void SetKind(MdRecordKind kind) { kind_ = kind; }

        const std::string& GetData() const { return data_; }
        void SetData(const std::string& data);
        bool IsRemoved() const { return removed_; }
        void MarkRemoved();

    private:
        std::string data_;
        bool removed_ = false;
        MdRecordKind kind_;
    };

    // kind: LocalStorage or Commands; sink: the device folder, or null.
    explicit MdSharedStorage(MdRecordKind kind, MdDirtySink* sink = nullptr)
        : kind_(kind), sink_(sink) {}

    // Sets the entries of a JSON object: a string sets its key, null (or a
    // number with a fraction) marks it removed. True when it failed: an
    // empty text, bad JSON, a value of another type or a key that is no
    // plain file name (the members before it stay applied).
    bool SetFromJson(const std::string& json);
    // Every entry as one JSON object, those marked removed included.
    std::string ToJson() const;
    void WriteTo(BencodedDict& out) const;

    // `directory` ends in "/". Writes changed entries and deletes removed
    // ones; an entry whose write failed stays changed for the next save.
    // 0, or the errno of the first entry whose file could not be written.
    int Save(const std::string& directory, SyncFolderScanner* scanner);
    // Drops entries whose file is gone and reads every file there.
    void Load(const std::string& directory);

    const std::map<std::string, DataEntry>& GetEntries() const { return entries_; }
    DataEntry* Find(const std::string& key);

private:
    DataEntry& EntryOf(const std::string& key);

    std::map<std::string, DataEntry> entries_;
    MdRecordKind kind_;
    MdDirtySink* sink_;
};
