/*
 * Implements the common behaviour of a connection's stacked layers: linking, state changes,
 * timers, shutdown and queries about the whole stack. A state only moves forward, from INITIAL
 * through OPEN and FAILED to CLOSED. SetState and DataPipeOnState stop at a layer that is already
 * that far, while Adopt records the error and state for both. Queries walk down from the asking
 * layer and cache the layer that answered, so DetachLower has to clear those caches before the
 * detached layers are deleted. The thread configuration built at the end gives layers access to
 * the message thread without keeping it alive.
 */
#include "sync/net/data_pipe.h"

#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "sync/core/core_message_thread.h"
#include "sync/logging/pnlog.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/settings/sync_error.h"
#include "sync/util/thread_timer.h"
#include "sync/util/type_name.h"

const char* TransportName(TRANSPORT transport) {
    switch (transport) {
        case TRANSPORT_RELAY:
            return "RELAY";
        case TRANSPORT_TCP:
            return "TCP";
        case TRANSPORT_UTP:
            return "uTP";
        case TRANSPORT_UTP2:
            return "uTP2";
        case TRANSPORT_UTP3:
            return "uTP3";
        case TRANSPORT_INPROC:
            return "INPROC";
        case TRANSPORT_UNKNOWN:
            break;
    }
    return "UNKNOWN";
}

TRANSPORT TransportFromName(const std::string& name) {
    // Relies on the enumerators running without gaps from TRANSPORT_RELAY up to TRANSPORT_UNKNOWN,
    // which ends the loop. "uTP2", for instance, matches at value 3. A new transport needs a value
    // below TRANSPORT_UNKNOWN and a case in TransportName, or its name is not found here.
    for (int32_t value = TRANSPORT_RELAY; value < TRANSPORT_UNKNOWN; ++value) {
        auto transport = static_cast<TRANSPORT>(value);
        if (name == TransportName(transport)) return transport;
    }
    return TRANSPORT_UNKNOWN;
}

DataPipeError::DataPipeError(int32_t error_code, std::string error_source,
                             std::string error_message)
    : code(error_code), source(std::move(error_source)), message(std::move(error_message)) {
    if (message.empty()) message = SyncErrorToText(static_cast<SYNC_ERROR>(code));
}

std::string DataPipeError::ToString() const {
    return SyncErrorToName(static_cast<SYNC_ERROR>(code)) + " " + source + " error: " + message;
}

bool IsUnspecifiedAddress(const SockAddr& address) {
    static const uint8_t kZero[16] = {};
    // Both parts must be zero: an all-zero address with port 80 counts as specified, and
    // SetEndpoints would keep it.
    return address.port == 0 && std::memcmp(address.address, kZero, sizeof kZero) == 0;
}

// ---------------------------------------------------------------------------
// DataPipeInfo

DataPipeInfo::Outgoing DataPipeInfo::direction() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return direction_;
}

void DataPipeInfo::set_direction(Outgoing direction) {
    std::lock_guard<std::mutex> lock(mutex_);
    direction_ = direction;
}

const char* DataPipeInfo::encryption_name() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return encryption_name_;
}

// Only the pointer is stored, so the text must outlive this object and any reader of
// encryption_name(), as a string literal does.
void DataPipeInfo::set_encryption_name(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    encryption_name_ = name;
}

uint32_t DataPipeInfo::up_speed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return up_speed_;
}

uint32_t DataPipeInfo::down_speed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return down_speed_;
}

uint64_t DataPipeInfo::send_buffer_size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return send_buffer_size_;
}

// The three values change together under one lock, but each getter locks separately, so two getter
// calls in a row may return values from different updates.
void DataPipeInfo::SetStats(uint32_t up, uint32_t down, uint64_t send_buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    up_speed_ = up;
    down_speed_ = down;
    send_buffer_size_ = send_buffer;
}

void DataPipeInfo::SetEndpoints(const SockAddr& local, const SockAddr& remote) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first specified address wins, separately for each side. A call that knows just the
    // remote address leaves the local one open for a later call.
    if (!IsUnspecifiedAddress(local) && IsUnspecifiedAddress(local_)) local_ = local;
    if (!IsUnspecifiedAddress(remote) && IsUnspecifiedAddress(remote_)) remote_ = remote;
}

SockAddr DataPipeInfo::local_address() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return local_;
}

SockAddr DataPipeInfo::remote_address() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return remote_;
}

