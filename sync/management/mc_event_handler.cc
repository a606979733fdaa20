/*
 * Collects history records, files those that pass their transfer's filter in cached lists, and
 * uploads them in batches, by HTTP or through a sender callback. Init must come first: it builds
 * the job submitter and queues the load of the index. Until that load is done and the filters are
 * built, records wait in pending_ and are replayed later. OnSecondsTick then drives sending,
 * expiry and saving. One batch is under way at a time, and its records stay cached until the
 * server accepts them or they expire. Disk work runs in jobs that report back in Finish.
 */
#include "sync/management/mc_event_handler.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>

#include "sync/core/http/pooled_http_connection.h"
#include "sync/fs/disk_io.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_json.h"
#include "sync/util/digest/base_hash.h"

namespace {

constexpr uint32_t kDiskCategory = 4;
constexpr uint32_t kTrace = 0x10200000;

// Gives the 20 raw digest bytes, not hex. They serve only to tell whether the index has changed
// since it was last saved.
std::string Sha1(const std::string& bytes) {
    std::unique_ptr<BaseHash> hash = CreateSha1();
    hash->Update(bytes.data(), bytes.size());
    const ByteVector digest = hash->Final();
    return std::string(digest.begin(), digest.end());
}

std::string ReadMetadata(const std::string& path) {
    int stage = 0, error = 0;
    std::string bytes = ReadRegularFile(path, &stage, &error);
    if (stage == 2)
        LogMessage(kDiskCategory, "MCEvents: Failed to open metadata file for reading. Error %d",
                   error);
    else if (stage == 3)
        LogMessage(kDiskCategory, "MCEvents: Failed to read metadata file. Error %d", error);
    return bytes;
}

class LoadMetadataJob : public BaseEventsDiskJob {
public:
    explicit LoadMetadataJob(std::weak_ptr<MCEventHandler> handler)
        : handler_(std::move(handler)) {}
    bool Run() override {
        bytes_ = ReadMetadata(StoragePath(MCEventHandler::kMetadataFile));
        return true;
    }
    void Finish() override {
        if (std::shared_ptr<MCEventHandler> handler = handler_.lock())
            handler->OnMetadataLoaded(bytes_);
    }

private:
    std::weak_ptr<MCEventHandler> handler_;
    std::string bytes_;
};

// Keeps a metadata file that cannot be read beside its place, so that the
// next save does not replace what it held with an empty index.
class KeepAsideJob : public BaseEventsDiskJob {
public:
    bool Run() override {
        const std::string path = StoragePath(MCEventHandler::kMetadataFile);
        const std::string aside = path + ".bad";
        // rename replaces an earlier .bad file, so just the latest damaged index is kept.
        if (rename(path.c_str(), aside.c_str()) != 0)
            LogMessage(kDiskCategory,
                       "MCEvents: Failed to keep the damaged metadata aside. Error %d", errno);
        return true;
    }
    void Finish() override {}
};

// Carries the digest along with the bytes, so that the handler notes it as saved only once those
// very bytes are in place.
class SaveMetadataJob : public BaseEventsDiskJob {
public:
    SaveMetadataJob(std::weak_ptr<MCEventHandler> handler, std::string bytes, std::string digest)
        : handler_(std::move(handler)), bytes_(std::move(bytes)), digest_(std::move(digest)) {}
    bool Run() override {
        // Written beside and moved into place: a cut-off write never
        // leaves a half index behind.
        const std::string path = StoragePath(MCEventHandler::kMetadataFile);
        const std::string fresh = path + ".new";
        // Clears what a cut-off save left under this name. O_NOFOLLOW would make the open fail on
        // a symbolic link there.
        unlink(fresh.c_str());
        const int fd =
            open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        // The umask may have taken the owner's own bits from the new file.
        if (fd >= 0) fchmod(fd, 0600);
        if (fd < 0) {
            LogMessage(kDiskCategory,
                       "MCEvents: Failed to open metadata file for writing. Error %d", errno);
            return true;
        }
        // fsync comes before the rename, so that after a crash the final name does not point at
        // bytes that never reached the disk.
        const bool written = WriteAllBytes(fd, bytes_) && fsync(fd) == 0;
        close(fd);
        saved_ = written && rename(fresh.c_str(), path.c_str()) == 0;
        if (!saved_) {
            LogMessage(kDiskCategory, "MCEvents: Failed to write metadata file. Error %d", errno);
            unlink(fresh.c_str());
        }
        return true;
    }
    void Finish() override {
        if (std::shared_ptr<MCEventHandler> handler = handler_.lock())
            handler->OnMetadataSaved(saved_ ? digest_ : std::string());
    }

private:
    std::weak_ptr<MCEventHandler> handler_;
    std::string bytes_;
    std::string digest_;
    bool saved_ = false;
};

// Files of the cache folder that no index names: their records expired or
// were lost with an index already.
class DeleteUnnamedJob : public BaseEventsDiskJob {
public:
    explicit DeleteUnnamedJob(std::vector<std::string> named)
        : named_(named.begin(), named.end()) {}
    bool Run() override {
        const std::string folder = StoragePath(EventsCache::kFolder);
        DIR* dir = opendir(folder.c_str());
        if (dir == nullptr) return true;
        // Names are gathered first and unlinked after closedir, since changing a folder while
        // reading it leaves open which entries readdir still returns.
        std::vector<std::string> doomed;
        while (struct dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.rfind("clienthistory", 0) != 0) continue;
            // The index names files with their folder in front, while readdir gives the bare name;
            // without the prefix the named files would be deleted too.
            if (named_.count(std::string(EventsCache::kFolder) + "/" + name) != 0) continue;
            doomed.push_back(name);
        }
        closedir(dir);
        size_t deleted = 0;
        for (const std::string& name : doomed)
            if (unlink((folder + "/" + name).c_str()) == 0) ++deleted;
        if (deleted != 0)
            LogMessage(kDiskCategory, "MCEvents: Deleted %Lu events files that no index names",
                       static_cast<uint64_t>(deleted));
        return true;
    }
    void Finish() override {}

private:
    std::set<std::string> named_;
};

}  // namespace

