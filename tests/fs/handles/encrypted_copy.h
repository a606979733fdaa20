// An encrypted folder copy as a storage-only device keeps it, made by the
// system's own code: entries written in their encrypted peer form by a device
// that holds the read-write secret, read back with the storage-only secret,
// and kept as database records; file data encrypted by the hash jobs' hasher,
// whose metadata is kept by file hash. Shared by the decryptor's tests and the
// program's end-to-end test, which puts the records into a folder database.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/sqlite/sqlite.h"
#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"
#include "sync/util/util_helpers.h"

namespace decrypttest {

// Distinct bytes of every length: a piece out of place shows.
inline std::string Content(size_t length, uint32_t seed) {
    std::string bytes(length, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return bytes;
}

inline void PutFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string GetFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every item below the folder, by relative path: its kind, permission bits
// and bytes (a link's target), links never followed. Two equal snapshots
// mean nothing in the folder was made, removed or changed.
inline std::map<std::string, std::string> Snapshot(const std::string& folder) {
    std::map<std::string, std::string> items;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string path = it->path().string();
        struct stat status;
        if (lstat(path.c_str(), &status) != 0) continue;
        std::string item = std::to_string(status.st_mode) + ":";
        if (S_ISLNK(status.st_mode))
            item += std::filesystem::read_symlink(path, error).string();
        else if (S_ISREG(status.st_mode))
            item += GetFile(path);
        items[path.substr(folder.size())] = item;
    }
    EXPECT_FALSE(error) << folder << ": " << error.message();
    return items;
}

// The items that differ between two snapshots, one line each: empty when
// the folder is as it was.
inline std::string SnapshotChanges(const std::map<std::string, std::string>& before,
                                   const std::map<std::string, std::string>& after) {
    std::string changes;
    for (const auto& [path, item] : before) {
        const auto found = after.find(path);
        if (found == after.end())
            changes += "removed " + path + "\n";
        else if (found->second != item)
            changes += "changed " + path + "\n";
    }
    for (const auto& [path, item] : after)
        if (before.count(path) == 0) changes += "made " + path + "\n";
    return changes;
}

class EncryptedCopy {
public:
    // One database row and what it describes.
    struct Item {
        ByteVector record;
        // The stored (encrypted) path, as the database spells it.
        PathVector stored;
        // Where the copy keeps the item's data, empty for items without.
        std::string data_path;
    };

    explicit EncryptedCopy(const std::string& root)
        : root_(root),
          secret_text_(SyncSecret::GenerateD()),
          writer_(FolderKey::CreateFromSecret(secret_text_)) {
        writer_->SetPeerId(PeerID::Generate());
        storage_text_ = writer_->GetSecret()->GetEncryptedSecretText();
        storage_ = FolderKey::CreateFromSecret(storage_text_);
        std::filesystem::create_directories(root_);
    }

    const std::string& GetSecretText() const { return secret_text_; }
    const std::string& GetStorageSecretText() const { return storage_text_; }
    const std::string& GetRoot() const { return root_; }
    const std::vector<Item>& GetItems() const { return items_; }
    const SyncDb::PendingMap& GetMetadata() const { return metadata_; }
    SyncDb::PendingMap& GetMetadata() { return metadata_; }
    ByteVector LoadMetadata(const ByteVector& hash) const {
        auto found = metadata_.find(hash);
        return found == metadata_.end() ? ByteVector() : found->second;
    }

    // Each adds one live entry; the path is '/'-separated and plain.
    Item AddFolder(const std::string& path) {
        return Add(NewEntry(path, kEntryFolder), std::string());
    }
    Item AddEmptyFile(const std::string& path) {
        return Add(NewEntry(path, kEntryEmptyFile), std::string());
    }
    Item AddLink(const std::string& path, const std::string& target) {
        SyncFileEntry entry = NewEntry(path, kEntrySymlink);
        entry.SetLinkContent(target);
        return Add(std::move(entry), std::string());
    }
    // piece_length 0: the hasher's own rule.
    Item AddFile(const std::string& path, const std::string& content, uint64_t piece_length = 0) {
        return AddContent(path, content, piece_length, kEntryFile);
    }
    // The stream "name" of the item at path.
    Item AddStream(const std::string& path, const std::string& content) {
        return AddContent(path, content, 0, kEntryStream);
    }
    // A row of the entry's form that is not live.
    Item AddDeletedFile(const std::string& path) {
        SyncFileEntry entry = NewEntry(path, kEntryEmptyFile);
        entry.SetState(SyncFileEntry::kStateDeleted);
        return Add(std::move(entry), std::string());
    }
    // A row whose stored path is made of the encrypted names given, as a
    // device holding the secret would encrypt them (nothing checks them).
    Item AddCraftedFolder(const std::vector<std::string>& plain_names) {
        ByteVector iv;
        std::vector<std::string> names;
        for (const std::string& name : plain_names)
            names.push_back(SyncFileEntry::EncryptName(name, *writer_->GetSecret(), iv));
        SyncFileEntry entry = NewEntry("placeholder", kEntryFolder);
        Item& item = Store(std::move(entry), std::string());
        SyncFileEntry stored;
        EXPECT_TRUE(stored.Construct(item.record.data(), item.record.size(), 0, nullptr, nullptr));
        item.stored = PathVector(names, '/');
        stored.SetOwnPath(*storage_, item.stored);
        stored.Serialize(item.record);
        return item;
    }