TRANSPORT DataPipeInfo::transport() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transport_;
}

void DataPipeInfo::set_transport(TRANSPORT transport) {
    std::lock_guard<std::mutex> lock(mutex_);
    transport_ = transport;
}

// ---------------------------------------------------------------------------
// Timers

void DataPipeTimer::Fire() {
    // The pointer is null once the layer has dropped the timer or been destroyed, and firing then
    // does nothing.
    if (pipe != nullptr) pipe->OnTimeout();
}

DataPipeMsgThreadTimer::DataPipeMsgThreadTimer(std::shared_ptr<DataPipeThreadConfig> config)
    : config_(std::move(config)) {}

DataPipeMsgThreadTimer::~DataPipeMsgThreadTimer() = default;

void DataPipeMsgThreadTimer::SetInterval(uint64_t interval_us) {
    if (interval_us == 0) {
        timer_.reset();
        return;
    }
    // An existing timer just gets the new delay, so it is added to the thread's list once. After
    // an interval of 0 the next call builds and adds a new one.
    if (timer_) {
        timer_->SetDelay(interval_us);
        return;
    }
    timer_ = std::make_shared<ThreadTimer>([this] { Fire(); }, interval_us, 0);
    if (config_ && config_->AddTimer) config_->AddTimer(timer_);
}

// ---------------------------------------------------------------------------
// DataPipe::Stack

void DataPipe::Stack::Await() {
    Stack* self = this;
    // Overwrites the last entry, so the calling step must still be last: Await comes before any
    // Push, and the list must not be empty. If step A calls Await and then pushes B and C, the
    // order is C, B, then A's replacement, which merely removes itself. The replacement keeps a
    // raw pointer, so the Stack must stay at the same address.
    steps.back() = [self] { self->Done(); };
    progress = true;
}

// ---------------------------------------------------------------------------
// DataPipe

DataPipe::DataPipe(std::shared_ptr<DataPipeThreadConfig> config) : config_(std::move(config)) {}

DataPipe::DataPipe(const SockAddr& remote, TRANSPORT transport, bool accepted) {
    info_.set_transport(transport);
    info_.SetEndpoints(SockAddr(), remote);
    info_.set_direction(accepted ? DataPipeInfo::INCOMING : DataPipeInfo::OUTGOING);
}

DataPipe::DataPipe(DataPipe* other)
    : error_(other->error_), timer_(other->timer_), config_(other->config_) {
    info_.set_transport(other->info_.transport());
    if (timer_) timer_->pipe = this;
    other->state_.store(CLOSED, std::memory_order_release);
}

DataPipe::DataPipe(DataPipe* other, const SockAddr& remote, TRANSPORT transport, bool accepted)
    : DataPipe(remote, transport, accepted) {
    // Assigned in the body because a delegating constructor cannot initialize members itself.
    config_ = std::move(other->config_);
    other->state_.store(CLOSED, std::memory_order_release);
}

DataPipe::~DataPipe() {
    if (timer_) timer_->pipe = nullptr;
}

std::string DataPipe::TypeName() const {
    // typeid on the dereferenced object yields the most derived class, except during construction
    // or destruction, when it yields the class whose constructor or destructor is running.
    return ReadableTypeName(typeid(*this));
}

void DataPipe::Adopt(State state, const DataPipeError& error) {
    // The error first: whoever sees the new state sees its error.
    error_.AdoptFrom(error);
    state_.store(state, std::memory_order_release);
    // Covers CLOSED as well as FAILED. The back pointer is cleared before the reference is
    // dropped, so a timer still held elsewhere can no longer reach this layer.
    if (state >= FAILED && timer_) {
        timer_->pipe = nullptr;
        timer_.reset();
    }
}

bool DataPipe::CheckStoppable() {
    if (state() >= FAILED || upper() != nullptr) return true;
    DebugLog(kPipeLogCategory, "%S[%p]: stopped while %s without an upper layer",
             TypeName().c_str(), static_cast<void*>(this), state() == OPEN ? "open" : "initial");
    SOFT_ASSERT(state() >= FAILED || upper() != nullptr);
    // Starts at this layer and closes the ones below first, so they already pass this check when
    // StopStackWorkers reaches them.
    SetState(this, CLOSED, DataPipeError(SE_SHUTTING_DOWN));
    return false;
}

