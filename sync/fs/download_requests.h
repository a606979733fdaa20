// Where a folder's files controller asks for the content of entries it
// lacks: the folder that owns it looks for peers to fetch them from. The
// controller holds NullDownloadRequests until its folder sets its own (and
// again once it stopped), which asks nobody.
//
// Threads: core message thread (under the core lock), as the controller.
#pragma once

class SyncFileEntry;

class DownloadRequests {
public:
    virtual ~DownloadRequests() = default;
    // `entry` wants its content from peers; null: any entry may (the
    // selection of what is wanted changed).
    virtual void RequestDownload(SyncFileEntry* entry) = 0;
};

class NullDownloadRequests final : public DownloadRequests {
public:
    void RequestDownload(SyncFileEntry*) override {}
};
