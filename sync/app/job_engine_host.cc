/*
 * Turns policy entries and server requests into transfers that the SyncManager owns, and serves
 * the running jobs with folders, scripts, cached responses and replies. ApplyEntry picks the path
 * by entry type; transfer and workflow jobs both go through FindPolicyJob first, so applying the
 * same entry again updates its job and does not make a second one. The jobs map holds bare
 * pointers to those transfers, which is why a lookup checks that the manager still holds what it
 * found. The engine must not outlive the manager.
 */
#include "sync/app/job_engine_host.h"

#include <sys/stat.h>

#include <stdexcept>

#include "sync/app/manager_policy_host.h"
#include "sync/app/sync_manager.h"
#include "sync/core/add_folder_params.h"
#include "sync/core/core_lock.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/script_launcher.h"
#include "sync/jobs/job_engine_cache.h"
#include "sync/jobs/transfer_job.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/management/managed_client.h"
#include "sync/management/policy_applier.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/service_folder.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/path_macros.h"

namespace {

constexpr uint32_t kProblems = 0x80800000;
// The policy's pause, as for the policy's own folders.
constexpr int32_t kJobFolderPauseReason = 2;

}  // namespace

// A lookup can change the map: an entry whose transfer is no longer held is erased here, so no
// separate cleanup pass is needed. Without a held_ function the stored pointer is returned
// unchecked.
BaseTransfer* PolicyJobsMap::FindJob(const std::string& id) {
    auto found = jobs_.find(id);
    if (found == jobs_.end()) return nullptr;
    if (held_ && !held_(found->second)) {
        jobs_.erase(found);
        return nullptr;
    }
    return found->second;
}

// An id that still names a held transfer keeps it: emplace does not overwrite, and the result is
// false.
bool PolicyJobsMap::AddJob(const std::string& id, BaseTransfer* transfer) {
    if (transfer == nullptr) return false;
    // An entry whose transfer went makes way for the new one.
    FindJob(id);
    return jobs_.emplace(id, transfer).second;
}

bool PolicyJobsMap::RemoveJob(const std::string& id) {
    return jobs_.erase(id) != 0;
}

// The whole map is walked because it is keyed by id, and more than one id may name the same
// transfer.
void PolicyJobsMap::ForgetTransfer(BaseTransfer* transfer) {
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (it->second == transfer)
            it = jobs_.erase(it);
        else
            ++it;
    }
}

// The hooks capture a bare this, so they may run only while the engine exists. They go through
// jobs_, which is therefore built before the dispatcher.
ManagerJobEngine::ManagerJobEngine(SyncManager* manager)
    : manager_(manager), jobs_(std::make_shared<PolicyJobsMap>([manager](BaseTransfer* transfer) {
          // ApplyEntry and CompleteTransferJob reach this check with the core lock already taken,
          // so the lock has to allow the same thread to take it again.
          CoreLock lock;
          // Compared by address only: the transfer itself may be gone.
          for (BaseTransfer* held : manager->GetAllTransfers())
              if (held == transfer) return true;
          return false;
      })) {
    HalvernCpu::DispatcherImpl::Hooks hooks;
    hooks.find_job = [this](const std::string& id) -> HalvernCpu::Job* {
        // The map also holds plain transfer jobs; the cast makes the id of one of those read as no
        // job for the dispatcher.
        return dynamic_cast<HalvernCpu::Job*>(jobs_->FindJob(id));
    };
    hooks.keep_jobs = [this](const std::set<std::string>& jobs) {
        if (HalvernCpu::ICache* cache = GetResponseCache()) cache->KeepJobs(jobs);
    };
    dispatcher_ = std::make_shared<HalvernCpu::DispatcherImpl>(std::move(hooks));
}

ManagerJobEngine::~ManagerJobEngine() = default;

HalvernCpu::DispatcherImpl& ManagerJobEngine::GetDispatcher() {
    return *dispatcher_;
}

