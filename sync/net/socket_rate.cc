#include "sync/net/socket_rate.h"

NetStats& GetCountedNetStats() {
    // Never destroyed: sockets may still report while the process ends.
    static NetStats* counted = new NetStats;
    return *counted;
}

namespace {

bool Allowance(int64_t limit, uint64_t used, uint64_t* allowed) {
    if (limit < 0) return false;
    *allowed = used >= static_cast<uint64_t>(limit) ? 0 : static_cast<uint64_t>(limit) - used;
    return true;
}

void Raise(std::atomic<int64_t>& limit, uint64_t n) {
    int64_t old = limit.load();
    while (old >= 0 && !limit.compare_exchange_weak(old, old + static_cast<int64_t>(n))) {
    }
}

}  // namespace

bool SocketRate::SendAllowance(uint64_t want, uint64_t* allowed) const {
    if (!Allowance(send_limit.load(), window_sent.load(), allowed)) return false;
    if (*allowed > want) *allowed = want;
    return true;
}

bool SocketRate::ReceiveAllowance(uint64_t* allowed) const {
    return Allowance(receive_limit.load(), window_received.load(), allowed);
}

void SocketRate::AddSent(uint64_t n) {
    sent.fetch_add(n);
    window_sent.fetch_add(n);
}

void SocketRate::AddReceived(uint64_t n) {
    received.fetch_add(n);
    window_received.fetch_add(n);
}

void SocketRate::RaiseSendLimit(uint64_t n) {
    Raise(send_limit, n);
}

void SocketRate::RaiseReceiveLimit(uint64_t n) {
    Raise(receive_limit, n);
}

SocketRateHandle::SocketRateHandle(SocketRateHandle&& other) noexcept
    : stats_(other.stats_), rate_(other.rate_) {
    other.stats_ = nullptr;
    other.rate_ = nullptr;
}

SocketRateHandle& SocketRateHandle::operator=(SocketRateHandle&& other) noexcept {
    if (this != &other) {
        Reset();
        stats_ = other.stats_;
        rate_ = other.rate_;
        other.stats_ = nullptr;
        other.rate_ = nullptr;
    }
    return *this;
}

void SocketRateHandle::Reset() {
    if (rate_ != nullptr) stats_->Unregister(rate_);
    stats_ = nullptr;
    rate_ = nullptr;
}

SocketStats::~SocketStats() {
    Stop();
    std::lock_guard<std::mutex> hold(mutex_);
    for (SocketRate* rate : rates_) delete rate;
}

SocketRateHandle SocketStats::Register(bool unlimited, const SockAddr& remote, bool counted) {
    auto* rate = new SocketRate;
    rate->remote = remote;
    rate->unlimited = unlimited;
    rate->counted = counted;
    std::lock_guard<std::mutex> hold(mutex_);
    if (!unlimited) {
        if (upload_limit_ != 0) rate->send_limit.store(kStartAllowance);
        if (download_limit_ != 0) rate->receive_limit.store(kStartAllowance);
    }
    rates_.insert(rate);
    return SocketRateHandle(this, rate);
}

void SocketStats::Unregister(SocketRate* rate) {
    std::lock_guard<std::mutex> hold(mutex_);
    Report(rate);
    rates_.erase(rate);
    delete rate;
}

void SocketStats::SetRateLimits(uint64_t upload, uint64_t download) {
    std::lock_guard<std::mutex> hold(mutex_);
    upload_limit_ = upload;
    download_limit_ = download;
    for (SocketRate* rate : rates_) {
        if (rate->unlimited) continue;
        rate->window_sent.store(0);
        rate->window_received.store(0);
        rate->send_limit.store(upload != 0 ? static_cast<int64_t>(upload) : -1);
        rate->receive_limit.store(download != 0 ? static_cast<int64_t>(download) : -1);
    }
}

void SocketStats::Report(SocketRate* rate) {
    if (!rate->counted) return;
    uint64_t sent = rate->sent.load();
    uint64_t received = rate->received.load();
    GetCountedNetStats().AddUploaded(sent - rate->reported_sent);
    GetCountedNetStats().AddDownloaded(received - rate->reported_received);
    rate->reported_sent = sent;
    rate->reported_received = received;
}

void SocketStats::ReportTraffic() {
    std::lock_guard<std::mutex> hold(mutex_);
    for (SocketRate* rate : rates_) Report(rate);
}

size_t SocketStats::Count() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return rates_.size();
}

void SocketStats::Start() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            wake_.wait_for(lock, std::chrono::seconds(1));
            for (SocketRate* rate : rates_) Report(rate);
        }
    });
}

void SocketStats::Stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stop_ = true;
        thread.swap(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) thread.join();
}