// Fills what the caller left out, each clock function on its own, so that one can be replaced
// without the others. After this the host, general_settings and the clock can be used without a
// check; settings may still be null, which Setting allows for.
MCEventHandler::MCEventHandler(Services services) : services_(std::move(services)) {
    if (!services_.host) services_.host = std::make_shared<NullMCEventHost>();
    if (!services_.general_settings) services_.general_settings = ProcessGeneralSettings();
    const ManagementClock system = ManagementClock::System();
    if (!services_.clock.steady) services_.clock.steady = system.steady;
    if (!services_.clock.wall) services_.clock.wall = system.wall;
    if (!services_.clock.random) services_.clock.random = system.random;
}

MCEventHandler::~MCEventHandler() {
    if (request_) request_->Close();
}

// Uses weak_from_this, so a shared_ptr must already own the handler: this cannot move into the
// constructor.
void MCEventHandler::Init() {
    std::weak_ptr<EventsCacheOwner> owner = weak_from_this();
    std::weak_ptr<DiskIO> disk = services_.disk_io;
    const std::string storage = services_.storage_path;
    // The submitter holds weak pointers and its own copy of the path, so it can outlive the
    // handler. A job handed in after the handler or the disk pools are gone is destroyed without
    // being run.
    submitter_ = [owner, disk, storage](std::unique_ptr<BaseEventsDiskJob> job) {
        if (owner.expired()) return;
        std::shared_ptr<DiskIO> io = disk.lock();
        if (!io) return;
        job->SetOwner(owner, storage);
        io->QueueDbJob(std::move(job));
    };
    {
        std::lock_guard<std::recursive_mutex> hold(GetMutex());
        lists_.SetSubmitter(submitter_);
    }
    submitter_(std::make_unique<LoadMetadataJob>(weak_from_this()));
}

void MCEventHandler::Submit(std::unique_ptr<BaseEventsDiskJob> job) {
    if (submitter_) submitter_(std::move(job));
}

int32_t MCEventHandler::Setting(uint64_t id, int32_t fallback) const {
    return services_.settings ? services_.settings->Get<int>(id) : fallback;
}

