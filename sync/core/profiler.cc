/*
 * Collects timing samples from many threads and writes them to disk from one. BeginMeasure creates
 * a sample, EndMeasure completes it and appends it to the pending list, and the thread in Run
 * takes the whole list on each pass, formats it into a large buffer and writes that out when it
 * fills, at rotation and at the end. The pending list is the only state shared under the mutex;
 * the buffer and the descriptor have no lock, so they rely on the steps of Run staying on one
 * thread.
 */
#include "sync/core/profiler.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sync/settings/global_settings.h"
#include "sync/util/files/env.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

namespace {

// The profiler times the threads of every core in the process, where no core
// is known, so its switch is the process's record.
bool ProfilingOn() {
    return ProcessGeneralSettings()->profiler_enabled.load();
}

// The profiler's writes must disturb real disk work as little as possible.
void SetThreadIoIdle() {
    constexpr int kWhoProcess = 1;  // with id 0: the calling thread
    constexpr int kClassIdle = 3;
    constexpr int kClassShift = 13;
    syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << kClassShift);
}

// Copies the allocated path and frees it. An empty result makes OpenFile skip opening the file.
std::string StoragePathOf(const char* name) {
    char* path = GetStorageFilePath(name);
    if (path == nullptr) return std::string();
    std::string text(path);
    free(path);
    return text;
}

}  // namespace

ProfilerMessage::ProfilerMessage(int32_t kind) : start(GetMicroseconds()), kind(kind) {}

// The payload is copied, so the caller may reuse its bytes at once; the copying falls inside the
// measured time.
ProfilerMessage::ProfilerMessage(int32_t kind, const void* bytes, size_t length)
    : start(GetMicroseconds()), kind(kind), has_data(1) {
    const char* data = static_cast<const char*>(bytes);
    payload.assign(data, data + length);
}

int ProfilerMessage::Format(char* buffer, size_t size) const {
    if (has_data == 0) {
        return Strfmt_Snprintf(buffer, size, "%Lu %Lu %Lu %d\r\n", start, end, count, kind);
    }
    if (has_data != 1) return 0;
    int n = Strfmt_Snprintf(buffer, size, "%Lu %Lu %Lu %d ", start, end, count, kind);
    // The 2 is for the line end: start 100, end 250, count 3, kind 6 and payload "ab" give 12 + 2
    // + 2 = 16 characters.
    size_t whole = static_cast<size_t>(n) + payload.size() + 2;
    if (whole > size) return n;
    memcpy(buffer + n, payload.data(), payload.size());
    memcpy(buffer + n + payload.size(), "\r\n", 2);
    return static_cast<int>(whole);
}

Profiler& Profiler::GetInstance() {
    static Profiler* instance = new Profiler(StoragePathOf("profiler.dat"), GetCachedSteadySeconds);
    return *instance;
}

std::shared_ptr<ProfilerMessage> Profiler::BeginMeasure(int32_t kind) {
    if (!ProfilingOn()) return nullptr;
    return std::make_shared<ProfilerMessage>(kind);
}

std::shared_ptr<ProfilerMessage> Profiler::BeginMeasure(int32_t kind, const void* payload,
                                                        size_t length) {
    if (!ProfilingOn()) return nullptr;
    return std::make_shared<ProfilerMessage>(kind, payload, length);
}

void Profiler::EndMeasure(const std::shared_ptr<ProfilerMessage>& sample, uint64_t count) {
    if (!sample || !ProfilingOn()) return;
    // The sample must be complete before Append, since the profiler thread may read it from then
    // on without a lock.
    sample->count = count;
    sample->end = GetMicroseconds();
    GetInstance().Append(sample);
}

Profiler::Profiler(std::string path, Clock clock)
    : path_(std::move(path)), clock_(std::move(clock)) {
    last_second_ = clock_();
}

Profiler::~Profiler() {
    CloseFile();
}

void Profiler::Start(ThreadHandle* handle) {
    // Cleared before the thread starts: a flag left from an earlier stop would end Run's loop at
    // once.
    stop_.store(false);
    InitCpuSocketAffinity();
    AlertableThread::Start(handle);
}

void Profiler::Stop(ThreadHandle* handle) {
    AlertableThread::Stop(handle);
}

void Profiler::Append(std::shared_ptr<ProfilerMessage> sample) {
    std::lock_guard<std::mutex> hold(mutex_);
    pending_.push_back(std::move(sample));
}

int Profiler::Run() {
    SetThreadIoIdle();
    OpenFile();
    while (!stop_.load()) {
        // Append signals nothing, so samples gather until this wait ends.
        WaitForEvent(event_, kWaitMs);
        ProcessPending();
    }
    ProcessPending();  // samples handed over while the stop was on its way
    Flush();
    return 0;
}

void Profiler::OpenFile() {
    // Run ends without closing the file, so a second run finds the descriptor open and carries on
    // in the same file instead of truncating it.
    if (fd_ < 0 && !path_.empty()) {
        fd_ =
            OpenCreatingAt(AT_FDCWD, path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    if (buffer_.empty()) buffer_.assign(kBufferSize, 0);
    AppendTimeStamp();
}

void Profiler::AppendTimeStamp() {
    if (buffer_.empty()) buffer_.assign(kBufferSize, 0);
    used_ += static_cast<size_t>(Strfmt_Snprintf(buffer_.data() + used_, buffer_.size() - used_,
                                                 "%Lu\r\n", static_cast<uint64_t>(clock_())));
}

void Profiler::ProcessPending() {
    std::vector<std::shared_ptr<ProfilerMessage>> taken;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Swapping keeps the lock short: threads that append never wait for formatting or disk
        // writes.
        taken.swap(pending_);
    }
    if (buffer_.empty()) buffer_.assign(kBufferSize, 0);
    for (const auto& sample : taken) {
        used_ +=
            static_cast<size_t>(sample->Format(buffer_.data() + used_, buffer_.size() - used_));
        // With the file open, each sample finds at least 0x2800 (10240) bytes free, the gap
        // between the flush mark and the buffer's end.
        if (used_ > kFlushAt) Flush();
    }
    if (clock_() - last_second_ > kRotateSeconds) Rotate();
}

void Profiler::Rotate() {
    // Flushing first puts the earlier samples in the old file; the new stamp stays in the buffer
    // and opens the next one.
    Flush();
    AppendTimeStamp();
    if (fd_ >= 0) {
        CloseFile();
        std::string old = path_ + ".old";
        Env::Default().Rename(path_.c_str(), old.c_str());
        fd_ =
            OpenCreatingAt(AT_FDCWD, path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    last_second_ = clock_();
}

void Profiler::Flush() {
    if (fd_ < 0) return;  // the bytes stay in the buffer
    size_t done = 0;
    while (done < used_) {
        // A write may take only part of the bytes, so the loop goes on from `done`. After an error
        // the rest is dropped.
        ssize_t n = write(fd_, buffer_.data() + done, used_ - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    std::fill(buffer_.begin(), buffer_.end(), 0);
    used_ = 0;
}

void Profiler::CloseFile() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}
