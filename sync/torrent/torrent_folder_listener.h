// What a per-file transfer asks of the folder it belongs to: the folder's
// transfer priority, and where its first file error and its end are told.
// The folder object fills it in; NullTorrentFolderListener stands for a
// folder that hears nothing (its transfers run at priority 0).
//
// Threads: core message thread (under the core lock).
#pragma once

#include <cstdint>
#include <memory>

class BaseFileEntryError;
class BaseTorrentFile;
class SyncFileEntryRef;

class TorrentFolderListener {
public:
    virtual ~TorrentFolderListener() = default;

    // The priority new transfers of the folder start with.
    virtual int32_t GetTransferPriority() const = 0;
    // The transfer's first file error.
    virtual void OnTorrentError(BaseTorrentFile* torrent,
                                const std::shared_ptr<BaseFileEntryError>& error) = 0;
    // The transfer of the entry ended with the error (kind 0 with code 0:
    // none).
    virtual void OnTorrentEnded(const SyncFileEntryRef& entry,
                                const std::shared_ptr<BaseFileEntryError>& error) = 0;
};

class NullTorrentFolderListener final : public TorrentFolderListener {
public:
    int32_t GetTransferPriority() const override { return 0; }
    void OnTorrentError(BaseTorrentFile*, const std::shared_ptr<BaseFileEntryError>&) override {}
    void OnTorrentEnded(const SyncFileEntryRef&,
                        const std::shared_ptr<BaseFileEntryError>&) override {}
};