void ManagerJobEngine::ProcessRequest(const BencodedDict& request) {
    CoreLock lock;
    dispatcher_->ProcessRequest(request);
}

// The database modes and the size limit are read once, when the cache is made; later setting
// changes do not reach it. The engine keeps ownership of the returned pointer.
HalvernCpu::ICache* ManagerJobEngine::GetResponseCache() {
    if (cache_) return cache_.get();
    HalvernCpu::DbResponseCache::Options options;
    options.path = std::string(GetStoragePath()) + "/hcpuCache.db";
    const std::shared_ptr<RunContext>& context = manager_->GetRunContext();
    if (context && context->settings) {
        options.synchronous_mode = context->settings->Get<int>(TS_db_synchronous_mode);
        options.journal_mode = context->settings->Get<std::string>(TS_db_journal_mode);
    }
    const uint64_t limit =
        static_cast<uint64_t>(manager_->GetGeneralSettings().halvern_cpu_max_cache_size.load());
    // The cache's writer holds the disk I/O weakly, so the cache does not prolong its life; a job
    // queued after it is gone is destroyed without running.
    std::weak_ptr<DiskIO> disk = manager_->GetDiskIO();
    cache_ =
        HalvernCpu::MakeResponseCache(options, limit, [disk](std::unique_ptr<Worker::Job> job) {
            if (auto io = disk.lock()) io->QueueDbJob(std::move(job));
        });
    return cache_.get();
}

// The caller's reply is changed: its "m" field is set to name the message. With no client left the
// reply is dropped without a log line.
void ManagerJobEngine::SendResponse(BencodedDict& reply) {
    reply.SetText("m", "halvernCpu");
    if (std::shared_ptr<ManagedClient> client = client_.lock()) client->SendMessage(reply, false);
}

// Failure comes in two forms: null for a missing key, a path that is not absolute or a refused
// folder, and a runtime_error for a location that may not be used. Callers have to handle both.
BaseTransfer* ManagerJobEngine::CreateJobFolder(const std::shared_ptr<FolderKey>& key,
                                                const BencodedDict& transfer) {
    CoreLock lock;
    if (!key) return nullptr;
    const std::string path = transfer.GetText("path");
    if (path.empty() || path[0] != '/') return nullptr;
    // The server names the place: never the program's own files, and never
    // one folder's files under another's control.
    const std::string storage = NormalizePath(GetStoragePath());
    // Nesting is tested both ways. With storage at /data/app, the paths /data/app, /data/app/x and
    // /data are all refused.
    if (path == storage || IsPathInside(storage, path) || IsPathInside(path, storage))
        throw std::runtime_error("Location " + path + " is the storage folder");
    // Transfer jobs are added to the folders because they occupy places on disk too.
    std::vector<BaseTransfer*> held = manager_->GetFolders();
    for (BaseTransfer* job : manager_->GetTransferJobs()) held.push_back(job);
    for (BaseTransfer* folder : held) {
        // Kind 2 is what ApplyWorkflowJob looks up: such a job is not checked for a place of its
        // own.
        if (folder->GetTransferKind() == 2) continue;
        const std::string existing = folder->GetPath();
        if (existing.empty()) continue;
        if (existing == path || IsPathInside(existing, path) || IsPathInside(path, existing))
            throw std::runtime_error("Location " + path + " lies inside another synced folder");
    }
    const bool one_file = transfer.GetBool("virtual", false);
    if (one_file) {
        // The file itself is shared, never what a link there points to.
        struct stat status;
        if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            throw std::runtime_error("Location " + path + " is not a regular file");
    }
    const BencodedDict* prefs = transfer.GetDict("preferences");
    AddFolderParams params;
    params.path = path;
    params.secret = transfer.GetText("secret");
    params.key = key;
    params.name = transfer.GetText("name");
    params.folder_type = HalvernCpuSyncFolder::kFolderType;
    if (one_file) params.files_controller_type = SyncFolder::kOneFileControllerType;
    params.selective_sync = prefs != nullptr && prefs->GetBool("sync_level", false);
    params.force = true;
    // AddFolder gets a pointer to this local, so the text is only good within this call. When it
    // is filled in, it is logged in place of the general error text.
    std::string refusal;
    params.refusal = &refusal;
    SYNC_ERROR error = SE_NO_ERROR;
    BaseTransfer* folder = manager_->AddFolder(params, &error, prefs);
    if (folder == nullptr) {
        LogMessage(kProblems, "HCPU: can't add folder at \"%s\": %s", path.c_str(),
                   (refusal.empty() ? SyncErrorToText(error) : refusal).c_str());
        return nullptr;
    }
    if (prefs != nullptr) {
        // Priority falls back to 5 only when preferences are present; without them the folder
        // keeps the priority it was made with.
        folder->SetPriority(prefs->GetInt("priority", 5));
        if (prefs->GetBool("paused", false)) folder->Pause(kJobFolderPauseReason, std::string());
    }
    return folder;
}

