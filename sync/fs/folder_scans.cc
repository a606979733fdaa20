// What a failed listing could not see is looked at again, but only that
// folder, and less often each time it fails: a folder that stays unlistable
// (no read right, say) must not make the whole folder be scanned without end.
#include "sync/fs/folder_scans.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

#include "sync/core/scheduled_task.h"
#include "sync/settings/global_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/util_helpers.h"

namespace {

// The first wait before a folder whose listing failed is listed again.
constexpr int64_t kFirstListingRetry = 5;

bool IsRunningPeriodic(const ScanHistoryRecord& record) {
    return record.periodic && record.status == ScanHistoryRecord::kRunning;
}

}  // namespace

FolderScans::FolderScans(std::unique_ptr<Host> host, std::shared_ptr<GeneralSettings> general)
    : host_(std::move(host)), general_(GeneralSettingsOrProcess(std::move(general))) {}

FolderScans::~FolderScans() = default;

void FolderScans::Load(const BencodedDict& state) {
    initial_periodic_ = state.GetBool("initial_periodic", false);
    scan_ever_started_ = state.GetBool("scan_ever_started", false);
    periodic_enabled_ = state.GetBool("periodic_enabled", true);
    const BencodedList* list = state.GetList("scan_history");
    if (list == nullptr) return;
    for (size_t i = 0; i < list->GetCount(); ++i) {
        const BencodedDict* dict = list->GetDictAt(i);
        if (dict == nullptr) continue;
        ScanHistoryRecord record;
        record.Load(*dict);
        history_.push_back(std::move(record));
    }
}

void FolderScans::UpdatePeriodicState(bool keep) {
    second_periodic_ = host_->IsRescanEnabled();
    if (!(second_periodic_ && keep)) initial_periodic_ = second_periodic_;
}

void FolderScans::Disable() {
    initial_periodic_ = false;
    periodic_enabled_ = false;
}

// ---------------------------------------------------------------------------
// When passes run

bool FolderScans::IsScanInProgress() const {
    return std::any_of(live_.begin(), live_.end(), [](const auto& weak) {
        const std::shared_ptr<SharedScanState> state = weak.lock();
        return state && IsRunningPeriodic(state->record);
    });
}

bool FolderScans::IsUserScanInProgress() const {
    return std::any_of(live_.begin(), live_.end(), [](const auto& weak) {
        const std::shared_ptr<SharedScanState> state = weak.lock();
        return state && IsRunningPeriodic(state->record) && state->record.user;
    });
}

int64_t FolderScans::GetRescanInterval() const {
    return host_->IsRescanEnabled() ? general_->folder_rescan_interval.load() : -1;
}

int64_t FolderScans::GetLastScanEndTime() const {
    if (history_.empty()) return 0;
    return history_.front().start_steady + history_.front().duration;
}

int64_t FolderScans::GetNextPeriodicScanTime() const {
    if (!host_->IsRescanEnabled() || IsScanInProgress()) return -1;
    if (history_.empty() || rescan_requested_) return 0;
    const int64_t end = GetLastScanEndTime();
    if (end == 0) return 0;
    return end + GetRescanInterval();
}

// ---------------------------------------------------------------------------
// Passes and user scans

std::shared_ptr<SharedScanState> FolderScans::Track(const std::string& root, bool periodic,
                                                    bool user) {
    std::shared_ptr<SharedScanState> state = host_->MakeScanState();
    ScanHistoryRecord& record = state->record;
    record.Reset();
    record.root = root;
    record.periodic = periodic;
    record.user = user;
    record.status = ScanHistoryRecord::kRunning;
    record.start_time = static_cast<int64_t>(time(nullptr));
    record.start_steady = GetCachedSteadySeconds();
    live_.push_back(state);
    return state;
}

void FolderScans::BeginPeriodicPass(bool user) {
    bool interrupted = false;
    for (const auto& weak : live_) {
        std::shared_ptr<SharedScanState> state = weak.lock();
        if (!state || !IsRunningPeriodic(state->record)) continue;
        // An automatic request never starts a second pass.
        if (!user) return;
        state->record.status = ScanHistoryRecord::kInterrupted;
        interrupted = true;
    }
    rescan_requested_ = false;
    scan_ever_started_ = true;
    std::shared_ptr<SharedScanState> state = Track(host_->GetRootPath(), true, user);
    ScanRequest request;
    // The interrupted pass's jobs still mark their folders: this pass must
    // not take itself for a duplicate of them.
    request.forced = interrupted;
    request.record = std::shared_ptr<ScanHistoryRecord>(state, &state->record);
    host_->StartPass(request, initial_periodic_);
    // From here on only the queued jobs hold the pass.
}

ScanRequest FolderScans::BeginPathScan(const std::string& relative_path) {
    std::shared_ptr<SharedScanState> state = Track(relative_path, false, true);
    state->record.scan_priority = 3;
    ScanRequest request;
    request.prioritized = false;
    request.forced = true;
    request.priority = 3;
    request.record = std::shared_ptr<ScanHistoryRecord>(state, &state->record);
    return request;
}

