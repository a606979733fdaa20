// Jobs that are never queued: a piece of work running on some thread makes a
// scope on its stack, and the job-activity monitor counts that work as a job
// of the scope's kind, with its description, for as long as the scope lives.
// A scope whose monitor is already gone registers nothing and is a plain
// object.
//
// Threads: a scope belongs to the thread that made it; its description may be
// read from any thread (the monitor's reports), which is why the mode of a
// FileAttributesActivityScope is atomic.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "sync/core/work/worker.h"

class JobActivityMonitor;

class ActivityScope : public Worker::Job {
public:
    // Registers the scope as waiting under `kind`; with `start` it runs at
    // once, as a worker would start a job.
    ActivityScope(Activity kind, const std::shared_ptr<JobActivityMonitor>& monitor,
                  const std::string& description, bool start);
    // Removes the scope from the monitor.
    ~ActivityScope() override;

    bool Run() override { return true; }
    void Complete() override {}
    std::string GetDescription() const override;

protected:
    std::function<std::string()> describe_;
};

// The writing of a file's times and then its access-control list. Once the
// list is being written (SetWritingAcl), the description reads "<verb> ACL on
// <path>"; before, the path alone.
class FileAttributesActivityScope : public ActivityScope {
public:
    FileAttributesActivityScope(const std::shared_ptr<JobActivityMonitor>& monitor,
                                const std::string& path, const std::string& verb);

    void SetWritingAcl() { mode_.exchange(1); }
    std::string GetDescription() const override;

private:
    std::atomic<int32_t> mode_{0};
    std::string verb_;
};