// Both key and path must match, so a folder with the same key at another path is not taken for
// this one.
BaseTransfer* ManagerJobEngine::FindFolder(const FolderKey& key, const std::string& path) {
    CoreLock lock;
    for (BaseTransfer* folder : manager_->GetFolders()) {
        const FolderKey* own = folder->GetFolderKey();
        if (own != nullptr && own->IsSameFolder(key) && folder->GetPath() == path) return folder;
    }
    return nullptr;
}

// The path plays no part here: the first folder whose key matches the secret is returned.
BaseTransfer* ManagerJobEngine::FindFolderBySecret(const std::string& secret) {
    CoreLock lock;
    for (BaseTransfer* folder : manager_->GetFolders()) {
        const FolderKey* own = folder->GetFolderKey();
        if (own != nullptr && own->CompareWithSecret(secret)) return folder;
    }
    return nullptr;
}

// The folder stops at once but is removed later, from a posted task. The task carries the id, not
// the pointer, and looks the folder up again, because it may have been removed by other means in
// between.
void ManagerJobEngine::RemoveFolder(BaseTransfer* folder) {
    if (folder == nullptr) return;
    const uint64_t id = folder->GetTransferId();
    folder->Stop(false);
    SyncManager* manager = manager_;
    // Never inside the caller's walk of its lists or the folder's events.
    PostToMessageThread([manager, id] {
        CoreLock lock;
        // The files stay: a receive's are what it delivered, a send's are
        // the user's own.
        if (manager->FindFolderById(id) != nullptr && manager->RemoveFolderById(id, true, false))
            LogMessage(kProblems, "HCPU: job folder id=%Lu removed, its files kept",
                       static_cast<unsigned long long>(id));
    });
}

// Without a launcher the job stays with the caller, which can tell from its pointer still being
// set.
void ManagerJobEngine::LaunchScript(std::unique_ptr<ExecuteScriptJob>& job) {
    const std::shared_ptr<ScriptLauncher>& launcher = manager_->GetScriptLauncher();
    if (launcher && job) launcher->Launch(std::move(job));
}

// A workflowTransfer entry goes straight to the dispatcher and gets no entry in jobs_ here, unlike
// the other types. An unknown type is logged and counts as failed.
uint32_t ManagerJobEngine::ApplyEntry(const std::string& type, const BencodedDict& entry,
                                      const BencodedDict* scripts) {
    CoreLock lock;
    if (type == "workflowJob") return ApplyWorkflowJob(entry);
    if (type == "workflowTransfer") {
        std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(entry.GetText("secret"));
        if (!key) return 1;
        return dispatcher_->AddTransferFromPolicy(key, entry) ? 2 : 1;
    }
    if (type == "transfer" || type == "script") return ApplyTransfer(type, entry, scripts);
    LogMessage(kProblems, "HVN: %s entry \"%s\" failed: this agent makes no such jobs",
               type.c_str(), entry.GetText("id").c_str());
    return 1;
}

