/*
 * Meters each socket's bytes per direction and shares the rate limits among the registered
 * sockets. A socket's thread adds moved bytes to pending and asks for its allowance without a
 * lock. The statistics thread, or a caller of RunPass, folds pending into total, speed and ceiling
 * and then refills the quotas of limited directions. After that, at most once a second, it passes
 * the growth of total on to the process-wide counts. The speed update must come before the refill
 * and the global pass, since both work from what it has folded in.
 */
#include "sync/net/socket_rate.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "sync/logging/pnlog.h"
#include "sync/util/posix/thread_signal_stack.h"

NetStats& GetCountedNetStats() {
    // Never destroyed: sockets may still report while the process ends.
    static NetStats* counted = new NetStats;
    return *counted;
}

namespace {

uint64_t SteadyNanoseconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

std::optional<uint64_t> SocketRate::Available() const {
    // With a quota of 512 and 200 bytes pending the answer is 312; with 600 pending the difference
    // is -88 and the answer 0.
    uint64_t limit = quota.load();
    if (limit == kUnlimited) return std::nullopt;
    // Wrapping subtraction read as signed: an overdrawn or negative quota
    // answers 0.
    auto available = static_cast<int64_t>(limit - pending.load());
    return available < 0 ? 0 : static_cast<uint64_t>(available);
}

// Retries by compare-and-swap because other threads may move the quota meanwhile. A failed
// exchange reloads old, so a switch to unlimited during the loop is noticed and left alone. A
// negative delta works through unsigned wraparound: 0 plus -1 would be the unlimited value, so -2
// is stored.
void SocketRate::AddToQuota(int64_t delta) {
    uint64_t old = quota.load();
    for (;;) {
        if (old == kUnlimited) return;
        uint64_t next = old + static_cast<uint64_t>(delta);
        // Landing on the unlimited value would lift the limit; one byte more
        // of debt keeps it.
        if (next == kUnlimited) --next;
        if (quota.compare_exchange_weak(old, next)) return;
    }
}

// Needs elapsed_ms of at least 1, which UpdateSpeeds ensures; it is the divisor of the rate.
void SocketRate::UpdateSpeed(uint64_t elapsed_ms) {
    uint64_t moved = pending.exchange(0);
    total.fetch_add(moved);
    auto rate =
        static_cast<uint64_t>(static_cast<float>(moved) * 1000.0f / static_cast<float>(elapsed_ms));
    // The weights 205 and 51 add up to 256, so about a fifth of the new rate enters the average.
    // From speed 0, a rate of 1000 gives 51000 >> 8 = 199.
    speed = (speed * 205 + rate * 51) >> 8;
    // The ceiling jumps up with a burst but falls by at most a tenth per update. A rate of 1000 on
    // a fresh record gives max(1200, 460) = 1200, and an idle socket sinks to 500 * 1.2 = 600.
    uint64_t peak = std::max<uint64_t>(std::max(speed, rate), 500);
    ceiling = static_cast<uint64_t>(
        std::max(static_cast<float>(peak) * 1.2f, static_cast<float>(ceiling) * 0.9f));
    // The bytes leave pending and are charged to the quota, so what the
    // socket may still move is unchanged by the update.
    AddToQuota(-static_cast<int64_t>(moved));
}

// A quota below zero reads as a huge number and so is not hungry; Refill lifts it by its clip
// instead of by a share.
bool SocketRate::IsHungry() const {
    uint64_t limit = quota.load();
    return limit != kUnlimited && limit < ceiling;
}

// With ceiling 1000, minimum burst 1500 and quota 900, a share of 300 would reach 1200. That is
// over the ceiling, so the refill becomes 600 and the quota 1500.
void SocketRate::Refill(bool hungry, float ratio, double seconds, uint64_t minimum_burst) {
    uint64_t current = quota.load();
    if (current == kUnlimited) return;
    int64_t refill = 0;
    if (hungry) {
        refill = static_cast<int64_t>(static_cast<float>(weight) *
                                      (static_cast<float>(ceiling) * ratio) *
                                      static_cast<float>(seconds));
    }
    // Never more than about a second of the socket's own speed (or one
    // burst): a quota above that, or below zero, is set to it.
    if (current + static_cast<uint64_t>(refill) > ceiling)
        refill = static_cast<int64_t>(std::max(ceiling, minimum_burst) - current);
    if (refill != 0) AddToQuota(refill);
}

std::optional<uint64_t> SocketStats::GetUploadAvailable(uint64_t wanted) const {
    std::optional<uint64_t> available = upload.Available();
    if (available && *available > wanted) return wanted;
    return available;
}

void SocketStats::SetUploadLimited(bool limited) {
    if (!exempt) upload.SetLimited(limited);
}

void SocketStats::SetDownloadLimited(bool limited) {
    if (!exempt) download.SetLimited(limited);
}

// Reads total only, so bytes still in pending wait for the next speed update. The two
// last_global_total marks keep a byte from being reported twice.
void SocketStats::UpdateGlobalStats() {
    uint64_t up = upload.total.load();
    uint64_t down = download.total.load();
    uint64_t up_delta = up - upload.last_global_total;
    uint64_t down_delta = down - download.last_global_total;
    upload.last_global_total = up;
    download.last_global_total = down;
    if (!counted || registry == nullptr) return;
    registry->Counted().AddUploaded(up_delta);
    registry->Counted().AddDownloaded(down_delta);
}

void SocketStats::Unregister() {
    if (registry != nullptr) registry->Unregister(this);
}

SocketRateHandle::SocketRateHandle(SocketRateHandle&& other) noexcept : stats_(other.stats_) {
    other.stats_ = nullptr;
}

SocketRateHandle& SocketRateHandle::operator=(SocketRateHandle&& other) noexcept {
    if (this != &other) {
        Reset();
        stats_ = other.stats_;
        other.stats_ = nullptr;
    }
    return *this;
}

// Empties the handle before unregistering, so a second Reset does nothing.
void SocketRateHandle::Reset() {
    SocketStats* stats = stats_;
    stats_ = nullptr;
    if (stats != nullptr) stats->Unregister();
}

// Registers the new record while the old one still exists; the old one goes when the result is
// move-assigned over its handle.
SocketRateHandle SocketRateHandle::MakeExempt() const {
    if (stats_ == nullptr || stats_->registry == nullptr) return SocketRateHandle();
    return stats_->registry->Register(true, stats_->counted);
}

BandwidthChannel::BandwidthChannel(NetStats* counted, Clock clock)
    : counted_(counted != nullptr ? counted : &GetCountedNetStats()),
      clock_(clock ? std::move(clock) : Clock(SteadyNanoseconds)) {}

BandwidthChannel::~BandwidthChannel() {
    Stop();
    // A record still held here would leave its handle dangling.
    SOFT_ASSERT(records_.empty());
}

// The handle keeps the record's address, which stays valid because a std::list does not move its
// elements as others come and go.
SocketRateHandle BandwidthChannel::Register(bool exempt, bool counted) {
    std::lock_guard<std::mutex> hold(mutex_);
    SocketStats& record = records_.emplace_back();
    record.exempt = exempt;
    record.counted = counted;
    record.registry = this;
    if (!exempt) {
        record.upload.SetLimited(upload_limit_ != 0);
        record.download.SetLimited(download_limit_ != 0);
    }
    return SocketRateHandle(&record);
}

// Takes the channel's mutex, which is not recursive, so a handle must not be reset by a thread
// that already holds it.
void BandwidthChannel::Unregister(SocketStats* record) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = std::find_if(records_.begin(), records_.end(),
                           [record](const SocketStats& held) { return &held == record; });
    HARD_ASSERT(it != records_.end());
    UpdateSpeeds();
    CollectGlobalStats(0);
    // Both passes skip a call within a millisecond of the last one; the
    // record's last bytes still reach the totals before it goes.
    for (SocketRate* rate : {&record->upload, &record->download})
        rate->total.fetch_add(rate->pending.exchange(0));
    record->UpdateGlobalStats();
    records_.erase(it);
}

