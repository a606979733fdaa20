// The "test_net_speed" command: starts, stops and reads one network speed
// test against another device of a folder secret. One test at a time for
// the whole program; it stays after it completes until "stop". The progress
// lines the test reports are collected until the next "pull", "start" or
// "stop".
//
// Threads: Run and Stop on the core message thread with the core lock and
// the network lock held; the test reports on the core message thread, but
// the collected text has a lock of its own so that it never depends on that.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "sync/util/benc_entity.h"
#include "sync/util/sigslot.h"

class ApiCore;
class NetSpeedTest;

class NetSpeedCommand {
public:
    // "error" values of the reply.
    enum : int {
        kOk = 0,
        // "start" while a test exists; "stop" without one.
        kTestState = 2,
        // No test can be made: the secret opens no folder, a size is beyond
        // what a test may hold, or the core's network is not running.
        kCannotStart = 3,
    };
    // The largest block and the most bytes in flight a test may be given.
    static constexpr int64_t kMaxPacketSize = 64 << 20;
    static constexpr int64_t kMaxBufferSize = 1LL << 30;
    static constexpr int64_t kMaxBlocksInFlight = 4096;
    // The longest duration and connection time-out, seconds.
    static constexpr int64_t kMaxSeconds = 7 * 24 * 3600;

    NetSpeedCommand();
    ~NetSpeedCommand();
    NetSpeedCommand(const NetSpeedCommand&) = delete;
    NetSpeedCommand& operator=(const NetSpeedCommand&) = delete;

    // The reply's JSON text for the parameters of one request.
    std::string Run(ApiCore& core, const BencodedDict& params);
    // Ends a running test (the core is going away).
    void Stop();

    bool HasTest() const { return test_ != nullptr; }

private:
    std::string Start(ApiCore& core, const BencodedDict& params);
    void OnStatus(const std::string& text, bool complete);

    std::shared_ptr<NetSpeedTest> test_;
    sigslot::scoped_connection connection_;
    std::mutex mutex_;
    std::string status_;
    bool complete_ = false;
};
