/*
 * Keeps a map of text entries that callers change as JSON and that the disk holds as one file per
 * key. SetFromJson only touches memory: it changes entries or marks them removed, and the entries
 * tell the sink that a save is due. Save then does the disk work from those marks, while Load
 * takes in what the directory holds and leaves entries that still wait for a save alone. The dirty
 * and removed flags are thus the only link between a change and its file.
 */
#include "sync/mydevices/md_shared_storage.h"

#include <errno.h>

#include <vector>

#include "sync/fs/sync_folder_scanner.h"
#include "sync/logging/pnlog.h"
#include "sync/mydevices/md_files.h"
#include "sync/util/benc_json.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/files/path_queries.h"

namespace {

// Hidden names are left out of a listing: a key must be visible to be read
// back.
bool IsStorableKey(const std::string& key) {
    // The leading dot is looked at only after the name passed the file name check, so "theme" can
    // pass where ".theme" is refused.
    return MdIsSafeFileName(key) && key[0] != '.';
}

// Commands is 6, so a kind from 0 to 6 passes and None (7) fails. SyncMasterFolder ignores None,
// so a change to such an entry would not get a save there.
bool IsStorageKind(MdRecordKind kind) {
    return static_cast<int>(kind) <= static_cast<int>(MdRecordKind::Commands);
}

}  // namespace

int MdSharedStorage::DataEntry::FromDict(const BencodedDict& stored) {
    // Clearing first makes a dictionary without "data" give an empty value instead of leaving the
    // old one in place.
    data_.clear();
    if (const char* data = stored.GetString("data")) data_ = data;
    return 0;
}

int MdSharedStorage::DataEntry::ToDict(BencodedDict& out) const {
    out.SetString("data", data_.data(), data_.size());
    return 0;
}

void MdSharedStorage::DataEntry::SetData(const std::string& data) {
    SOFT_ASSERT(IsStorageKind(kind_));
    // An equal value returns before MarkDirty, so setting the same text again neither tells the
    // sink nor causes a write.
    if (data == data_) return;
    data_ = data;
    MarkDirty();
}

void MdSharedStorage::DataEntry::MarkRemoved() {
    SOFT_ASSERT(IsStorageKind(kind_));
    // The entry stays in the map until Save deletes its file and erases it. The dirty mark also
    // keeps Load from dropping it or reading over it before then.
    removed_ = true;
    MarkDirty();
}

MdSharedStorage::DataEntry* MdSharedStorage::Find(const std::string& key) {
    auto found = entries_.find(key);
    return found != entries_.end() ? &found->second : nullptr;
}

MdSharedStorage::DataEntry& MdSharedStorage::EntryOf(const std::string& key) {
    // try_emplace builds an entry only for a new key; an existing one keeps its value and flags.
    auto [it, added] = entries_.try_emplace(key, kind_, sink_);
    (void)added;
    it->second.SetKind(kind_);
    return it->second;
}

bool MdSharedStorage::SetFromJson(const std::string& json) {
    if (json.empty()) return true;
    BencJson parsed(json.c_str(), json.size());
    const BencodedDict* members = parsed.Succeeded() ? parsed.GetResultDict() : nullptr;
    if (members == nullptr) {
        LogMessage(LOG_MYDEVICES, "MD: Failed to parse json string, error %d",
                   parsed.Succeeded() ? 0 : 1);
        return true;
    }
    for (const auto& [key, value] : *members) {
        const BencType type = value.GetType();
        const bool removal = type == BENC_NULL || type == BENC_DOUBLE;
        if (!removal && type != BENC_STRING) return true;
        // Checked before the removal branch, so a bad key is refused even when its value is null.
        if (!IsStorableKey(key)) {
            LogMessage(LOG_MYDEVICES, "MD: Refused storage key that is not a plain file name");
            return true;
        }
        if (removal) {
            // Removing a key that has no entry is no failure, and no entry is made for it.
            if (DataEntry* entry = Find(key)) entry->MarkRemoved();
            continue;
        }
        size_t length = 0;
        const char* bytes = value.GetStringBytes(&length);
        EntryOf(key).SetData(std::string(bytes, length));
    }
    return false;
}

void MdSharedStorage::WriteTo(BencodedDict& out) const {
    for (const auto& [key, entry] : entries_)
        out.SetString(key.c_str(), entry.GetData().data(), entry.GetData().size());
}

std::string MdSharedStorage::ToJson() const {
    BencodedDict all;
    WriteTo(all);
    return BencEntity::ToJsonString(all);
}

int MdSharedStorage::Save(const std::string& directory, SyncFolderScanner* scanner) {
    int failure = 0;
    // The loop advances by hand because erase gives the next position. `key` and `entry` refer
    // into the erased node and must not be used after that.
    for (auto it = entries_.begin(); it != entries_.end();) {
        const std::string& key = it->first;
        DataEntry& entry = it->second;
        const std::string path = directory + key;
        if (entry.IsRemoved()) {
            DebugLog(LOG_MYDEVICES, "MD: [save localstorage] Remove file %s", key.c_str());
            DeleteFile(path);
            if (scanner != nullptr) scanner->NotifyPathChanged(path, true);
            it = entries_.erase(it);
            continue;
        }
        if (entry.IsDirty()) {
            BencodedDict dict;
            entry.ToDict(dict);
            if (MdSaveBencodeFile(path, dict, scanner)) {
                entry.ClearDirty();
            } else {
                // Only the first failure is kept, and EIO takes the place of an errno of 0, so a
                // failed write cannot come back as success. The loop still goes on to the other
                // entries.
                if (failure == 0) failure = errno != 0 ? errno : EIO;
                LogMessage(LOG_MYDEVICES, "MD: [save localstorage] Failed to save file %s",
                           key.c_str());
            }
        }
        ++it;
    }
    return failure;
}

void MdSharedStorage::Load(const std::string& directory) {
    // An entry set but not saved yet has no file, or an older one: the
    // pending save writes it, so a reload in between must not lose it.
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.IsDirty() || FileExists(directory + it->first)) {
            ++it;
            continue;
        }
        DebugLog(LOG_MYDEVICES, "MD: [load localstorage] File %s doesn't exist, erase",
                 it->first.c_str());
        it = entries_.erase(it);
    }
    std::vector<std::string> names;
    // With no readable directory the load ends here, after the loop above has dropped the clean
    // entries whose files are gone.
    if (!DirectoryExists(directory) || ListDirectory(&names, directory, false) != 0) return;
    for (const std::string& name : names) {
        if (!IsStorableKey(name)) continue;
        BencodedDict stored;
        MdLoadBencodeFile(directory + name, &stored);
        auto [it, added] = entries_.try_emplace(name, kind_, sink_);
        (void)added;
        it->second.SetKind(kind_);
        if (!it->second.IsDirty()) it->second.FromDict(stored);
    }
}
