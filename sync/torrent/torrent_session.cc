/*
 * Runs a once-a-second step for the whole process on its own thread. StartNetwork records the
 * traffic totals and starts the thread; its loop waits up to a second on a condition variable,
 * then calls Step. PnShutdown sets the stop flag, wakes that wait and joins. The methods share one
 * Ticker under its mutex, which the loop releases around Step because Step locks it again.
 */
#include "sync/torrent/torrent_session.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "sync/core/core_message_thread.h"
#include "sync/logging/pnlog.h"
#include "sync/net/socket_rate.h"
#include "sync/settings/global_settings.h"
#include "sync/util/posix/thread_signal_stack.h"
#include "sync/util/util_helpers.h"

namespace {

using Sink = std::function<void(uint32_t)>;

struct Ticker {
    std::mutex mutex;  // leaf lock: never held while calling out
    std::condition_variable wake;
    bool stop = false;
    bool running = false;
    std::thread thread;
    std::shared_ptr<const Sink> sink;
    bool has_totals = false;
    TorrentSession::StartTotals totals;
};

Ticker& TheTicker() {
    // Allocated once and not deleted, so static destruction at exit cannot destroy the mutex or a
    // joinable thread while the loop still uses them.
    static Ticker* ticker = new Ticker;
    return *ticker;
}

void TickerLoop() {
    Ticker& ticker = TheTicker();
    std::unique_lock<std::mutex> lock(ticker.mutex);
    while (!ticker.stop) {
        // The predicate ignores spurious wakeups and returns at once when stop was set before the
        // wait began.
        ticker.wake.wait_for(lock, std::chrono::seconds(1), [&] { return ticker.stop; });
        if (ticker.stop) break;
        lock.unlock();
        TorrentSession::Step();
        lock.lock();
    }
}

}  // namespace

void TorrentSession::StartNetwork() {
    Ticker& ticker = TheTicker();
    std::lock_guard<std::mutex> hold(ticker.mutex);
    if (ticker.running) return;
    RefreshCachedClocks();
    NetStats& counted = GetCountedNetStats();
    // One ticker counts the traffic of every core in the process: its
    // totals are the process's record's.
    const GeneralSettings& process = *ProcessGeneralSettings();
    ticker.totals.uploaded = process.tu.load();
    ticker.totals.downloaded = process.td.load();
    ticker.totals.sent_base = counted.GetUploaded();
    ticker.totals.received_base = counted.GetDownloaded();
    ticker.has_totals = true;
    ticker.stop = false;
    ticker.running = true;
    ticker.thread = StartThreadWithSignalStack(TickerLoop);
}

void TorrentSession::PnShutdown() {
    Ticker& ticker = TheTicker();
    std::thread thread;
    {
        std::lock_guard<std::mutex> hold(ticker.mutex);
        if (!ticker.running) return;
        ticker.stop = true;
        ticker.running = false;
        thread.swap(ticker.thread);
    }
    // The join happens outside the lock: the loop must take the mutex to see stop, so joining with
    // it held would deadlock.
    ticker.wake.notify_all();
    if (thread.joinable()) thread.join();
}

bool TorrentSession::IsSessionDown() {
    Ticker& ticker = TheTicker();
    std::lock_guard<std::mutex> hold(ticker.mutex);
    return !ticker.running;
}

bool TorrentSession::GetStartTotals(StartTotals* totals) {
    Ticker& ticker = TheTicker();
    std::lock_guard<std::mutex> hold(ticker.mutex);
    if (ticker.has_totals) *totals = ticker.totals;
    return ticker.has_totals;
}

void TorrentSession::SetMainTickSink(std::function<void(uint32_t)> sink) {
    Ticker& ticker = TheTicker();
    std::lock_guard<std::mutex> hold(ticker.mutex);
    // The sink is shared so that Step can call it unlocked. A step that has already copied the old
    // sink may still call it after this returns.
    ticker.sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}

void TorrentSession::Step() {
    RefreshCachedClocks();
    std::shared_ptr<const Sink> sink;
    {
        Ticker& ticker = TheTicker();
        std::lock_guard<std::mutex> hold(ticker.mutex);
        if (ticker.running) sink = ticker.sink;  // no tick while the session is down
    }
    if (sink) (*sink)(kMainTick);
    if (HasMessageThread()) ZuveZoruzedOruruv::GetInstance().Wake();
}