bool MCEventHandler::IsInitialized() const {
    std::lock_guard<std::recursive_mutex> hold(GetMutex());
    return initialized_;
}
int32_t MCEventHandler::GetPriority() const {
    std::lock_guard<std::recursive_mutex> hold(GetMutex());
    return priority_;
}
uint64_t MCEventHandler::GetNextEventId() const {
    std::lock_guard<std::recursive_mutex> hold(GetMutex());
    return next_event_id_;
}
size_t MCEventHandler::GetPendingCount() const {
    std::lock_guard<std::recursive_mutex> hold(GetMutex());
    return pending_.size();
}
uint64_t MCEventHandler::GetDroppedPending() const {
    std::lock_guard<std::recursive_mutex> hold(GetMutex());
    return dropped_pending_;
}
bool MCEventHandler::IsBatchInFlight() const {
    std::lock_guard<std::recursive_mutex> hold(GetMutex());
    return batch_in_flight_;
}

// ---------------------------------------------------------------------------
// Intake

void MCEventHandler::HandleEvent(const std::shared_ptr<const HistoryEvent>& event,
                                 uint64_t transfer_id) {
    if (!event) return;
    std::lock_guard<std::recursive_mutex> hold(GetMutex());
    // The queue is bounded, and the oldest record makes room for the new one. The counter is
    // tested before it is raised, so the log speaks at drop 1, then at 10001, 20001 and so on, not
    // at each loss.
    auto wait = [&] {
        if (pending_.size() >= kMaxPendingEvents) {
            pending_.pop_front();
            if (dropped_pending_++ % 10000 == 0)
                LogMessage(kTrace, "MCEvents: %Lu history records dropped while none is sent",
                           dropped_pending_);
        }
        pending_.push_back(Pending{event, transfer_id});
    };
    if (!initialized_ || transfers_info_pending_ || stopped_) {
        wait();
        return;
    }
    const HistoryEventFilter* filter = GetFilter(transfer_id);
    // No filter yet: the record waits for the next rebuild. In a replay the filters are fresh, so
    // a record whose transfer is still unknown is dropped instead of circling for ever.
    if (filter == nullptr) {
        if (!replaying_) wait();
        return;
    }
    const int32_t level = filter->Check(*event);
    if (level == 0) return;
    File(*event, transfer_id, level);
}

// Looks the transfer up, and on a miss rebuilds the filters and looks once more. If the rebuild
// could only be posted, null makes HandleEvent queue the record. The pointer aims into filters_,
// so it holds only under the mutex and until the next rebuild.
const HistoryEventFilter* MCEventHandler::GetFilter(uint64_t transfer_id) {
    auto found = filters_.find(transfer_id);
    if (found != filters_.end()) return &found->second;
    if (replaying_) return nullptr;
    if (!UpdateTransfersInfo()) return nullptr;
    found = filters_.find(transfer_id);
    return found != filters_.end() ? &found->second : nullptr;
}

// Turns the event into the dictionary that is cached and later copied into a batch. Ids rise by
// one with each record that passed its filter, and the events server's answer is matched by them.
void MCEventHandler::File(const HistoryEvent& event, uint64_t transfer_id, int32_t level) {
    auto record = std::make_shared<BencodedDict>();
    record->InsertCopy("data", event.data);
    record->SetText("e", event.message);
    record->SetInt("eid", event.type);
    record->SetInt64("id", static_cast<int64_t>(next_event_id_++));
    // The event's own meta wins over the transfer's. Id 0 stands for no transfer and gets none.
    if (!event.meta.empty()) {
        record->SetText("meta", event.meta);
    } else if (transfer_id != 0) {
        auto meta = metas_.find(transfer_id);
        if (meta != metas_.end()) record->SetText("meta", meta->second);
    }
    record->SetText("src", event.source);
    record->SetInt("t", level);
    record->SetInt("tick", event.tick);
    record->SetInt64("ts", event.seconds);
    // List 1 holds errors and list 0 the rest: level 2 goes to list 1, level 3 to list 0.
    lists_.AddEvent(level < 3 ? 1 : 0, std::move(record));
}

void MCEventHandler::Start() {
    std::lock_guard<std::recursive_mutex> hold(GetMutex());
    stopped_ = false;
    UpdateTransfersInfo();
}

void MCEventHandler::OnConfigLoaded() {
    std::lock_guard<std::recursive_mutex> hold(GetMutex());
    if (!stopped_) UpdateTransfersInfo();
}