    // The rows and metadata into a folder database at the path, written by
    // the folder's own store.
    void SaveDatabase(const std::string& path) const {
        auto settings = std::make_shared<TransferSettings>();
        TransferSettings::InitDefinitions(settings);
        SyncDb db(path, storage_);
        db.Open(false, *settings);
        ASSERT_FALSE(db.HasError());
        SQLiteStatement holder;
        for (const Item& item : items_)
            ASSERT_TRUE(db.SaveEntryRecord(item.stored.ToString(), item.record, holder));
        for (const auto& [hash, metadata] : metadata_) ASSERT_TRUE(db.PutMetadata(hash, metadata));
        ASSERT_TRUE(db.SaveMetadata());
        db.FinishMetadataSave(true);
    }

private:
    // Split by hand: a name may hold a zero byte.
    static PathVector Split(const std::string& path) {
        std::vector<std::string> names(1);
        for (char c : path) {
            if (c == '/')
                names.emplace_back();
            else
                names.back().push_back(c);
        }
        return PathVector(names, '/');
    }

    SyncFileEntry NewEntry(const std::string& path, int32_t type) {
        SyncFileEntry entry(*writer_, Split(path), std::string(), type);
        const int64_t now = static_cast<int64_t>(time(nullptr));
        entry.SetTime(now);
        entry.SetMTime(now);
        return entry;
    }

    Item AddContent(const std::string& path, const std::string& content, uint64_t piece_length,
                    int32_t type) {
        SyncFileEntry entry = NewEntry(path, type);
        TorrentHasher hasher(nullptr, writer_, content.size(), piece_length);
        ByteVector data(content.data(), content.size());
        EXPECT_TRUE(hasher.HashBuffer(data.data(), data.size(), 0));
        ByteVector metadata;
        ByteVector info_hash;
        EXPECT_TRUE(hasher.BuildMetadata(&metadata, &info_hash));
        entry.SetFileHash(*writer_, info_hash, static_cast<int64_t>(content.size()),
                          static_cast<uint32_t>(hasher.GetPieceCount()));
        metadata_[info_hash] = metadata;
        Item& item = Store(std::move(entry), std::string());
        SyncFileEntry stored;
        EXPECT_TRUE(stored.Construct(item.record.data(), item.record.size(), 0, nullptr, nullptr));
        if (type == kEntryStream) {
            stored.GetOrCreateExtra().root_path = root_;
            item.data_path = stored.GetStreamStorePath('/', ".sync");
        } else {
            item.data_path = root_ + "/" + item.stored.ToString();
        }
        PutFile(item.data_path,
                std::string(reinterpret_cast<const char*>(data.data()), data.size()));
        return item;
    }

    // The entry's trip: encrypted peer form, read by the storage-only
    // device, kept as its record.
    Item Add(SyncFileEntry entry, const std::string& data_path) {
        return Store(std::move(entry), data_path);
    }
    Item& Store(SyncFileEntry entry, const std::string& data_path) {
        BencodedDict peer;
        entry.ToPeerDict(peer, true, *writer_);
        // The reading side refuses an entry stamped further ahead of its
        // clock than a peer's may be, and reads the process's cached clock,
        // which only the program's running loops keep fresh. A test process
        // runs none: a shard that has run for ten minutes would take an
        // entry stamped now for one from the future.
        RefreshCachedClocks();
        SyncFileEntry received(*storage_, root_, peer, 0, '/');
        EXPECT_NE(received.GetState(), SyncFileEntry::kStateInvalid);
        if (entry.GetState() == SyncFileEntry::kStateDeleted)
            received.SetState(SyncFileEntry::kStateDeleted);
        // The storage-only device keeps a stream's data in its stream store.
        if (received.GetType() == kEntryStream) received.SetStreamStoredAsFile(true);
        Item item;
        received.Serialize(item.record);
        item.stored = received.GetPathVector();
        item.data_path = data_path;
        items_.push_back(std::move(item));
        return items_.back();
    }

    std::string root_;
    std::string secret_text_;
    std::shared_ptr<FolderKey> writer_;
    std::string storage_text_;
    std::shared_ptr<FolderKey> storage_;
    std::vector<Item> items_;
    SyncDb::PendingMap metadata_;
};

}  // namespace decrypttest
