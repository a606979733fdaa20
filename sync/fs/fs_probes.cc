/*
 * Tests a folder's file system by experiment and keeps the answers as optional values, where an
 * empty one means not known yet. Init loads saved answers, TakeProbes runs the experiments whose
 * answer is still empty, and Save writes back those that have one. An experiment creates a
 * ProbeFile, works on it and lets its destructor remove it. The asynchronous one also waits on an
 * AsyncProbeRequest that another thread may complete. The query methods at the end combine the
 * answers with the transfer settings and treat an empty answer as no, or as zero.
 */
#include "sync/fs/fs_probes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "sync/fs/handles/async_file_handle.h"
#include "sync/fs/handles/sync_handle.h"
#include "sync/fs/s3_endpoints.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/files/stream_names.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/posix/thread_signal_stack.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/sync_serializer.h"

namespace {

const char kStreamName[] = "user.com.vantrel.Vudi.test_stream";
const char kStreamData[] = "testdata";
// The letters of kStreamData without its closing zero. The listing has to report exactly this size
// for the stream to count as found.
constexpr uint32_t kStreamDataSize = 8;
constexpr uint32_t kAsyncProbeSize = 32;
constexpr int64_t kFirstProbeTime = 1000000001;
constexpr int64_t kProbeTimeEnd = 1000000128;

// The test file, made exclusively so that a file of that name which is not
// ours is never written or deleted; deleted on every way out, but only while
// it is still the file that was made.
class ProbeFile {
public:
    explicit ProbeFile(std::string path) : path_(std::move(path)) {
        std::shared_ptr<SyncHandle> handle = CreateSyncHandle(path_, kEntryFile);
        if (!handle->Open(kOpenCreateExclusive, false)) {
            error_ = handle->GetLastError();
            return;
        }
        handle->Close();
        struct stat status;
        // Device and inode together identify the file just made, so that Delete can tell it from
        // another file that later takes the same name.
        if (LstatPath(path_, &status) != 0) {
            error_ = errno;
            return;
        }
        device_ = status.st_dev;
        inode_ = status.st_ino;
        created_ = true;
    }
    ~ProbeFile() { Delete(); }
    ProbeFile(const ProbeFile&) = delete;
    ProbeFile& operator=(const ProbeFile&) = delete;

    bool Created() const { return created_; }
    int Error() const { return error_; }
    const std::string& Path() const { return path_; }

    // Clearing the mark first makes a second call do nothing, so a probe may delete the file early
    // and the destructor can still run. If the path now leads to another device or inode, that
    // file is left alone.
    void Delete() {
        if (!created_) return;
        created_ = false;
        struct stat status;
        if (LstatPath(path_, &status) != 0) return;
        if (status.st_dev != device_ || status.st_ino != inode_) return;
        DeleteFile(path_);
    }

private:
    std::string path_;
    bool created_ = false;
    int error_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// One asynchronous request of the probe and what it needs alive until the
// system completes it. The handle is the last member, so it goes first and
// waits for its completions while the rest still exists.
struct AsyncProbeRequest : public AsyncIO {
    std::mutex mutex;
    std::condition_variable completed;
    bool done = false;
    IoStatus status;
    uint8_t buffer[kAsyncProbeSize] = {};
    std::unique_ptr<AsyncFileHandle> handle;