void DataPipe::StopStackWorkers(CleanupList& cleanups, Stack& stack) {
    CheckStoppable();
    if (DataPipe* below = lower()) below->StopStackWorkers(cleanups, stack);
}

void DataPipe::Close() {
    // Unlinking first means the lower layer cannot report back here while it closes. With A over B
    // over C, A detaches B, B detaches, closes and deletes C, then B becomes CLOSED and A deletes
    // it.
    if (DataPipe* below = DetachLower()) {
        below->Close();
        delete below;
    }
    // A layer that had FAILED loses its error code and message here, while one already CLOSED
    // keeps them.
    if (state() != CLOSED) Adopt(CLOSED, DataPipeError());
    upper_.store(nullptr, std::memory_order_release);
}

void DataPipe::SetState(DataPipe* /*caller*/, State state, const DataPipeError& error) {
    // Equal states stop here too, so a repeated change neither replaces the first error nor
    // travels further down.
    if (this->state() >= state) return;
    if (DataPipe* below = lower()) below->SetState(this, state, error);
    Adopt(state, error);
}

void DataPipe::DataPipeOnData(DataPipe* /*source*/, ArenaSpan /*span*/) {}

void DataPipe::DataPipeOnState(DataPipe* /*source*/, State state, const DataPipeError& error) {
    if (this->state() >= state) return;
    Adopt(state, error);
    // Passes on this layer's own error_, which has the adopted code and message but keeps this
    // layer's source.
    if (DataPipe* above = upper()) above->DataPipeOnState(this, state, error_);
}

void DataPipe::RaiseError(const DataPipeError& error) {
    DebugLog(kPipeLogCategory, "%S[%p]: raised error %s", TypeName().c_str(),
             static_cast<void*>(this), error.ToString().c_str());
    if (state() < FAILED) {
        Adopt(FAILED, error);
        if (DataPipe* above = upper()) above->DataPipeOnState(this, FAILED, error_);
    }
    // Runs even if this layer had already failed. The link is read after the report upward, so a
    // layer detached during that report is not touched.
    if (DataPipe* below = lower()) below->SetState(this, FAILED, error);
}

void DataPipe::OnTimeout() {
    // A layer that installs a timer handles it.
    HARD_ASSERT(false);
}

void DataPipe::ConnectionIdle() {
    if (DataPipe* below = lower()) below->ConnectionIdle();
}

void DataPipe::SetOpt(int32_t option, int64_t value) {
    if (DataPipe* below = lower()) below->SetOpt(option, value);
}

bool DataPipe::Write(DataPipe* /*source*/, ArenaSpan& /*span*/) {
    // The span is left untouched, so the caller still holds all of its data.
    return false;
}

void DataPipe::SetLower(DataPipe* below) {
    lower_.store(below, std::memory_order_release);
    // Passing null clears just this side of the link. A previous lower layer is neither unlinked
    // nor deleted here; DetachLower clears both sides.
    if (below == nullptr) return;
    below->upper_.store(this, std::memory_order_release);
    // The two layers settle on the more advanced state. A lower layer that is OPEN lifts an
    // INITIAL one above it, and a FAILED upper layer pushes its failure down to an OPEN one.
    if (below->state() > state()) {
        Adopt(below->state(), below->error());
        if (DataPipe* above = upper()) above->DataPipeOnState(this, state(), error_);
    }
    if (state() > below->state()) below->SetState(this, state(), error_);
}

DataPipe* DataPipe::DetachLower() {
    // The exchange hands the pointer to one caller, who then owns the detached layer and has to
    // delete it or link it again.
    DataPipe* below = lower_.exchange(nullptr, std::memory_order_acq_rel);
    if (below != nullptr) below->upper_.store(nullptr, std::memory_order_release);
    ClearCachesUpward();
    return below;
}

void DataPipe::ClearCachesUpward() {
    // Caches point at the layer itself or at layers below it, so those from here up may refer to
    // the detached part. The detached layers' own caches stay valid.
    for (DataPipe* layer = this; layer != nullptr; layer = layer->upper()) {
        for (auto& cache : layer->caches_) cache.store(nullptr, std::memory_order_release);
    }
}

DataPipe* DataPipe::FindLayer(Cache cache, const std::function<bool(const DataPipeInfo&)>& known) {
    if (DataPipe* cached = caches_[cache].load(std::memory_order_acquire)) return cached;
    DataPipe* last = this;
    for (DataPipe* layer = this; layer != nullptr; layer = layer->lower()) {
        last = layer;
        if (known(layer->info_)) {
            caches_[cache].store(layer, std::memory_order_release);
            return layer;
        }
    }
    // Not cached, since a layer may learn the answer later. The caller then reads the unset value
    // from the last layer, such as kUnsetSpeed for a speed or null for the encryption name.
    return last;
}

