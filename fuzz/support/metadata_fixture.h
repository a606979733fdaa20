// The files a metadata target asks its peer for: a small and a larger file
// of a plain folder and of an encrypted one, each hashed with the folder's
// own builder, so that the target's seeds (each file's "info" value) are
// what a device holding the file sends, and the entry the transfer starts
// from carries the hash that metadata must match.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/fs/folder_job_roles.h"
#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/base64.h"
#include "sync/util/byte_vector.h"
#include "sync/util/files/path_vector.h"

namespace fuzz_metadata {

// Keeps every entry job of a folder's files controller for the harness,
// which runs the loading one and drops the rest.
class HeldJobs : public EntryJobWatch {
public:
    bool OnJobSetUp(int32_t, std::unique_ptr<FilesControllerJob>& job,
                    const EntryJobOptions&) override {
        jobs.push_back(std::move(job));
        return true;
    }
    std::vector<std::unique_ptr<FilesControllerJob>> jobs;
};

// The harness has no scanner: what a transfer wants looked at again on disk
// is dropped.
class NoRescans : public FolderScanWatch {
public:
    bool OnScanQueued(ScanKind, SyncFileEntry*, const std::string&, const ScanRequest&) override {
        return false;
    }
    bool OnScanPathNow(const std::string&, bool, bool*) override { return false; }
    bool OnScanPath(const std::string&, uint32_t) override { return true; }
    bool OnMissingPath(SyncFileEntry*) override { return false; }
};

struct HeldFile {
    std::string name;
    uint64_t size = 0;
    uint64_t pieces = 0;
    ByteVector hash;
    // The metadata's "info" value, as a peer sends it block by block.
    ByteVector info;
};

struct HeldFolder {
    std::shared_ptr<FolderKey> key;
    // On a root of its own; its entry jobs wait in `held`, which it owns.
    std::shared_ptr<SyncFilesController> controller;
    HeldJobs* held = nullptr;
    // Small (3 pieces, one metadata block), then large (two blocks).
    HeldFile files[2];
};

inline HeldFile BuildHeldFile(const std::shared_ptr<FolderKey>& key, const std::string& name,
                              uint64_t size, uint64_t piece_length) {
    HeldFile file;
    file.name = name;
    file.size = size;
    ByteVector content(size, 0);
    for (uint64_t i = 0; i < size; ++i) content[i] = static_cast<uint8_t>(i * 7 + i / 1024);
    TorrentHasher hasher(nullptr, key, size, piece_length);
    ByteVector metadata;
    if (!hasher.HashBuffer(content.data(), content.size(), 0) ||
        !hasher.BuildMetadata(&metadata, &file.hash)) {
        __builtin_trap();
    }
    file.pieces = hasher.GetPieceCount();
    // The whole metadata is "d4:info" <info> "e".
    if (metadata.size() < 8) __builtin_trap();
    file.info = ByteVector(metadata.data() + 7, metadata.size() - 8);
    return file;
}

// `encrypted`: a folder whose key encrypts (its metadata carries "epieces"
// and is hashed whole); else a plain one.
inline HeldFolder MakeHeldFolder(bool encrypted, const std::string& root,
                                 const std::shared_ptr<RunContext>& context,
                                 const std::shared_ptr<TransferSettings>& settings) {
    HeldFolder folder;
    const ByteVector bytes(std::string(20, encrypted ? '\x2B' : '\x09').data(), 20);
    folder.key =
        FolderKey::CreateFromSecret(std::string(encrypted ? "D" : "A").append(Base32Encode(bytes)));
    if (!folder.key || folder.key->CanEncrypt() != encrypted) __builtin_trap();
    mkdir(root.c_str(), 0755);
    folder.controller = std::make_shared<SyncFilesController>(settings, context);
    auto held = std::make_unique<HeldJobs>();
    folder.held = held.get();
    folder.controller->SetJobWatch(std::move(held));
    folder.controller->SetScanWatch(std::make_unique<NoRescans>());
    {
        CoreLock lock;
        if (!folder.controller->SetUpBare(root, folder.key)) __builtin_trap();
    }
    folder.files[0] = BuildHeldFile(folder.key, "small.bin", 3000, 1024);
    // 1,100 hashes of at least 20 bytes: more than one 16 KiB block.
    folder.files[1] = BuildHeldFile(folder.key, "large.bin", 1100 * 1024, 1024);
    return folder;
}

}  // namespace fuzz_metadata