// Raises the flag first, so that records arriving before the new filters wait in pending_. True
// means the rebuild has already run; false means that it was posted to the host, and
// SetTransfersInfo clears the flag when it comes.
bool MCEventHandler::UpdateTransfersInfo() {
    transfers_info_pending_ = true;
    if (services_.host->IsCoreLockHeld()) {
        RebuildTransfersInfo();
        return true;
    }
    std::weak_ptr<MCEventHandler> weak = weak_from_this();
    services_.host->Post([weak] {
        if (std::shared_ptr<MCEventHandler> handler = weak.lock()) handler->RebuildTransfersInfo();
    });
    return false;
}

namespace {

// present is set only when the text parsed and held a list. It keeps an empty list apart from no
// list at all, which the filters are told by a null pointer.
BencodedList ErrorsArray(const std::string& text, bool* present) {
    BencodedList out;
    *present = false;
    if (text.empty()) return out;
    BencJson parsed(text.data(), text.size());
    if (!parsed.Succeeded() || parsed.GetResult().GetCount() == 0) return out;
    if (const BencodedList* list = parsed.GetResult().GetAt(0)->AsList()) {
        out.CopyFrom(*list);
        *present = true;
    }
    return out;
}

}  // namespace

void MCEventHandler::RebuildTransfersInfo() {
    // Level 6 is replaced, not used: globally it becomes 3, and for a transfer below it becomes
    // the global level. With the setting at 6, a transfer at 6 gets 3 and one at 1 keeps 1.
    int32_t level = Setting(TS_events_logging_level, 6);
    if (level == 6) level = 3;
    const std::string filter_text =
        services_.settings ? services_.settings->Get<std::string>(TS_events_logging_filter) : "";
    bool has_errors = false;
    const BencodedList errors = ErrorsArray(
        services_.settings ? services_.settings->Get<std::string>(TS_events_logging_errors_filter)
                           : std::string(),
        &has_errors);
    std::map<uint64_t, HistoryEventFilter> filters;
    std::map<uint64_t, std::string> metas;
    // Key 0 is the filter of records without a transfer. As it is in the map first, the count test
    // below also keeps a transfer with id 0 from replacing it.
    HistoryEventFilter& global = filters[0];
    global.SetLevel(level);
    global.ParseErrors(nullptr, has_errors ? &errors : nullptr);
    global.Parse(std::string(), filter_text);
    for (const MCEventHost::Transfer& transfer : services_.host->ListTransfers()) {
        if (filters.count(transfer.id) != 0) continue;
        HistoryEventFilter filter;
        filter.SetLevel(transfer.level == 6 ? level : transfer.level);
        bool own = false;
        const BencodedList own_errors = ErrorsArray(transfer.errors, &own);
        filter.ParseErrors(has_errors ? &errors : nullptr, own ? &own_errors : nullptr);
        filter.Parse(filter_text, transfer.filter);
        filters.emplace(transfer.id, std::move(filter));
        if (!transfer.meta.empty()) metas.emplace(transfer.id, transfer.meta);
    }
    SetTransfersInfo(std::move(filters), std::move(metas));
}

void MCEventHandler::SetTransfersInfo(std::map<uint64_t, HistoryEventFilter> filters,
                                      std::map<uint64_t, std::string> metas) {
    std::lock_guard<std::recursive_mutex> hold(GetMutex());
    filters_ = std::move(filters);
    metas_ = std::move(metas);
    transfers_info_pending_ = false;
    // Nothing is replayed before the index is loaded; OnMetadataLoaded sees to a rebuild if
    // records are waiting by then. replaying_ keeps a nested call from starting a second replay.
    if (pending_.empty() || !initialized_ || stopped_ || replaying_) return;
    replaying_ = true;
    std::deque<Pending> replay;
    // Swapped out, so HandleEvent does not work on the queue being walked. The mutex is held
    // throughout, so new records get in only after the old ones and ids keep the order of arrival.
    replay.swap(pending_);
    for (const Pending& item : replay) HandleEvent(item.event, item.transfer_id);
    replaying_ = false;
}

// ---------------------------------------------------------------------------
// Metadata

