/*
 * Routes each incoming request to the job its id names, and parks it in pending_ while that job is
 * unregistered; RegisterJob then replays the parked ones in arrival order. A Job wraps its JobImpl
 * for the core and reports back to the dispatcher when it is removed or destroyed. jobs_ holds raw
 * pointers, so an entry has to go before its job does. Removal also hands the remaining job ids to
 * keep_jobs, while plain destruction does not.
 */
#include "sync/jobs/job_engine_dispatcher.h"

#include <exception>
#include <set>

#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/util/path_macros.h"

namespace HalvernCpu {

namespace {

constexpr uint32_t kProblems = 0x80800000;
constexpr uint32_t kDetail = 0x10800000;
constexpr time_t kPendingSeconds = 86400;

}  // namespace

// impl_ receives a raw pointer into server_, so server_ must stay declared before impl_: it is
// then built first and destroyed last. The null object stands in for a missing server, which
// spares JobImpl any null checks.
Job::Job(const std::string& run_id, std::shared_ptr<IServerMsgCallback> server,
         std::weak_ptr<IRequestDispatcher> dispatcher, std::shared_ptr<GeneralSettings> general)
    : server_(server ? std::move(server) : std::make_shared<NullServerMsgCallback>()),
      general_(GeneralSettingsOrProcess(std::move(general))),
      impl_(std::make_shared<JobImpl>(run_id, server_.get(), general_)),
      dispatcher_(std::move(dispatcher)) {}

Job::~Job() {
    if (auto dispatcher = dispatcher_.lock()) dispatcher->ForgetJob(this);
}

// The dispatcher listens to registered jobs, so the notification reaches UnregisterJob a second
// time; that call finds no entry and passes keep_jobs the ids still registered.
bool Job::RemoveSelf(bool, bool) {
    impl_->CancelAllRequests();
    // Requests that come for this job from now on wait for it again.
    if (auto dispatcher = dispatcher_.lock()) dispatcher->UnregisterJob(this);
    // Whoever keeps the job in mind lets go of it now.
    GetListeners().Notify(&SyncCoreListener::OnTransferRemoved, static_cast<BaseTransfer*>(this),
                          false);
    return true;
}

std::string Job::GetPath() const {
    return ExpandPathMacros(general_->folders_storage_path.Copy(), PathMacroMap());
}

DispatcherImpl::DispatcherImpl(Hooks hooks) : hooks_(std::move(hooks)) {}

DispatcherImpl::~DispatcherImpl() = default;

time_t DispatcherImpl::Now() const {
    return hooks_.now ? hooks_.now() : time(nullptr);
}

Job* DispatcherImpl::FindRegistered(const std::string& id) const {
    auto found = jobs_.find(id);
    return found != jobs_.end() ? found->second : nullptr;
}

// The byte count is taken off while the node still exists, and the iterator to the next entry is
// returned so that callers can erase while looping.
std::list<DispatcherImpl::Pending>::iterator DispatcherImpl::ErasePending(
    std::list<Pending>::iterator it) {
    pending_bytes_ -= it->bytes;
    return pending_.erase(it);
}

void DispatcherImpl::ProcessRequest(const BencodedDict& request) {
    try {
        const BencEntity* id = request.Find("id");
        if (id == nullptr || !id->IsDict()) throw std::runtime_error("missing request id");
        const BencEntity* job_value = id->AsDict()->Find("job");
        // A missing or non-text job name becomes the empty string and is then looked up and held
        // like any other id.
        const std::string job =
            job_value != nullptr && job_value->IsString() ? job_value->GetText() : std::string();
        if (Job* registered = FindRegistered(job)) {
            registered->ProcessRequest(request);
            return;
        }
        const uint64_t bytes = BencEntity::SerializeToByteVector(request).size();
        // Makes room from the oldest end. With 60 MiB held and 10 MiB arriving, entries go until
        // at most 54 MiB remain under the 64 MiB limit. A request above the limit by itself
        // empties the list, ends the loop and is still queued.
        while (!pending_.empty() &&
               (pending_.size() >= kMaxPending || pending_bytes_ + bytes > kMaxPendingBytes)) {
            if (!dropped_logged_) {
                LogMessage(kProblems,
                           "HalvernCPU: too many requests wait for their jobs, the "
                           "oldest are dropped");
                dropped_logged_ = true;
            }
            ErasePending(pending_.begin());
        }
        pending_.push_back(Pending{job, Now(), request, bytes});
        pending_bytes_ += bytes;
        DebugLog(kDetail, "Request queued and will be executed on policy arrival");
    } catch (const std::exception& error) {
        LogMessage(kProblems, "HalvernCPU: error processing command: %s", error.what());
    }
}

void DispatcherImpl::RegisterJob(Job* job) {
    if (job == nullptr) return;
    const std::string id = job->GetJobId();
    job->AddListener(CoreListenerEntry(this, "HCpuDispatcher"));
    // Registered before the replay, because the loop below uses this entry to notice that the job
    // has gone.
    jobs_[id] = job;
    const time_t now = Now();
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->job == id) {
            // Taken off first: the request may register or remove jobs.
            BencodedDict request = std::move(it->request);
            it = ErasePending(it);
            try {
                job->ProcessRequest(request);
            } catch (const std::exception& error) {
                LogMessage(kProblems, "HalvernCPU error: %s", error.what());
            }
            // The job may have gone while it took the request.
            if (FindRegistered(id) != job) return;
        } else if (now - it->time > kPendingSeconds) {
            it = ErasePending(it);
        } else {
            ++it;
        }
    }
}

// Matches by pointer, not by id, so an old object whose id was registered again cannot remove its
// successor.
void DispatcherImpl::UnregisterJob(BaseTransfer* job) {
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (it->second == job) {
            jobs_.erase(it);
            break;
        }
    }
    std::set<std::string> remaining;
    for (const auto& [id, registered] : jobs_) remaining.insert(id);
    if (hooks_.keep_jobs) hooks_.keep_jobs(remaining);
}

void DispatcherImpl::ForgetJob(BaseTransfer* job) {
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (it->second == job) {
            jobs_.erase(it);
            return;
        }
    }
}

bool DispatcherImpl::AddTransferFromPolicy(const std::shared_ptr<FolderKey>& key,
                                           const BencodedDict& transfer) {
    const std::string id = transfer.GetText("workflowTransferId");
    Job* job = hooks_.find_job ? hooks_.find_job(id) : nullptr;
    if (job == nullptr) {
        LogMessage(kProblems, "Policy specifies HCPU transfer for non-existing HCPU job=%s",
                   id.c_str());
        return false;
    }
    try {
        job->AddTransfer(key, transfer);
    } catch (const std::exception& error) {
        LogMessage(kProblems, "HalvernCPU: error processing new transfer from policy: %s",
                   error.what());
    }
    // Still true after a caught error: the result says that the job was found, not that the
    // transfer or a request it restarted succeeded.
    return true;
}

}  // namespace HalvernCpu
