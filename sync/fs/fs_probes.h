// What a folder's file system can do, found out once by experiment on the
// folder's own disk: whether extended attributes can be written and listed
// back as streams, whether POSIX asynchronous I/O works, and how coarse its
// modification times are. The folder's files controller owns one, keeps its
// results in the controller's saved state ("fs_probes") and consults them
// before it syncs streams, uses asynchronous I/O or compares times. A probe
// that produced a result is never repeated; one that could not start (its
// test file could not be made) is tried again at the next start.
//
// All probes work on the test file ".fsprobe" in the folder (in its parent
// when the folder path names a file). The file is created exclusively: a file
// of that name that the probe did not make is never touched, and the probe
// then waits for a later start.
//
// Threads: TakeProbes runs on the folder drive's disk worker; the results are
// read later on the files controller's thread. Asynchronous completions run
// on the system's threads and only wake the waiting probe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class BencodedDict;
class S3EndpointLookup;
class SyncSerializer;
class TransferSettings;

class FSProbesController {
public:
    // How long the asynchronous probe waits for one request before it counts
    // asynchronous I/O as unusable (a dead mount never answers).
    static constexpr uint32_t kDefaultAsyncIOWaitMs = 30000;

    FSProbesController();
    FSProbesController(const FSProbesController&) = delete;
    FSProbesController& operator=(const FSProbesController&) = delete;

    // `state`: the files controller's saved state; the results it holds under
    // "fs_probes" count as taken. Null: nothing saved.
    void Init(std::shared_ptr<void> owner, const std::string& path, char separator,
              const BencodedDict* state, const std::string& log_name);
    void SetPath(const std::string& path, char separator);
    // Where the mtime probe learns an S3 bucket's endpoint; null: no
    // endpoint is known, every bucket counts as on the public store.
    void SetS3Endpoints(std::shared_ptr<const S3EndpointLookup> endpoints) {
        s3_endpoints_ = std::move(endpoints);
    }
    const std::shared_ptr<const S3EndpointLookup>& GetS3Endpoints() const { return s3_endpoints_; }
    // The path, the started mark and the results of a run made apart (on a
    // disk thread, while this one is read on its own thread); a probe that
    // run has no result for keeps this one's.
    void AdoptResults(const FSProbesController& other);
    // Writes the "fs_probes" key and its dictionary into the open dictionary
    // of the controller's state; only probes with a result are written.
    void Save(SyncSerializer* out) const;

    // Runs every probe that has no result yet.
    void TakeProbes();
    void TakeStreamProbe();
    void TakeAsyncIOProbe();
    void TakeMTimeProbe();

    // What the files controller decides from the results and its settings.
    bool UsesAsyncIO(const TransferSettings& settings) const;
    bool SyncsStreams(const TransferSettings& settings) const;
    // Seconds; the setting wins unless it is -1.
    int32_t GetMTimeResolution(const TransferSettings& settings) const;

    bool AreProbesStarted() const { return probes_started_; }
    const std::string& GetPath() const { return path_; }
    const std::optional<bool>& GetFinalPathByHandleApi() const { return final_path_by_handle_; }
    const std::optional<bool>& GetOpenCreateNewApi() const { return open_create_new_; }
    const std::optional<bool>& GetAlternateDataStreams() const { return alternate_streams_; }
    const std::optional<bool>& GetAsyncIO() const { return async_io_; }
    const std::optional<int32_t>& GetMTimeResolution() const { return mtime_resolution_; }

    void SetAsyncIOWaitLimit(uint32_t milliseconds) { async_wait_ms_ = milliseconds; }

    // The asynchronous write-and-read-back check on an existing file: true
    // when it passed, false when it counts as unusable, nothing when it could
    // not start. TakeAsyncIOProbe runs it on the test file it created.
    std::optional<bool> CheckAsyncIO(const std::string& file);

private:
    std::string ProbeFilePath() const;

    std::shared_ptr<void> owner_;
    std::string path_;
    char separator_ = '/';
    std::string log_name_;
    std::shared_ptr<const S3EndpointLookup> s3_endpoints_;
    bool probes_started_ = false;
    std::optional<bool> final_path_by_handle_;
    std::optional<bool> open_create_new_;
    std::optional<bool> alternate_streams_;
    std::optional<bool> async_io_;
    std::optional<int32_t> mtime_resolution_;
    std::string probe_file_name_ = ".fsprobe";
    uint32_t async_wait_ms_ = kDefaultAsyncIOWaitMs;
};