void MCEventHandler::OnMetadataLoaded(const std::string& bytes) {
    bool damaged = false;
    if (!bytes.empty()) {
        BencEntity parsed;
        const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
        const BencodedDict* dict = nullptr;
        if (BencEntity::Parse(begin, &parsed, begin + bytes.size()) != nullptr)
            dict = parsed.AsDict();
        if (dict == nullptr) {
            LogMessage(kDiskCategory, "MCEvents: metadata is corrupted");
            damaged = true;
            Submit(std::make_unique<KeepAsideJob>());
        } else if (dict->GetCount() > 0) {
            // Remembered so that the first Save writes nothing if the index is still the same.
            last_metadata_digest_ = Sha1(bytes);
            next_event_id_ = static_cast<uint64_t>(dict->GetInt64("next_event_id", 0));
            const uint64_t greatest = lists_.ReadIndex(*dict);
            // A new record must not get an id that a cached one already has. With a stored next id
            // of 40 and a greatest cached id of 57 the count goes on at 58; a stored 60 would
            // stand.
            if (lists_.CountEvents(EventsCacheLists::kBoth) > 0 && next_event_id_ < greatest + 1)
                next_event_id_ = greatest + 1;
        }
    }
    last_metadata_save_ = Now();
    initialized_ = true;
    metadata_read_ok_ = !damaged;
    // Files of a damaged index stay: what it named cannot be told.
    if (!damaged) DeleteUnnamedFiles();
    // Filters built before this point could not replay anything, since initialized_ was still
    // false, so another rebuild is asked for. If one is already under way, it does the replay
    // itself.
    if (!pending_.empty() && !stopped_ && !transfers_info_pending_) UpdateTransfersInfo();
}

void MCEventHandler::DeleteUnnamedFiles() {
    Submit(std::make_unique<DeleteUnnamedJob>(lists_.GetFileNames()));
}

void MCEventHandler::Save() {
    std::string bytes;
    {
        std::lock_guard<std::recursive_mutex> hold(GetMutex());
        if (!initialized_) return;
        // One save at a time: any number of calls during it are folded into one more, which
        // OnMetadataSaved starts.
        if (metadata_save_in_flight_) {
            save_wanted_ = true;
            return;
        }
        save_wanted_ = false;
        BencodedDict index;
        index.SetInt64("next_event_id", static_cast<int64_t>(next_event_id_));
        lists_.WriteIndex(&index);
        bytes = index.SerializeToString();
        if (bytes.empty()) {
            LogMessage(kDiskCategory, "MCEvents: Failed to serialize metadata");
            last_metadata_save_ = Now();
            return;
        }
        std::string digest = Sha1(bytes);
        if (digest == last_metadata_digest_) {
            last_metadata_save_ = Now();
            return;
        }
        metadata_save_in_flight_ = true;
        Submit(std::make_unique<SaveMetadataJob>(weak_from_this(), std::move(bytes),
                                                 std::move(digest)));
    }
}

void MCEventHandler::OnMetadataSaved(const std::string& digest) {
    // A failed save (no digest) leaves the index due again at the next
    // interval: the file on disk is still the one before.
    last_metadata_digest_ = digest;
    last_metadata_save_ = Now();
    metadata_save_in_flight_ = false;
    // The in-flight flag is already down here; otherwise Save would just ask for another save and
    // return.
    if (save_wanted_) Save();
}

void MCEventHandler::SaveIfDue() {
    if (metadata_save_in_flight_) return;
    if (Now() - last_metadata_save_ < services_.general_settings->config_save_interval.load())
        return;
    Save();
}

// ---------------------------------------------------------------------------
// Upload

bool MCEventHandler::IsClientConnected() const {
    std::shared_ptr<ManagedClient> client = client_.lock();
    return client && client->GetState() == ManagedClient::kConnected;
}

void MCEventHandler::SetEventsServer(const std::string& url) {
    std::lock_guard<std::recursive_mutex> hold(GetMutex());
    // Server and sender exclude each other: setting one clears the other. The priority was the
    // former server's wish, so it starts again at 0, where both lists are sent.
    events_server_url_ = url;
    sender_ = nullptr;
    priority_ = 0;
}

void MCEventHandler::SetEventsSender(ManagementConfirmedSender sender) {
    std::lock_guard<std::recursive_mutex> hold(GetMutex());
    events_server_url_.clear();
    sender_ = std::move(sender);
}

