// What a transfer job tells of itself to the layers that cannot see the job
// classes (the history and the reports of the management agent). A transfer
// that is no job does not have it: a dynamic cast to it answers null.
//
// Threads: the core message thread or under the core lock, as the job.
#pragma once

#include <cstdint>
#include <string>

class TransferJobFacts {
public:
    virtual ~TransferJobFacts() = default;
    // The job reached its completed state.
    virtual bool IsJobCompleted() const = 0;
    // When the job finished, in wall seconds; 0 before.
    virtual int64_t GetJobFinishTime() const = 0;
    // The script the job runs now, by its name; empty when none runs, and
    // for a job whose scripts have no names (a script-only job).
    virtual std::string GetRunningScriptName() const = 0;
};