void BandwidthChannel::SetRateLimits(uint64_t upload, uint64_t download) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (upload != upload_limit_) {
        for (SocketStats& record : records_) record.SetUploadLimited(upload != 0);
        upload_limit_ = upload;
    }
    if (download != download_limit_) {
        for (SocketStats& record : records_) record.SetDownloadLimited(download != 0);
        download_limit_ = download;
    }
}

bool BandwidthChannel::IsLimited() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return upload_limit_ != 0 || download_limit_ != 0;
}

uint64_t BandwidthChannel::UploadLimit() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return upload_limit_;
}

uint64_t BandwidthChannel::DownloadLimit() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return download_limit_;
}

size_t BandwidthChannel::Count() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return records_.size();
}

// The first call only sets the starting time. Calls less than a millisecond apart leave that time
// alone, so short gaps add up until one whole millisecond has passed.
void BandwidthChannel::UpdateSpeeds() {
    uint64_t now = clock_();
    if (!speeds_updated_) {
        speeds_updated_ = true;
        last_speed_update_ = now;
        return;
    }
    if (now < last_speed_update_ + 1000000) return;
    uint64_t elapsed_ms = (now - last_speed_update_) / 1000000;
    last_speed_update_ = now;
    for (SocketStats& record : records_) {
        record.upload.UpdateSpeed(elapsed_ms);
        record.download.UpdateSpeed(elapsed_ms);
    }
}