SockAddr DataPipe::GetDstAddr() {
    DataPipe* layer = FindLayer(kAddress, [](const DataPipeInfo& info) {
        return !IsUnspecifiedAddress(info.remote_address());
    });
    return layer->info_.remote_address();
}

SockAddr DataPipe::GetLocalAddr() {
    DataPipe* layer = FindLayer(kAddress, [](const DataPipeInfo& info) {
        return !IsUnspecifiedAddress(info.local_address());
    });
    return layer->info_.local_address();
}

bool DataPipe::IsOutgoing() {
    DataPipe* layer = FindLayer(kDirection, [](const DataPipeInfo& info) {
        return info.direction() != DataPipeInfo::NOT_KNOWN;
    });
    // A stack in which no layer knows its direction counts as outgoing.
    return layer->info_.direction() != DataPipeInfo::INCOMING;
}

uint64_t DataPipe::GetSendBufSize() {
    DataPipe* layer = FindLayer(kSendBuffer, [](const DataPipeInfo& info) {
        return info.send_buffer_size() != DataPipeInfo::kUnsetSize;
    });
    return layer->info_.send_buffer_size();
}

uint32_t DataPipe::GetUpSpeed() {
    DataPipe* layer = FindLayer(kSpeed, [](const DataPipeInfo& info) {
        return info.up_speed() != DataPipeInfo::kUnsetSpeed;
    });
    return layer->info_.up_speed();
}

uint32_t DataPipe::GetDownSpeed() {
    DataPipe* layer = FindLayer(kSpeed, [](const DataPipeInfo& info) {
        return info.down_speed() != DataPipeInfo::kUnsetSpeed;
    });
    return layer->info_.down_speed();
}

const char* DataPipe::GetEncryptionProtocolStr() {
    DataPipe* layer = FindLayer(
        kEncryption, [](const DataPipeInfo& info) { return info.encryption_name() != nullptr; });
    return layer->info_.encryption_name();
}

TRANSPORT DataPipe::GetTransport() {
    DataPipe* layer = FindLayer(
        kTransport, [](const DataPipeInfo& info) { return info.transport() != TRANSPORT_UNKNOWN; });
    return layer->info_.transport();
}

void DataPipe::SetTimer(std::shared_ptr<DataPipeTimer> timer) {
    // The old timer is released before the new one is bound, so setting the same timer again still
    // leaves it pointing here.
    if (timer_) timer_->pipe = nullptr;
    timer_ = std::move(timer);
    if (timer_) timer_->pipe = this;
}

void DataPipe::SetTimeout(uint32_t seconds) {
    // Widened to 64 bits before multiplying: 4295 seconds is 4,295,000,000 microseconds, more than
    // 32 bits can hold. Without a timer, as after a failure, the call does nothing.
    if (timer_) timer_->SetInterval(uint64_t{seconds} * 1000000);
}

void DataPipe::FireTimer() {
    if (timer_) timer_->Fire();
}

// ---------------------------------------------------------------------------
// DataPipeThreadConfig

std::shared_ptr<DataPipeThreadConfig> DataPipeThreadConfig::ForMessageThread(
    const std::shared_ptr<ZuveZoruzedOruruv>& thread, std::function<bool()> is_shutting_down) {
    auto config = std::make_shared<DataPipeThreadConfig>();
    // The callbacks hold the thread weakly and lock it for each call. Once the thread is gone,
    // AddTimer discards the timer, and Post and IsRunning return false.
    std::weak_ptr<ZuveZoruzedOruruv> weak = thread;
    config->AddTimer = [weak](std::shared_ptr<ThreadTimer> timer) {
        if (auto live = weak.lock()) live->GetTimers().Add(std::move(timer));
    };
    config->GetCompletionQueue = [] { return -1; };
    config->Post = [weak](std::function<void()> task) {
        auto live = weak.lock();
        return live && live->Post(std::move(task));
    };
    config->IsRunning = [weak] {
        auto live = weak.lock();
        return live && live->IsRunning();
    };
    config->IsShuttingDown = std::move(is_shutting_down);
    return config;
}
