// The files controllers of a mobile-backup folder, where this device's copy
// is the authoritative one: entries that peers send never overwrite a local
// file. A received entry for a file the folder has makes the local entry this
// device's again and signs it anew, so that the local version is announced
// once more; a received entry for anything else is ignored. Nothing a peer
// sends is applied, so no received signature needs checking here.
//
// SyncFilesControllerAndroidMobileBackup is the variant for devices where the
// folder may have neither a marker file nor a preferences folder: it keeps no
// marker, and its ignore list reads the preferences folder only while one is
// there.
//
// No factory makes these: their owner constructs them directly with the
// folder's services, as it would the base controller.
//
// Threads: as SyncFilesController (core message thread).
#pragma once

#include <memory>
#include <vector>

#include "sync/fs/sync_files_controller.h"

class SyncFilesControllerMobileBackup : public SyncFilesController {
public:
    SyncFilesControllerMobileBackup(std::shared_ptr<TransferSettings> settings,
                                    std::shared_ptr<RunContext> context);
    ~SyncFilesControllerMobileBackup() override;

    // Each received entry, in order: an unusable one (state 0) ends the
    // batch; one whose path names a local entry makes that entry this
    // device's, signs it again with a fresh time and asks for a save; any
    // other is ignored. The entries are taken out of `files`.
    void AddRemoteFiles(std::vector<std::unique_ptr<SyncFileEntry>>& files,
                        std::shared_ptr<EntryOrigin> source) override;
    bool IsMobileBackup() const override { return true; }

private:
    // The local entry a received entry names, or null. The received path
    // must be a clean relative one: no absolute path, empty, "." or ".."
    // component reaches the tree.
    SyncFileEntry* FindLocalVersion(const SyncFileEntry& received) const;
    // Makes the local entry this device's and signs it anew.
    void ReassertLocalVersion(SyncFileEntry& local);
};

class SyncFilesControllerAndroidMobileBackup : public SyncFilesControllerMobileBackup {
public:
    using SyncFilesControllerMobileBackup::SyncFilesControllerMobileBackup;
    ~SyncFilesControllerAndroidMobileBackup() override;

    // The folder keeps no marker file.
    void InitMutexFile(bool create, std::weak_ptr<ErrorHandler> owner) override;
    void LoadMutexFile(const BencodedDict& state, std::weak_ptr<ErrorHandler> owner) override;
    // As the base controller's, but only while the root is known and its
    // preferences folder is a directory (a link to one does not count); else
    // the list keeps its feeds and only learns the folder's root.
    void ResetIgnoreList() override;
    void LoadIgnoreList(const BencodedDict& state) override;

private:
    bool HasPrefsFolder() const;
};