void FolderScans::RecordFinished(const ScanHistoryRecord& finished) {
    ScanHistoryRecord record = finished;
    record.duration = GetCachedSteadySeconds() - record.start_steady;
    if (record.status != ScanHistoryRecord::kInterrupted)
        record.status = ScanHistoryRecord::kFinished;
    history_.push_front(record);
    const size_t limit = host_->GetHistoryLimit();
    while (history_.size() > limit) history_.pop_back();

    if (IsRunningPeriodic(finished)) {
        // Cleared first: what the end of the pass sets off (the state saved,
        // the peers told at once) must already see a folder past its first
        // scan.
        const bool initial = initial_periodic_;
        initial_periodic_ = false;
        second_periodic_ = false;
        host_->OnPassFinished(finished, initial);
        host_->AfterPassFinished();
    }
    // A state often ends inside a walk over the live scans (its last
    // reference was a walk's): the clean-up always comes later.
    host_->PostCleanup();
}

void FolderScans::DropExpired() {
    live_.erase(
        std::remove_if(live_.begin(), live_.end(), [](const auto& scan) { return scan.expired(); }),
        live_.end());
}

std::vector<ScanHistoryRecord> FolderScans::GetHistory() const {
    std::vector<ScanHistoryRecord> records(history_.begin(), history_.end());
    std::vector<std::shared_ptr<SharedScanState>> live;
    int32_t highest = 0;
    for (const auto& weak : live_) {
        if (std::shared_ptr<SharedScanState> state = weak.lock()) {
            highest = std::max(highest, state->record.scan_priority.value_or(0));
            live.push_back(std::move(state));
        }
    }
    const bool stopping = host_->IsStopping();
    for (const std::shared_ptr<SharedScanState>& state : live) {
        ScanHistoryRecord record = state->record;
        if (record.status == ScanHistoryRecord::kRunning) {
            if (stopping) {
                record.status = ScanHistoryRecord::kInterrupted;
            } else if (record.scan_priority.value_or(0) < highest) {
                record.status = ScanHistoryRecord::kRunningBehind;
            }
        }
        records.push_back(std::move(record));
    }
    return records;
}

// ---------------------------------------------------------------------------
// Folders whose listing failed

void FolderScans::NoteListing(const std::string& key, const std::string& shown, int error) {
    auto found = listing_retries_.find(key);
    if (error == 0) {
        if (found == listing_retries_.end()) return;
        listing_retries_.erase(found);
        host_->OnListingNoted(shown, 0, false, 0);
        return;
    }
    // Without periodic scans nothing would have looked again either.
    const int64_t longest = GetRescanInterval();
    if (longest <= 0) return;
    bool first = false;
    if (found == listing_retries_.end()) {
        found = listing_retries_.emplace(key, ListingRetry{}).first;
        found->second.wait = std::min(kFirstListingRetry, longest);
        // The folder's one warning: while the folder stays unlistable, the
        // later failures only lengthen the wait.
        first = true;
    } else {
        found->second.wait = std::min(found->second.wait * 2, longest);
    }
    found->second.due = GetCachedSteadySeconds() + found->second.wait;
    host_->OnListingNoted(shown, error, first, found->second.wait);
    ZuveZoruzedOruruv* thread = host_->GetMessageThread();
    if (!listing_retry_task_ && thread) {
        listing_retry_task_ = std::make_unique<ScheduledTask>(
            *thread,
            [this] {
                // Due when the earliest retry is.
                int64_t earliest = std::numeric_limits<int64_t>::max();
                for (const auto& [path, retry] : listing_retries_)
                    earliest = std::min(earliest, retry.due);
                const int64_t wait = earliest - GetCachedSteadySeconds();
                return static_cast<int>(std::clamp<int64_t>(wait, 1, 1 << 30));
            },
            new ScheduledTaskCallback<FolderScans, &FolderScans::RunListingRetries>(this),
            "RetryListings");
    }
    if (listing_retry_task_) listing_retry_task_->Schedule("listing failed");
}

bool FolderScans::RunListingRetries() {
    if (host_->IsStopping()) return true;
    const int64_t now = GetCachedSteadySeconds();
    // A folder in error drops every scan: the retries wait for it to clear.
    const bool in_error = host_->IsInError();
    for (auto it = listing_retries_.begin(); it != listing_retries_.end();) {
        ListingRetry& retry = it->second;
        if (in_error || now < retry.due) {
            ++it;
            continue;
        }
        // Tried again at the same wait should this listing never report.
        retry.due = now + retry.wait;
        if (!host_->RelistFolder(it->first)) {
            // Gone or no folder any more: its own events tell the rest.
            it = listing_retries_.erase(it);
            continue;
        }
        ++it;
    }
    if (!listing_retries_.empty() && listing_retry_task_) listing_retry_task_->Schedule(nullptr);
    return true;
}

bool FolderScans::GetListingRetry(const std::string& relative_disk_path, int64_t* due,
                                  int64_t* wait) const {
    const auto found = listing_retries_.find(relative_disk_path);
    if (found == listing_retries_.end()) return false;
    if (due) *due = found->second.due;
    if (wait) *wait = found->second.wait;
    return true;
}

void FolderScans::Stop() {
    listing_retry_task_.reset();
}