// A null result has two meanings: with failed untouched the caller should make a new job, with
// failed set it must give up. The flag is never cleared here, so callers start it at false. For a
// job with start id 5, an entry with 6 removes it, while one with 5 or 4 keeps it.
BaseTransfer* ManagerJobEngine::FindPolicyJob(const BencodedDict& entry, int32_t kind,
                                              bool* failed) {
    const std::string id = entry.GetText("id");
    BaseTransfer* found = jobs_->FindJob(id);
    if (found == nullptr) return nullptr;
    if (found->GetTransferKind() != kind) {
        LogMessage(kProblems, "HVN: entry \"%s\" names a transfer of another type", id.c_str());
        *failed = true;
        return nullptr;
    }
    // A server that restarted the job (a larger start id) gets a new one.
    if (entry.GetInt64("startId") > found->GetStartId()) {
        // The map entry goes before the transfer does, so the map never points at a transfer that
        // was just removed.
        jobs_->RemoveJob(id);
        manager_->RemoveTransfer(found, true, true);
        return nullptr;
    }
    return found;
}

// An id that belongs to a workflow job also gives false, since the cast accepts transfer jobs
// only.
bool ManagerJobEngine::CompleteTransferJob(const std::string& id) {
    CoreLock lock;
    auto* job = dynamic_cast<TransferJob*>(jobs_->FindJob(id));
    if (job == nullptr) return false;
    job->CompleteTransfer();
    return true;
}

uint32_t ManagerJobEngine::ApplyTransfer(const std::string& type, const BencodedDict& entry,
                                         const BencodedDict* scripts) {
    const std::string id = entry.GetText("id");
    const int64_t start_id = entry.GetInt64("startId");
    bool failed = false;
    auto* job = dynamic_cast<TransferJob*>(FindPolicyJob(entry, 1, &failed));
    if (failed) return 1;
    std::string path;
    // The path is expanded before the existing job is looked at, so an entry whose path cannot be
    // expanded fails even when its job is already there.
    if (!TryExpandPathMacros(entry.GetText("path"), PathMacroMap(), &path)) {
        LogMessage(kProblems, "HVN: %s entry \"%s\": its path names a macro without a value",
                   type.c_str(), id.c_str());
        return 1;
    }
    if (path.empty()) {
        LogMessage(kProblems, "HVN: empty path, seems like template needs active user");
        return 1;
    }
    // An existing job keeps its place and commands: only its start id and
    // preferences follow the entry.
    if (job != nullptr) {
        job->SetStartId(start_id);
        return 2;
    }
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(entry.GetText("secret"));
    if (!key) return 1;
    const bool writable = key->CanWrite();
    // The script type wins over the key: a script entry with a writable key is still script-only.
    // Otherwise a key that can write makes a master job and a read-only key a slave job.
    const int32_t kind = type == "script" ? TransferJob::kScriptOnlyTransferJob
                         : writable       ? TransferJob::kMasterTransferJob
                                          : TransferJob::kSlaveTransferJob;
    const BencodedDict* prefs = entry.GetDict("preferences");
    SYNC_ERROR error = SE_NO_ERROR;
    // A master job is made with an empty path and gets the entry's path through AddPath further
    // down. A script-only job gets the path in both places, a slave job only here.
    TransferJob* made = manager_->CreateTransferJob(
        kind, key, kind == TransferJob::kMasterTransferJob ? std::string() : path, prefs, &error);
    if (made == nullptr) {
        LogMessage(kProblems, "HVN: can't add job \"%s\": %s", id.c_str(),
                   SyncErrorToText(error).c_str());
        return 1;
    }
    made->SetName(entry.GetText("name"));
    made->SetStartId(start_id);
    // The window needs both its start and its duration; an entry with just one of them gets no
    // window.
    if ((kind == TransferJob::kSlaveTransferJob || kind == TransferJob::kScriptOnlyTransferJob) &&
        prefs != nullptr && prefs->Find("script_execution_window_start") != nullptr &&
        prefs->Find("script_execution_window_duration") != nullptr) {
        made->SetScriptExecutionWindow(prefs->GetInt("script_execution_window_start"),
                                       prefs->GetInt("script_execution_window_duration"));
    }
    // The commands come from the policy's named script when it has one.
    const BencodedDict* source = &entry;
    const std::string script_id = entry.GetText("scripts");
    // A script id missing from the policy does not fail the entry: it is logged, and the commands
    // are taken from the entry itself.
    if (scripts != nullptr && !script_id.empty()) {
        if (const BencodedDict* named = scripts->GetDict(script_id.c_str()))
            source = named;
        else
            LogMessage(kProblems, "HVN: Cound not find script with id %s in the policy",
                       script_id.c_str());
    }
    // A slave job gets no pre_command, even when the script names one.
    if (kind != TransferJob::kSlaveTransferJob) {
        if (const BencodedDict* pre = source->GetDict("pre_command")) made->SetMasterCommand(*pre);
    }
    if (const BencodedDict* post = source->GetDict("post_command")) made->SetCommand(*post);
    if (const BencodedDict* complete = source->GetDict("complete_command"))
        made->SetCompleteCommand(*complete);
    // Commit comes last, once the commands and the path are in place. Slave jobs are not committed
    // here.
    if (kind == TransferJob::kMasterTransferJob || kind == TransferJob::kScriptOnlyTransferJob) {
        made->AddPath(path, std::string());
        made->Commit();
    }
    // Only a finished job is recorded. The failures above return before this, so the next time the
    // entry is applied it starts afresh.
    jobs_->AddJob(id, made);
    return 2;
}

