// A job made of two functions: `work` runs on the worker, `completion` on the
// thread that drains the job's completion queue. Both must be set; whoever
// queues one checks that first.
#pragma once

#include <functional>
#include <utility>

#include "sync/core/work/worker.h"

class FunctionJob : public Worker::Job {
public:
    FunctionJob(std::function<void()> work, std::function<void()> completion)
        : work_(std::move(work)), completion_(std::move(completion)) {}

    bool Run() override {
        work_();
        return true;
    }
    void Complete() override { completion_(); }

private:
    std::function<void()> work_;
    std::function<void()> completion_;
};