void MCEventHandler::CancelRequest() {
    std::lock_guard<std::recursive_mutex> hold(GetMutex());
    // Only an HTTP exchange can be cancelled; with none there is nothing to do. Cancelling takes
    // no records out of the cache, so a later send can pick them up again.
    if (!request_) return;
    request_->Close();
    request_.reset();
    request_sent_at_ = 0;
    batch_in_flight_ = false;
}

bool MCEventHandler::HasCachedEvents(bool by_priority) const {
    std::lock_guard<std::recursive_mutex> hold(GetMutex());
    if (!by_priority) return lists_.HasEvents(EventsCacheLists::kBoth);
    // Priority 0 wants both lists and 1 only the errors; with 2 no records are wanted for now.
    // GetCachedEventsCount and GetOldestEventTime keep to the same cases, so a new priority must
    // be added to all three.
    switch (priority_) {
        case 0:
            return lists_.HasEvents(EventsCacheLists::kBoth);
        case 1:
            return lists_.HasEvents(1);
        default:
            SOFT_ASSERT(priority_ == 2);
            return false;
    }
}

uint64_t MCEventHandler::GetCachedEventsCount(bool by_priority) const {
    std::lock_guard<std::recursive_mutex> hold(GetMutex());
    if (!by_priority) return lists_.CountEvents(EventsCacheLists::kBoth);
    switch (priority_) {
        case 0:
            return lists_.CountEvents(EventsCacheLists::kBoth);
        case 1:
            return lists_.CountEvents(1);
        default:
            SOFT_ASSERT(priority_ == 2);
            return 0;
    }
}

int64_t MCEventHandler::GetOldestEventTime(bool by_priority) const {
    std::lock_guard<std::recursive_mutex> hold(GetMutex());
    if (!by_priority) return lists_.GetOldestEventTime(EventsCacheLists::kBoth);
    switch (priority_) {
        case 0:
            return lists_.GetOldestEventTime(EventsCacheLists::kBoth);
        case 1:
            return lists_.GetOldestEventTime(1);
        default:
            SOFT_ASSERT(priority_ == 2);
            return 0;
    }
}

int64_t MCEventHandler::GetSendInterval() const {
    const int64_t send = Setting(TS_mc_events_send_interval, 10);
    // With priority 1 and no error cached, or with 2, a send can only ask the server for a new
    // priority, so the other interval applies: 60 seconds rather than 10 by the defaults.
    if (GetPriority() == 0) return send;
    return HasCachedEvents(true) ? send : Setting(TS_mc_events_request_priority_interval, 60);
}

void MCEventHandler::OnSecondsTick(int64_t) {
    if (!IsInitialized()) return;
    bool due = false;
    {
        std::lock_guard<std::recursive_mutex> hold(GetMutex());
        // Strictly less: after an attempt at 100 with interval 10 the next comes at 111.
        due = last_send_attempt_ + GetSendInterval() < Now();
    }
    if (due && IsClientConnected()) SendEvents();
    std::lock_guard<std::recursive_mutex> hold(GetMutex());
    // The HTTP client ends an exchange only when the server goes quiet: one
    // that trickles its answer would hold the batch for ever.
    const int64_t limit = std::max(1, Setting(TS_net_http_timeout, 120));
    // request_ can outlive its answer, so request_sent_at_ tells whether one is still awaited:
    // OnEventsServerResponse sets it to 0.
    if (request_ && request_sent_at_ != 0 && Now() - request_sent_at_ > limit) {
        LogMessage(kDiskCategory, "MCEvents: the events server did not answer within %d seconds",
                   static_cast<int32_t>(limit));
        request_->Close();
        request_.reset();
        request_sent_at_ = 0;
        batch_in_flight_ = false;
    }
    const int64_t ttl = Setting(TS_mc_events_ttl, 172800);
    if (ttl != 0) {
        const uint64_t expired = lists_.RemoveOlderThan(services_.clock.wall() - ttl);
        if (expired != 0)
            LogMessage(kTrace, "MCEvents: %Lu cached history records expired", expired);
    }
    lists_.ManageMemory();
    SaveIfDue();
}