// The first pass has no elapsed time and hands out no share, though Refill may still clip a quota.
// Speeds are updated first so that quotas are already charged and ceilings current.
void BandwidthChannel::DistributeQuota() {
    uint64_t now = clock_();
    double seconds = distributed_ ? static_cast<double>(now - last_distribution_) / 1e9 : 0.0;
    distributed_ = true;
    last_distribution_ = now;
    UpdateSpeeds();

    struct Direction {
        SocketRate SocketStats::*rate;
        uint64_t limit;
    };
    const Direction directions[] = {{&SocketStats::upload, upload_limit_},
                                    {&SocketStats::download, download_limit_}};
    // The limit's worth of bytes for the elapsed time goes to the hungry
    // records of a direction in proportion to their ceilings.
    for (const Direction& direction : directions) {
        uint64_t demand = 0;
        for (SocketStats& record : records_) {
            SocketRate& rate = record.*direction.rate;
            if (rate.IsHungry()) demand += rate.ceiling * rate.weight;
        }
        // For a limit of 100000 and hungry ceilings of 600 and 1400 the ratio is 50. Over 0.05 s
        // the shares are 1500 and 3500, together the 5000 bytes the limit allows, before Refill
        // clips them.
        float ratio =
            demand == 0 ? 1.0f : static_cast<float>(direction.limit) / static_cast<float>(demand);
        for (SocketStats& record : records_) {
            SocketRate& rate = record.*direction.rate;
            rate.Refill(rate.IsHungry(), ratio, seconds, record.minimum_burst);
        }
    }
}

// An interval of 0, as Unregister passes, asks for a pass now, yet one within a millisecond of the
// last is still skipped.
void BandwidthChannel::CollectGlobalStats(uint64_t interval_ms) {
    uint64_t now = clock_();
    if (!global_passed_) {
        global_passed_ = true;
        last_global_pass_ = now;
        return;
    }
    if (now < last_global_pass_ + interval_ms * 1000000) return;
    uint64_t since = now - last_global_pass_;
    last_global_pass_ = now;
    if (since < 1000000) return;
    for (SocketStats& record : records_) record.UpdateGlobalStats();
}

void BandwidthChannel::RunPass(bool limited) {
    std::lock_guard<std::mutex> hold(mutex_);
    PassLocked(limited);
}

// Split from RunPass because the statistics thread already holds the mutex when it gets here.
void BandwidthChannel::PassLocked(bool limited) {
    if (limited) {
        DistributeQuota();
    } else {
        UpdateSpeeds();
    }
    CollectGlobalStats(kGlobalIntervalMs);
}

// Does nothing while a thread exists. The new thread first waits for the mutex held here, so it
// sees running_ set.
void BandwidthChannel::Start() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (thread_.joinable()) return;
    running_ = true;
    try {
        thread_ = StartThreadWithSignalStack([this] { StatsThreadMain(); });
    } catch (const std::system_error&) {
        // The limits and the lifetime totals cannot work without it.
        LogHardAssertFailed(__FILE__, __LINE__);
    }
}

// Clears running_ under the mutex so the sleeping thread cannot miss the wake. The join happens
// after the mutex is released, because the thread needs it to leave its wait.
void BandwidthChannel::Stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        running_ = false;
        thread.swap(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) thread.join();
}

void BandwidthChannel::StatsThreadMain() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_) {
        // The mode is chosen before the sleep: a limit set during a long
        // sleep takes effect after it.
        bool limited = upload_limit_ != 0 || download_limit_ != 0;
        auto period = std::chrono::milliseconds(limited ? kLimitedPeriodMs : kUnlimitedPeriodMs);
        // Stop wakes the sleep early so shutdown does not wait a second.
        if (wake_.wait_for(lock, period, [this] { return !running_; })) break;
        PassLocked(limited);
    }
}