uint32_t ManagerJobEngine::ApplyWorkflowJob(const BencodedDict& entry) {
    const std::string id = entry.GetText("id");
    const int64_t start_id = entry.GetInt64("startId");
    bool failed = false;
    auto* job = dynamic_cast<HalvernCpu::Job*>(FindPolicyJob(entry, 2, &failed));
    if (failed) return 1;
    if (job != nullptr) {
        job->SetStartId(start_id);
        return 2;
    }
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(entry.GetText("secret"));
    if (!key) return 1;
    const std::string run_id = entry.GetText("workflowRunId");
    // shared_from_this requires that a shared_ptr already owns the engine, so entries cannot be
    // applied to an engine built on the stack.
    auto made = std::make_unique<HalvernCpu::Job>(run_id, shared_from_this(), dispatcher_,
                                                  manager_->GetRunContext()->general_settings);
    made->SetKey(std::move(key));
    made->SetStartId(start_id);
    // The bare pointer is taken before ownership moves to the manager, because the dispatcher and
    // the map are given it afterwards.
    job = made.get();
    // The manager has to hold the job before it is looked up in jobs_; otherwise the held check
    // would discard its entry as gone.
    manager_->AddTransferJob(std::move(made));
    dispatcher_->RegisterJob(job);
    jobs_->AddJob(id, job);
    return 2;
}

// The applier's two handlers hold the engine strongly, so it lives at least as long as they do.
// The host's completer holds it weakly and answers false once the engine is gone.
void ConnectJobEngine(PolicyApplier& applier, ManagerPolicyHost& host,
                      const std::shared_ptr<ManagerJobEngine>& engine,
                      const std::shared_ptr<ManagedClient>& client) {
    engine->SetClient(client);
    // "transfer_completed" of the server's events: the transfer job a
    // policy entry made.
    std::weak_ptr<ManagerJobEngine> weak = engine;
    host.SetJobCompleter([weak](const std::string& id) {
        std::shared_ptr<ManagerJobEngine> alive = weak.lock();
        return alive && alive->CompleteTransferJob(id);
    });
    applier.SetJobEntryHandler(
        [engine](const std::string& type, const BencodedDict& entry, const BencodedDict* scripts) {
            return engine->ApplyEntry(type, entry, scripts);
        });
    applier.SetJobRequestHandler(
        [engine](const BencodedDict& request) { engine->ProcessRequest(request); });
}