void MCEventHandler::SendEvents() {
    Batch batch;
    BencodedDict message;
    std::string url;
    ManagementConfirmedSender sender;
    int32_t priority = 2;
    int32_t raw_priority = 2;
    {
        std::lock_guard<std::recursive_mutex> hold(GetMutex());
        // Counted as an attempt even if nothing is sent, so the next try waits its interval.
        last_send_attempt_ = Now();
        if (!initialized_ || (events_server_url_.empty() && !sender_) ||
            Now() < next_send_not_before_ || batch_in_flight_)
            return;
        priority = priority_;
        // Any other number from the server is handled as 2, but raw_priority still hands it to the
        // sender as it came.
        if (priority != 0 && priority != 1) priority = 2;
        // Priority 2 goes on even with an empty cache and sends an empty events list: the answer
        // is how the server can change the priority again.
        if (priority != 2 && !lists_.HasEvents(EventsCacheLists::kBoth)) return;
        const size_t n = static_cast<size_t>(std::max(0, Setting(TS_mc_events_pack_size, 30)));
        if (priority != 2) {
            lists_.GetEvents(1, &batch.errors, n);
            // Errors go first. With a pack size of 30, 30 errors fill the batch alone, but 12
            // errors still let up to 30 normal records join, as n is not reduced by what the
            // errors took.
            if (priority == 0 && (n == 0 || batch.errors.size() < n))
                lists_.GetEvents(0, &batch.normal, n);
            if (priority == 0 && batch.errors.empty() && batch.normal.empty()) return;
        }
        BencodedList* events = message.AddList("events")->AsList();
        // Normal records go before errors, so the message ends with the last error if there is
        // one. OnEventsServerResponse expects that record's id back, so the two must change
        // together.
        for (const CachedEvent& event : batch.normal) events->AppendDict()->CopyFrom(*event);
        for (const CachedEvent& event : batch.errors) events->AppendDict()->CopyFrom(*event);
        url = events_server_url_;
        sender = sender_;
        raw_priority = priority_;
        // Set under the mutex before anything is sent, so a second caller turns back above. Each
        // way out from here must see it cleared again, or nothing more is sent.
        batch_in_flight_ = true;
    }
    std::weak_ptr<MCEventHandler> weak = weak_from_this();
    if (sender) {
        message.SetText("m", "events");
        message.SetInt("priority", raw_priority);
        auto shared_batch = std::make_shared<Batch>(std::move(batch));
        sender(
            message,
            [weak, shared_batch](const BencodedDict* data) {
                std::shared_ptr<MCEventHandler> handler = weak.lock();
                if (!handler) return;
                if (data == nullptr) {
                    handler->OnBatchAccepted(*shared_batch, 0, 0);
                    return;
                }
                const int32_t priority = static_cast<int32_t>(data->GetInt64("priority", 0));
                const int64_t delay = data->GetInt64("delay", 0);
                const BencEntity* rejected = data->Find("rejected");
                // The empty batch leaves the records in the cache, while the priority and delay
                // are still obeyed.
                if (rejected != nullptr && rejected->GetBool(false))
                    handler->OnBatchAccepted(Batch(), priority, delay);
                else
                    handler->OnBatchAccepted(*shared_batch, priority, delay);
            },
            [weak] {
                std::shared_ptr<MCEventHandler> handler = weak.lock();
                if (!handler) return;
                std::lock_guard<std::recursive_mutex> hold(handler->GetMutex());
                // No confirmation came: the records stay cached and may go out again. If the
                // client has lost its connection, the attempt time is reset, so that a send need
                // not wait out the interval once it is back.
                handler->batch_in_flight_ = false;
                std::shared_ptr<ManagedClient> client = handler->client_.lock();
                if (client && client->GetState() != ManagedClient::kConnected)
                    handler->last_send_attempt_ = 0;
            });
        return;
    }
    std::shared_ptr<PooledHttpConnection> connection = services_.host->MakeHttpConnection();
    if (!connection) {
        std::lock_guard<std::recursive_mutex> hold(GetMutex());
        batch_in_flight_ = false;
        return;
    }
    BencodedDict body;
    body.SetText("agent_name", services_.host->DeviceName());
    body.InsertCopy("events", *message.Find("events"));
    body.SetText("peer", services_.host->PeerIdBase32());
    HttpRequest request(HTTP_POST, url);
    request.SetJsonBody(BencEntity::ToJsonString(body));
    {
        std::lock_guard<std::recursive_mutex> hold(GetMutex());
        if (request_) request_->Close();
        request_ = connection;
        request_sent_at_ = Now();
    }
    auto shared_batch = std::make_shared<Batch>(std::move(batch));
    // Weak: the request is the handler's, which closes it as it goes.
    const bool sent =
        connection->Send(std::move(request), [weak, shared_batch](PooledHttpConnection* done) {
            std::shared_ptr<MCEventHandler> handler = weak.lock();
            if (!handler) return;
            handler->OnEventsServerResponse(done->GetStatus(), done->GetResponse().GetBody(),
                                            *shared_batch);
        });
    if (!sent) {
        std::lock_guard<std::recursive_mutex> hold(GetMutex());
        batch_in_flight_ = false;
        request_.reset();
        request_sent_at_ = 0;
    }
}

