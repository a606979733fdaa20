// The network session, as far as the core starts and stops it. Until the
// network thread exists, StartNetwork runs a one-second ticker in its place:
// each step refreshes the cached seconds clocks, hands the main tick (0x7FFF)
// to the main loop's sink, and wakes the core message thread so that its
// once-a-second step follows the clock without waiting out its 500 ms.
//
// StartNetwork also copies the lifetime traffic totals "tu" and "td" and the
// counted socket bytes as they stand, so that a save adds only what this run
// moved on top of the stored totals.
//
// Threads: StartNetwork, CloseListeners and PnShutdown from the core's start
// and shutdown thread; Step on the ticker thread (or a test's); the start
// totals from any thread.
#pragma once

#include <cstdint>
#include <functional>

class TorrentSession {
public:
    struct StartTotals {
        int64_t uploaded = 0;    // "tu" when the network started
        int64_t downloaded = 0;  // "td" when the network started
        uint64_t sent_base = 0;  // counted socket bytes sent by then
        uint64_t received_base = 0;
    };

    static constexpr uint32_t kMainTick = 0x7FFF;

    static void StartNetwork();
    static void CloseListeners() {}
    // Stops the ticker and waits for it; safe when it does not run.
    static void PnShutdown();
    static bool IsSessionDown();
    // False until the network has started in this process.
    static bool GetStartTotals(StartTotals* totals);

    // One step of the session's second.
    static void Step();
    // The main loop installs where the tick goes; an empty one removes it.
    static void SetMainTickSink(std::function<void(uint32_t)> sink);
};
