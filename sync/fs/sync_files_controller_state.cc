// The files controller's saved state, what its databases ask of it, and the
// folder's availability file. The databases and the saving of changed
// entries are FolderDatabases'.
//
// Threads: core message thread or under the core lock.
#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "sync/core/core_message_thread.h"
#include "sync/core/folder_key.h"
#include "sync/core/patterns/sync_ignore_list.h"
#include "sync/core/run_context.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/fs/availability_file.h"
#include "sync/fs/jobs/save_files_job.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/fs/tree/sync_encrypted_file_tree.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/strfmt.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"

namespace {

// Why a read availability file was refused; null when it was read.
const char* RefusalReason(AvailabilityFileResult result) {
    switch (result) {
        case AvailabilityFileResult::kRead:
            return nullptr;
        case AvailabilityFileResult::kTooShort:
            return "file is too short";
        case AvailabilityFileResult::kWrongMagic:
            return "wrong magic";
        case AvailabilityFileResult::kWrongHash:
            return "wrong hash";
    }
    return "unknown";
}

}  // namespace

// ---------------------------------------------------------------------------
// The "fc" dictionary

void SyncFilesController::SaveState(SyncSerializer* out) {
    DebugLog(LOG_FS, "FC[%O]: save config (%d)", &GetLogKey(), initialized_ ? 1 : 0);
    out->AppendString("fc").AppendToken(SyncSerializer::DictBegin);
    if (!initialized_) {
        // A folder that never finished starting keeps the state it came with.
        for (const auto& [key, value] : saved_state_) out->AppendText(key).AppendEntity(value);
        out->AppendToken(SyncSerializer::DictEnd);
        return;
    }
    out->AppendString("delete_to_trash").AppendInt(trash_ && trash_->IsEnabled() ? 1 : 0);
    dbs_->SaveState(out);
    out->AppendString("continuous_file_transfer")
        .AppendInt(policy_->IsContinuousTransfer() ? 1 : 0);
    out->AppendString("iterative_file_transfer").AppendInt(policy_->IsIterativeTransfer() ? 1 : 0);
    out->AppendString("fs_notifications").AppendInt(fs_notifications_ ? 1 : 0);
    out->AppendString("initial_periodic").AppendInt(scans_->IsInitialPeriodic() ? 1 : 0);
    out->AppendString("scan_ever_started").AppendInt(scans_->HasEverStarted() ? 1 : 0);
    out->AppendString("prefs_folder_name").AppendText(prefs_folder_name_);
    out->AppendString("periodic_enabled").AppendInt(scans_->IsPeriodicEnabled() ? 1 : 0);
    out->AppendString("id_high").AppendInt64(static_cast<int64_t>(root_file_id_.id_high));
    out->AppendString("id_low").AppendInt64(static_cast<int64_t>(root_file_id_.id_low));
    mutex_file_.Save(out);

    BencodedDict ignore;
    GetIgnoreList().Save(&ignore);
    out->AppendString("file_ignore_list").AppendEntity(ignore);
    BencodedDict streams;
    lists_.Streams().Save(&streams);
    out->AppendString("stream_white_list").AppendEntity(streams);

    out->AppendString("scan_history").AppendToken(SyncSerializer::ListBegin);
    for (const ScanHistoryRecord& record : scans_->GetHistory()) {
        BencodedDict dict;
        record.Serialize(&dict);
        out->AppendEntity(dict);
    }
    out->AppendToken(SyncSerializer::ListEnd);
    probes_.Save(out);
    out->AppendToken(SyncSerializer::DictEnd);
}

// ---------------------------------------------------------------------------
// The databases

// What the folder's databases ask of the controller.
class SyncFilesController::DatabasesHost final : public FolderDatabases::Host {
public:
    explicit DatabasesHost(SyncFilesController& controller) : controller_(controller) {}