    void OnRequestStarted(AsyncRequest*) override {}
    // Sets the mark under the mutex that Wait checks it with, so a completion cannot slip in
    // between the check and the sleep. The handle writes the status before it calls this, so the
    // status may be read once Wait has returned true.
    void OnRequestCompleted(AsyncRequest*) override {
        std::lock_guard<std::mutex> hold(mutex);
        done = true;
        completed.notify_all();
    }
    // Has to come before the request is submitted: a completion may arrive before ReadAt or
    // WriteAt returns, and arming afterwards would wipe out its mark.
    void Arm() {
        std::lock_guard<std::mutex> hold(mutex);
        done = false;
    }
    // Returns at once when the completion came first, and false if the mark is still unset when
    // the time is up.
    bool Wait(uint32_t milliseconds) {
        std::unique_lock<std::mutex> hold(mutex);
        return completed.wait_for(hold, std::chrono::milliseconds(milliseconds),
                                  [this] { return done; });
    }
};

// A request the system did not complete in time: cancelled, and released on
// a thread of its own, which waits for the system to let go of the buffers.
void Abandon(std::shared_ptr<AsyncProbeRequest> request) {
    // The handle's destructor waits for outstanding completions, which on a dead mount may take
    // without end. Dropping the last reference on a detached thread keeps that wait away from the
    // probe, while buffer and status stay alive for the system.
    request->handle->CancelPending();
    StartThreadWithSignalStack([request = std::move(request)]() mutable {
        request.reset();
    }).detach();
}

// An empty answer writes no key at all, so a later Init finds nothing and the probe stays open.
void PutResult(const char* key, const std::optional<bool>& value, SyncSerializer* out) {
    if (!value) return;
    out->AppendString(key).AppendInt(*value ? 1 : 0);
}

// A missing key leaves the value as it was; a stored 0 is a real answer and keeps the probe from
// running again.
void LoadResult(const BencodedDict& probes, const char* key, std::optional<bool>* value) {
    if (probes.Find(key)) *value = probes.GetInt(key) != 0;
}

}  // namespace

FSProbesController::FSProbesController() = default;

void FSProbesController::Init(std::shared_ptr<void> owner, const std::string& path, char separator,
                              const BencodedDict* state, const std::string& log_name) {
    owner_ = std::move(owner);
    path_ = path;
    separator_ = separator;
    log_name_ = log_name;
    const BencodedDict* probes = state ? state->GetDict("fs_probes") : nullptr;
    if (!probes) return;
    LoadResult(*probes, "get_final_path_by_handle_api", &final_path_by_handle_);
    LoadResult(*probes, "open_create_new_api", &open_create_new_);
    LoadResult(*probes, "alternate_data_streams", &alternate_streams_);
    LoadResult(*probes, "async_io", &async_io_);
    if (probes->Find("mtime_resolution")) mtime_resolution_ = probes->GetInt("mtime_resolution");
}

void FSProbesController::SetPath(const std::string& path, char separator) {
    path_ = path;
    separator_ = separator;
}

void FSProbesController::AdoptResults(const FSProbesController& other) {
    // The path is taken over as well because TakeProbes may have cut it down to the directory of a
    // file.
    path_ = other.path_;
    probes_started_ = probes_started_ || other.probes_started_;
    // A probe the run could not take keeps what was known of it.
    if (other.final_path_by_handle_) final_path_by_handle_ = other.final_path_by_handle_;
    if (other.open_create_new_) open_create_new_ = other.open_create_new_;
    if (other.alternate_streams_) alternate_streams_ = other.alternate_streams_;
    if (other.async_io_) async_io_ = other.async_io_;
    if (other.mtime_resolution_) mtime_resolution_ = other.mtime_resolution_;
}

void FSProbesController::Save(SyncSerializer* out) const {
    out->AppendString("fs_probes").AppendToken(SyncSerializer::DictBegin);
    PutResult("get_final_path_by_handle_api", final_path_by_handle_, out);
    PutResult("open_create_new_api", open_create_new_, out);
    PutResult("alternate_data_streams", alternate_streams_, out);
    PutResult("async_io", async_io_, out);
    if (mtime_resolution_) out->AppendString("mtime_resolution").AppendInt(*mtime_resolution_);
    out->AppendToken(SyncSerializer::DictEnd);
}

// Adds a separator only where one is lacking: "/data" gives "/data/.fsprobe" and "/" gives
// "/.fsprobe". The check for an empty path comes first because back() must not be called on an
// empty string.
std::string FSProbesController::ProbeFilePath() const {
    std::string file = path_;
    if (file.empty() || file.back() != separator_) file += separator_;
    return file + probe_file_name_;
}

void FSProbesController::TakeProbes() {
    // Set before the path is checked, so a run that finds no folder also counts as started, though
    // it leaves the answers untouched.
    probes_started_ = true;
    const SyncFileInfo info = SyncFileInfo::Create(path_);
    if (!info.Exists()) {
        DebugLog(LOG_FS, "FC[%s]: skip fs probes, path \"%s\" does not exist", log_name_.c_str(),
                 path_.c_str());
        return;
    }
    // A folder path naming a file is probed in the file's directory.
    if (!info.IsDirectory()) {
        // For example "/data/a.txt" becomes "/data". The change to path_ is lasting, and the
        // probes below build their file name from it.
        const size_t last = path_.find_last_of(separator_);
        if (last != std::string::npos && last > 0) path_.erase(last);
    }
    DebugLog(LOG_FS, "FC[%s]: will take fs probes in path \"%s\"", log_name_.c_str(),
             path_.c_str());
    // The open-create-new question has no experiment on this platform.
    if (!alternate_streams_) TakeStreamProbe();
    if (!async_io_) TakeAsyncIOProbe();
    if (!mtime_resolution_) TakeMTimeProbe();
}

void FSProbesController::TakeStreamProbe() {
    // Leaves the answer empty, not false: nothing was tried.
    if (IsCloudPath(path_.c_str())) return;
    ProbeFile file(ProbeFilePath());
    if (!file.Created()) {
        DebugLog(LOG_FS, "FC[%s]: unable to create file to take stream probe, error - %d",
                 log_name_.c_str(), file.Error());
        return;
    }
    // From here the experiment has begun, so each early return below leaves "not supported" as the
    // answer. Only finding the stream in the listing turns it into true.
    alternate_streams_ = false;

    // The stream is addressed as the file's path, a separator and the stream name; the entry kind
    // tells the handle to treat it as a stream.
    std::shared_ptr<SyncHandle> stream =
        CreateSyncHandle(file.Path() + separator_ + kStreamName, kEntryStream);
    if (!stream->Open(kOpenReadWriteCreate, false)) {
        DebugLog(LOG_FS, "FC[%s]: unable to open stream handle to take stream probe, error - %d",
                 log_name_.c_str(), stream->GetLastError());
        return;
    }
    if (stream->Write(kStreamData, kStreamDataSize) != kStreamDataSize) {
        DebugLog(LOG_FS, "FC[%s]: unable to write to stream while taking stream probe, error - %d",
                 log_name_.c_str(), stream->GetLastError());
        stream->Close();
        return;
    }
    int32_t error = 0;
    // The flush error is fetched into a local before the handle is closed. A write that was
    // accepted but cannot be flushed still counts as no support.
    const bool flushed = stream->Flush(&error);
    stream->Close();
    if (!flushed) {
        DebugLog(LOG_FS,
                 "FC[%s]: unable to flush stream buffer while taking stream probe, error - %d",
                 log_name_.c_str(), error);
        return;
    }

    // Reads the names back through a separate query after the stream is closed, since a successful
    // write does not prove that streams can be listed.
    SyncFileInfo info = SyncFileInfo::Create(file.Path(), SyncFileInfo::kResolveFinalPath);
    if (!info.ReadStreamNames() || info.GetStreamNames().empty()) {
        DebugLog(LOG_FS,
                 "FC[%s]: unable to list file streams while taking stream probe, error - %d",
                 log_name_.c_str(), info.GetError());
        return;
    }
    // The names are already held in info, so the test file is no longer needed.
    file.Delete();
    const auto& names = info.GetStreamNames();
    // The listing names the stream without the "user." it was written with.
    const std::string attribute = StreamNameToUserAttribute(kStreamName);
    // Both names go through the same conversion, so a prefix on one side does not matter. The size
    // must match too: a stream listed with a size other than 8 is not accepted.
    const bool found =
        std::any_of(names.begin(), names.end(), [&attribute](const SyncFileInfo::StreamName& s) {
            return StreamNameToUserAttribute(s.name) == attribute && s.size == kStreamDataSize;
        });
    if (found) {
        DebugLog(LOG_FS, "FC[%s]: stream probe taken, alternate streams (xattrs) supported",
                 log_name_.c_str());
        alternate_streams_ = true;
    } else {
        DebugLog(LOG_FS, "FC[%s]: unable to find probe stream, marking streams as unsupported",
                 log_name_.c_str());
    }
}

void FSProbesController::TakeAsyncIOProbe() {
    if (IsCloudPath(path_.c_str())) return;
    ProbeFile file(ProbeFilePath());
    if (!file.Created()) {
        DebugLog(LOG_FS, "FC[%s]: async_io open (write) failed - %d", log_name_.c_str(),
                 file.Error());
        return;
    }
    // An empty result means the check could not open the file, and async_io_ stays open for a
    // later run. A false is stored and ends the matter.
    std::optional<bool> result = CheckAsyncIO(file.Path());
    if (result) async_io_ = result;
}

std::optional<bool> FSProbesController::CheckAsyncIO(const std::string& path) {
    const char* name = log_name_.c_str();
    // Random content makes a match meaningful: old data or an untouched buffer would hardly equal
    // it.
    ByteVector written(kAsyncProbeSize);
    GetRandomBytes(written.data(), written.size());

    // Write phase.
    auto request = std::make_shared<AsyncProbeRequest>();
    request->handle = std::make_unique<AsyncFileHandle>(path, request.get());
    if (!request->handle->Open(kOpenReadWrite, false)) {
        DebugLog(LOG_FS, "FC[%s]: async_io open (write) failed - %d", name,
                 request->handle->GetLastError());
        return std::nullopt;
    }
    // The system works on the request's own buffer, not on the local vector, because after a
    // timeout this function returns while the write may still be using the memory.
    memcpy(request->buffer, written.data(), kAsyncProbeSize);
    request->Arm();
    uint32_t started =
        request->handle->WriteAt(request->buffer, kAsyncProbeSize, 0, &request->status);
    // A refused request has already been completed inside WriteAt, so nothing is outstanding and
    // the request can simply be released on return.
    if (started != 0) {
        DebugLog(LOG_FS, "FC[%s]: async_io write failed - %d", name, static_cast<int>(started));
        return false;
    }
    // Write and read each get the full limit, so with the default of 30000 ms the two waits can
    // add up to nearly a minute. After a timeout the request must go to Abandon, since releasing
    // it here would block in the handle's destructor.
    if (!request->Wait(async_wait_ms_)) {
        DebugLog(LOG_FS, "FC[%s]: async_io write timed out after %u ms", name, async_wait_ms_);
        Abandon(std::move(request));
        return false;
    }
    // The start succeeded, so this is the error the system reported on completion. A short count
    // is checked separately because it comes with error 0.
    if (request->status.error != 0) {
        DebugLog(LOG_FS, "FC[%s]: async_io write failed 2 - %d", name, request->status.error);
        return false;
    }
    if (request->status.count != kAsyncProbeSize) {
        DebugLog(LOG_FS, "FC[%s]: async_io write failed, written %u of %z bytes", name,
                 request->status.count, static_cast<int64_t>(kAsyncProbeSize));
        return false;
    }
    // Closes the writing handle, so the read goes through a newly opened one.
    request.reset();

    // Read phase, into a fresh buffer.
    request = std::make_shared<AsyncProbeRequest>();
    request->handle = std::make_unique<AsyncFileHandle>(path, request.get());
    if (!request->handle->Open(kOpenRead, false)) {
        DebugLog(LOG_FS, "FC[%s]: async_io open (read) failed - %d", name,
                 request->handle->GetLastError());
        return std::nullopt;
    }
    request->Arm();
    started = request->handle->ReadAt(request->buffer, kAsyncProbeSize, 0, &request->status);
    if (started != 0) {
        DebugLog(LOG_FS, "FC[%s]: async_io read failed - %d", name, static_cast<int>(started));
        return false;
    }
    if (!request->Wait(async_wait_ms_)) {
        DebugLog(LOG_FS, "FC[%s]: async_io read timed out after %u ms", name, async_wait_ms_);
        Abandon(std::move(request));
        return false;
    }
    if (request->status.error != 0) {
        DebugLog(LOG_FS, "FC[%s]: async_io read failed 2 - %d", name, request->status.error);
        return false;
    }
    if (request->status.count != kAsyncProbeSize) {
        DebugLog(LOG_FS, "FC[%s]: async_io read failed, read %u of %z bytes", name,
                 request->status.count, static_cast<int64_t>(kAsyncProbeSize));
        return false;
    }
    // Full counts and no errors are not enough; the 32 bytes themselves must come back equal.
    ByteVector read(request->buffer, request->buffer + kAsyncProbeSize);
    if (read != written) {
        DebugLog(LOG_FS, "FC[%s]: async_io read failed, data mismatch, %O != %O", name, &read,
                 &written);
        return false;
    }
    DebugLog(LOG_FS, "FC[%s]: async_io probe taken successfully", name);
    return true;
}

void FSProbesController::TakeMTimeProbe() {
    const char* name = log_name_.c_str();
    if (IsCloudPath(path_.c_str())) {
        const CloudPath cloud(path_);
        if (cloud.type != "s3") return;
        // With no lookup, an unknown host or the default one, the answer stays empty and
        // GetMTimeResolution falls back to 0 unless a setting is given.
        std::string host = s3_endpoints_ ? s3_endpoints_->GetEndpointHost(cloud) : std::string();
        if (host.empty() || host == kDefaultS3EndpointHost) return;
        DebugLog(LOG_FS, "FC[%s]: set mtime resolution to 2 for non-default s3 endpoint %S", name,
                 host.c_str());
        // What the experiment yields on a file system with two-second times.
        mtime_resolution_ = 1;
        return;
    }
    ProbeFile file(ProbeFilePath());
    if (!file.Created()) {
        DebugLog(LOG_FS, "FC[%s]: unable to create file to take mtime probe, error - %d", name,
                 file.Error());
        return;
    }
    // Sets whole-second times one after another until one reads back exactly, keeping the largest
    // difference seen. If times are cut to even seconds, 1000000001 reads back as 1000000000, a
    // difference of 1; 1000000002 then matches and the answer is 1. With multiples of 64 seconds
    // the match comes at 1000000064, leaving 63.
    for (int64_t t = kFirstProbeTime; t < kProbeTimeEnd; ++t) {
        if (!SetPathTimes(file.Path(), t)) {
            DebugLog(LOG_FS, "FC[%s]: Failed to check modification time resolution  - %d", name,
                     errno);
            // Zero is stored as an answer, so the failed attempt is not repeated, and any
            // difference gathered in earlier steps is dropped.
            mtime_resolution_ = 0;
            return;
        }
        const int64_t actual = GetPathModificationTime(file.Path());
        if (actual == t) return;
        const int32_t current = mtime_resolution_.value_or(0);
        DebugLog(LOG_FS,
                 "FC[%s]: mtime probe step, res = %u, actual_mtime = %u, expected_mtime = %u", name,
                 current, static_cast<int32_t>(actual), static_cast<int32_t>(t));
        // The maximum is needed because differences can shrink: rounding to the nearest multiple
        // of ten gives up to 5 and then falls back towards 0.
        mtime_resolution_ =
            std::max<int32_t>(current, static_cast<int32_t>(std::llabs(actual - t)));
    }
    // None of the 127 times came back exactly, so the differences do not measure a step and are
    // replaced by 0. Cutting to multiples of 128 seconds ends here, as 1000000128 is outside the
    // range.
    mtime_resolution_ = 0;
}

// The setting can only switch the feature off: without a probe that passed, it stays unused.
bool FSProbesController::UsesAsyncIO(const TransferSettings& settings) const {
    return async_io_.value_or(false) && settings.Get<bool>(TS_async_io);
}

bool FSProbesController::SyncsStreams(const TransferSettings& settings) const {
    return settings.Get<bool>(TS_sync_extended_attributes) && alternate_streams_.value_or(false);
}

// A configured 0 is a real choice and overrides the probe; only -1 asks for the measured value.
int32_t FSProbesController::GetMTimeResolution(const TransferSettings& settings) const {
    const int configured = settings.Get<int>(TS_fs_mtime_resolution);
    if (configured != -1) return configured;
    return mtime_resolution_.value_or(0);
}
