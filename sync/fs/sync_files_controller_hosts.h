// The wiring between the files controller and the objects it owns: each
// object asks what it needs of the folder through its own Host interface,
// and the controller answers through one adapter per object. The adapters
// reach the controller's private state, so they are members of it; they are
// declared here rather than in the controller's header because nobody but
// the controller's own files makes or names them. Each adapter is defined
// in the controller's file for its region, beside its factory, which makes
// the object with its adapter for the constructor.
//
// Threads: those of the object each adapter answers.
#pragma once

#include <memory>

#include "sync/fs/folder_attributes.h"
#include "sync/fs/folder_config_watch.h"
#include "sync/fs/folder_databases.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_paths.h"
#include "sync/fs/folder_scan_feedback.h"
#include "sync/fs/folder_scans.h"
#include "sync/fs/folder_setup.h"
#include "sync/fs/folder_strategy_keeper.h"
#include "sync/fs/folder_transfer_gate.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/local_change_intake.h"
#include "sync/fs/received_batches.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/settings/transfer_settings.h"

struct SyncFilesController::Hosts {
    // ---- the entry trees ----
    class TreesHost;
    static std::unique_ptr<FolderEntryTrees> MakeEntryTrees(SyncFilesController& controller);

    // ---- the scans ----
    class ScansHost;
    static std::unique_ptr<FolderScans> MakeScans(SyncFilesController& controller);
    class ScanFeedbackHost;
    static std::unique_ptr<FolderScanFeedback> MakeScanFeedback(SyncFilesController& controller);

    // ---- loading and saving ----
    class DatabasesHost;
    static std::unique_ptr<FolderDatabases> MakeDatabases(SyncFilesController& controller);
    class SetupHost;
    static std::unique_ptr<FolderSetup> MakeSetup(SyncFilesController& controller);
    // The steps of the start its start job takes.
    class StartHost;
    static std::unique_ptr<FolderStart> MakeStart(SyncFilesController& controller);

    // ---- the paths ----
    class PathsHost;
    static std::unique_ptr<FolderPaths> MakePaths(SyncFilesController& controller);

    // ---- the lists ----
    class AttributesHost;
    static std::unique_ptr<FolderAttributes> MakeAttributes(SyncFilesController& controller);
    class ConfigWatchHost;
    static std::unique_ptr<FolderConfigWatch> MakeConfigWatch(SyncFilesController& controller);

    // ---- the per-file transfers ----
    class TransferHost;
    static std::unique_ptr<FolderTransferGate> MakeTransferGate(SyncFilesController& controller);

    // ---- received entries ----
    class ReceivedHost;
    static std::unique_ptr<ReceivedBatches> MakeReceivedBatches(SyncFilesController& controller);

    // ---- local changes ----
    class LocalHost;
    static std::unique_ptr<LocalChangeIntake> MakeLocalChanges(SyncFilesController& controller);

    // ---- the upkeep ----
    class UpkeepHost;
    static std::unique_ptr<FolderUpkeep> MakeUpkeep(SyncFilesController& controller);

    // ---- the folder's place on disk and its jobs' reports ----
    class DiskHost;
    static std::unique_ptr<FolderDiskAccess> MakeDiskAccess(SyncFilesController& controller);
    class ReportsHost;
    static std::unique_ptr<FolderJobReports> MakeJobReports(SyncFilesController& controller);

    // ---- changes of the tree ----
    class TreeChangesHost;
    static std::unique_ptr<FolderTreeChanges> MakeTreeChanges(SyncFilesController& controller);

    // ---- what the folder applies and how its store behaves ----
    class PolicyHost;
    static std::unique_ptr<FolderPolicyAnswers> MakePolicy(SyncFilesController& controller);

    // ---- the strategy ----
    class StrategyHost;
    static std::unique_ptr<FolderStrategyKeeper> MakeStrategyKeeper(
        SyncFilesController& controller);

    // ---- the folder as the scanner sees it ----
    class WatchHost;
    static std::unique_ptr<FolderWatch> MakeWatch(SyncFilesController& controller);
};