    const StringSerializable& GetLogKey() const override { return controller_.GetLogKey(); }
    const TransferSettings& GetSettings() const override { return *controller_.settings_; }
    std::shared_ptr<FolderKey> GetKey() const override { return controller_.folder_key_; }
    std::string GetRootPath() const override { return controller_.root_path_; }
    std::string GetPrefsFolderPath() const override {
        return controller_.disk_->GetPrefsFolderPath();
    }
    std::string GetStoragePath() const override {
        return controller_.context_ ? controller_.context_->storage_path : std::string();
    }
    Env* GetEnv() const override {
        return controller_.context_ ? controller_.context_->env : nullptr;
    }
    int64_t GetFolderDriveId() const override { return controller_.folder_drive_id_; }
    int64_t Now() const override {
        const auto& context = controller_.context_;
        return context && context->message_thread ? context->message_thread->Now()
                                                  : GetCachedSteadySeconds();
    }
    bool IsSaving() const override { return controller_.initialized_ && !controller_.no_save_; }
    bool IsStopping() const override { return controller_.stopping_; }
    SyncFileEntryTree* GetTree() const override { return controller_.trees_->Tree(); }
    void UpdateTreeHashes() override {
        if (SyncFileEntryTree* tree = controller_.trees_->Tree()) tree->GetTreeHash();
        if (SyncEncryptedFileTree* encrypted = controller_.trees_->EncryptedTree())
            encrypted->GetTreeHash();
    }
    std::shared_ptr<SyncTrashFolder> GetTrash() const override { return controller_.trash_; }
    void QueueSaveJob(const EntryJobOptions& options) override {
        // Every job passes the controller's queue, where a subclass may look
        // at it.
        controller_.SetupEntryJob(kJobActivityDetectStuck,
                                  std::make_unique<SaveFilesJob>(controller_.SharedSelf()),
                                  options);
    }
    std::shared_ptr<WorkerPool> GetWorkerPool() const override {
        return controller_.context_ ? controller_.context_->worker_pool.lock() : nullptr;
    }
    std::function<void()> MakeLoadBatch(std::mutex& tree_lock, SyncFileEntryTree& tree,
                                        std::vector<SyncFileEntry*>& error_entries,
                                        DbLoadBatch::Records records,
                                        std::shared_future<void> previous,
                                        DbLoadBatch::Shelf* shelf) override {
        auto batch = std::make_shared<DbLoadBatch>(controller_, tree_lock, tree, error_entries,
                                                   std::move(records), std::move(previous), shelf);
        return [batch] { batch->Run(); };
    }

private:
    SyncFilesController& controller_;
};

std::unique_ptr<FolderDatabases> SyncFilesController::MakeDatabases() {
    return std::make_unique<FolderDatabases>(std::make_unique<DatabasesHost>(*this),
                                             settings_->Get<bool>(TS_db_locate_in_prefs_folder));
}

void SyncFilesController::MarkChanged() {
    changes_->MarkChanged();
}

// ---------------------------------------------------------------------------
// The availability file

void SyncFilesController::SaveAvailability() {
    const std::string path = dbs_->GetAvailabilityPath();
    if (path.empty() || !trees_->Tree() || !folder_key_) return;
    const size_t digest_size =
        static_cast<size_t>(folder_key_->GetHashProvider().CreateHash4()->GetDigestSize());
    AvailabilityFileWriter writer(digest_size, trees_->Tree()->GetNodeCount());
    for (SyncNode* node = trees_->Tree()->begin(); node != trees_->Tree()->end();
         node = node->GetNext()) {
        const SyncFileEntry* entry = node->GetEntry();
        if (!entry) continue;
        writer.AddEntry(entry->GetInfoHash().ToByteVector(), entry->GetSerial());
    }
    const ByteVector file = writer.Finish(trees_->Availability());
    if (!WriteFileAll(path.c_str(), file)) {
        LogMessage(LOG_FS, "FC[%O]: failed to write '%s': %s", &GetLogKey(), path.c_str(),
                   strerror(errno));
    }
}

void SyncFilesController::LoadAvailability() {
    const std::string path = dbs_->GetAvailabilityPath();
    if (path.empty() || !folder_key_) return;
    DebugLog(LOG_FS, "FC[%O]: start reading '%s'", &GetLogKey(), path.c_str());
    size_t size = 0;
    std::unique_ptr<char, decltype(&free)> data(ReadWholeFile(path.c_str(), &size), &free);
    if (!data) {
        DebugLog(LOG_FS, "FC[%O]: failed to read '%s'", &GetLogKey(), path.c_str());
        return;
    }
    const size_t digest_size =
        static_cast<size_t>(folder_key_->GetHashProvider().CreateHash4()->GetDigestSize());
    const AvailabilityFileResult result = ReadAvailabilityFile(
        reinterpret_cast<const uint8_t*>(data.get()), size, digest_size, &trees_->Availability());
    const char* reason = RefusalReason(result);
    if (reason) {
        // Kept on disk for a look; the records start empty.
        DebugLog(LOG_FS, "FC[%O]: failed to load availability info from '%s': %s", &GetLogKey(),
                 path.c_str(), reason);
        return;
    }
    DebugLog(LOG_FS, "FC[%O]: end reading '%s'", &GetLogKey(), path.c_str());
    DeleteFile(path);
}
