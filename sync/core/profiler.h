// Timing samples of hot paths (passes of the core message thread and of the
// network loop, socket writes, file reads and writes, peer queues), written by
// a background thread to "profiler.dat" in the storage folder while the global
// setting "profiler_enabled" is on.
//
// File format: text lines ending in "\r\n". A sample is "%Lu %Lu %Lu %d"
// (start and end in microseconds, count, kind), followed by " " and the
// payload when it has one. A line holding only the core seconds clock is
// written when the file is opened and after each rotation. Every 600 seconds
// the file is renamed to "profiler.dat.old" and begun anew.
//
// One per process: it times the threads of the whole process, whichever core
// they serve, and its samples are taken where no core is known.
//
// Threads: BeginMeasure and EndMeasure from any thread (EndMeasure takes the
// pending-samples mutex, a leaf lock, only to append). Formatting, writing and
// rotating run on the profiler thread only. Start and Stop come from the core
// start-up and shutdown thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/util/posix/thrsync_posix.h"

class ProfilerMessage {
public:
    enum Kind : int32_t {
        kUdpSend = 1,
        kTcpWrite = 3,
        kFileRead = 6,
        kFileWrite = 7,
        kPeerRequestQueue = 12,
        kPeerPendingData = 14,
        kNetworkLoopPass = 15,
        kCoreThreadPass = 16,
    };

    explicit ProfilerMessage(int32_t kind);
    ProfilerMessage(int32_t kind, const void* payload, size_t length);
    virtual ~ProfilerMessage() = default;

    // The sample's line into `buffer`; the characters written. A payload that
    // does not fit is left out together with the line end.
    virtual int Format(char* buffer, size_t size) const;

    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t count = 0;
    int32_t kind = 0;
    int32_t has_data = 0;
    std::vector<char> payload;
};

class Profiler : public AlertableThread {
public:
    static constexpr size_t kBufferSize = 0x202800;
    static constexpr size_t kFlushAt = 0x200000;
    static constexpr int64_t kRotateSeconds = 600;
    static constexpr uint32_t kWaitMs = 2000;

    using Clock = std::function<int64_t()>;

    // The process-wide profiler, writing to the storage folder, made on first
    // use and never destroyed.
    static Profiler& GetInstance();

    // A sample begun now when profiling is on; empty otherwise.
    static std::shared_ptr<ProfilerMessage> BeginMeasure(int32_t kind);
    static std::shared_ptr<ProfilerMessage> BeginMeasure(int32_t kind, const void* payload,
                                                         size_t length);
    // Ends the sample and hands it to the profiler thread; nothing for an empty
    // sample or while profiling is off.
    static void EndMeasure(const std::shared_ptr<ProfilerMessage>& sample, uint64_t count);

    // `clock` gives the core seconds clock.
    Profiler(std::string path, Clock clock);
    ~Profiler() override;

    void Start(ThreadHandle* handle) override;
    void Stop(ThreadHandle* handle) override;

    // The thread body, and the steps it is made of.
    int Run() override;
    void OpenFile();
    // Formats the pending samples, flushing when the buffer fills, and rotates
    // the file when due.
    void ProcessPending();
    void Flush();
    void Append(std::shared_ptr<ProfilerMessage> sample);

    const std::string& GetPath() const { return path_; }

private:
    void AppendTimeStamp();
    void Rotate();
    void CloseFile();

    const std::string path_;
    const Clock clock_;
    int fd_ = -1;
    std::vector<char> buffer_;
    size_t used_ = 0;
    std::mutex mutex_;  // guards pending_ only
    std::vector<std::shared_ptr<ProfilerMessage>> pending_;
};