void MCEventHandler::OnEventsServerResponse(int32_t status, const std::string& body,
                                            const Batch& batch) {
    {
        std::lock_guard<std::recursive_mutex> hold(GetMutex());
        request_sent_at_ = 0;
    }
    // Lets the next send through but removes nothing, so the same records can be tried again.
    auto failed = [this] {
        std::lock_guard<std::recursive_mutex> hold(GetMutex());
        batch_in_flight_ = false;
    };
    if (status != 200) {
        LogMessage(kDiskCategory,
                   "MCEvents: received invalid response from events server - code: %d", status);
        failed();
        return;
    }
    BencJson parsed(body.data(), body.size());
    const BencodedDict* reply = parsed.Succeeded() ? parsed.GetResultDict() : nullptr;
    if (reply == nullptr || reply->Find("id") == nullptr) {
        // The body is the server's: only its start, and never unchecked.
        std::string shown = body.substr(0, 256);
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        LogMessage(kDiskCategory,
                   "MCEvents: received invalid response from the events server: \"%S\"",
                   shown.c_str());
        failed();
        return;
    }
    // The id of the last record in the message, not the greatest one: normal records 5 and 9 with
    // error 7 expect 7. An empty batch expects 0.
    uint64_t expected = 0;
    if (!batch.errors.empty())
        expected = static_cast<uint64_t>(batch.errors.back()->GetInt64("id", 0));
    else if (!batch.normal.empty())
        expected = static_cast<uint64_t>(batch.normal.back()->GetInt64("id", 0));
    const uint64_t got = static_cast<uint64_t>(reply->GetInt64("id", 0));
    if (got != expected) {
        LogMessage(kDiskCategory,
                   "MCEvents: Got unexpected server response. Expected id is %Lu, but got %Lu",
                   expected, got);
        failed();
        return;
    }
    OnBatchAccepted(batch, static_cast<int32_t>(reply->GetInt64("priority", 0)),
                    reply->GetInt64("delay", 0));
}

void MCEventHandler::OnBatchAccepted(const Batch& batch, int32_t priority, int64_t delay) {
    bool send_now = false;
    {
        std::lock_guard<std::recursive_mutex> hold(GetMutex());
        if (!batch.normal.empty()) lists_.RemoveEvents(0, batch.normal.size());
        if (!batch.errors.empty()) lists_.RemoveEvents(1, batch.errors.size());
        // What the server confirmed must not come back after a crash: the
        // index goes to disk now (saves under way coalesce into one more).
        if (!batch.normal.empty() || !batch.errors.empty()) Save();
        batch_in_flight_ = false;
        priority_ = priority;
        // With Now() at 1000 a delay of 60 makes SendEvents turn back until 1060. The immediate
        // send at the end is skipped as well.
        if (delay != 0) {
            // The server's number: a pause past the clock's end lasts, one
            // before its start is none.
            if (__builtin_add_overflow(Now(), delay, &next_send_not_before_))
                next_send_not_before_ = delay > 0 ? INT64_MAX : INT64_MIN;
        } else {
            // If more records of the wanted priority are waiting, the next batch follows at once,
            // so a backlog drains without the interval between batches.
            send_now = HasCachedEvents(true);
        }
    }
    if (send_now && IsClientConnected()) SendEvents();
}
