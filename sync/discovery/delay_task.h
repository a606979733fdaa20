// Delays on the core message thread: Timer<void()> calls its callback once,
// `delay` seconds after it was made; RepeatedTask<void()> calls it every
// `interval` seconds, the next due time counted from the end of each call.
// Both look at the thread's clock on every pass, are registered with the
// thread while they live and are owned by the object whose operation they
// call. A callback may destroy its own timer or task: nothing of it is
// touched after the call then.
//
// Threads: made, run and destroyed on the core message thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "sync/core/scheduled_task.h"

template <class Signature>
class Timer;
template <class Signature>
class RepeatedTask;

template <>
class Timer<void()> : public BaseTask {
public:
    // The callback must not be empty.
    Timer(ZuveZoruzedOruruv& thread, int64_t delay_seconds, std::function<void()> callback);
    ~Timer() override;

    void RunIfRequested() override;
    void RunIfDue() override {}

    bool armed() const { return armed_; }
    int64_t due() const { return due_; }

protected:
    // The callback; false when the call destroyed this object.
    bool Call();

    std::function<void()> callback_;
    int64_t due_;
    bool armed_ = true;

private:
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

template <>
class RepeatedTask<void()> : public Timer<void()> {
public:
    // First call `interval_seconds` after construction.
    RepeatedTask(ZuveZoruzedOruruv& thread, int64_t interval_seconds,
                 std::function<void()> callback);

    void RunIfRequested() override;

private:
    int64_t interval_;
};
