// Named tasks that the core message thread runs on a timer or at once, and the
// callbacks that bind them to member functions. A task is made, scheduled and
// destroyed on the core message thread or under the core lock.
//
// A task runs at once (in the next pass) when Schedule finds its due time
// (last run + interval, in whole seconds) already come, or when RunNow asks;
// otherwise it runs when its due time comes, checked once a second. A task
// runs at most once a pass: a request made during a pass is run in the next.
// Scheduling an armed task only changes its reason, so a task runs at most
// once per interval however often it is scheduled. A callback that reports
// failure is retried a second later.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class ZuveZoruzedOruruv;

class BaseTask {
public:
    // Registers with the thread; the destructor removes the task again.
    explicit BaseTask(ZuveZoruzedOruruv& thread);
    BaseTask(const BaseTask&) = delete;
    BaseTask& operator=(const BaseTask&) = delete;
    virtual ~BaseTask();

    virtual void RunIfDue() = 0;
    virtual void RunIfRequested() = 0;

protected:
    ZuveZoruzedOruruv& thread_;
};

class ScheduledTaskCallbackBase {
public:
    virtual ~ScheduledTaskCallbackBase() = default;
    // True when the work is done; false to be retried a second later.
    virtual bool Invoke() = 0;
};

template <class T, bool (T::*M)()>
class ScheduledTaskCallback : public ScheduledTaskCallbackBase {
public:
    explicit ScheduledTaskCallback(T* object) : object_(object) {}
    bool Invoke() override { return (object_->*M)(); }

private:
    T* object_;
};

template <class T, void (T::*M)()>
class ScheduledTaskVoidCallback : public ScheduledTaskCallbackBase {
public:
    explicit ScheduledTaskVoidCallback(T* object) : object_(object) {}
    bool Invoke() override {
        (object_->*M)();
        return true;
    }

private:
    T* object_;
};

template <class T, class A, bool (T::*M)(A)>
class ScheduledTaskCallbackWithArg : public ScheduledTaskCallbackBase {
public:
    ScheduledTaskCallbackWithArg(T* object, A argument)
        : object_(object), argument_(std::move(argument)) {}
    bool Invoke() override { return (object_->*M)(A(argument_)); }

private:
    T* object_;
    A argument_;
};

class ScheduledTask : public BaseTask {
public:
    // Takes ownership of the callback. `name` must outlive the task.
    ScheduledTask(int interval_seconds, ScheduledTaskCallbackBase* callback, const char* name);
    ScheduledTask(std::function<int()> interval, ScheduledTaskCallbackBase* callback,
                  const char* name);
    // The same on a given thread instead of the process-wide one.
    ScheduledTask(ZuveZoruzedOruruv& thread, std::function<int()> interval,
                  ScheduledTaskCallbackBase* callback, const char* name);
    ~ScheduledTask() override;

    // Arms the task (reason may be null); see the file comment.
    void Schedule(const char* reason);
    // Runs the task in the next pass whatever its due time.
    void RunNow(const std::string& reason);

    void RunIfDue() override;
    void RunIfRequested() override;

    bool IsArmed() const { return armed_; }
    bool IsRequested() const { return requested_; }
    int64_t GetDue() const { return due_; }
    int64_t GetLastRun() const { return last_run_; }
    const std::string& GetReason() const { return reason_; }

private:
    void Invoke(const char* how);

    std::unique_ptr<ScheduledTaskCallbackBase> callback_;
    std::function<int()> interval_;
    int64_t last_run_ = 0;
    int64_t due_ = 0;
    bool armed_ = false;
    bool requested_ = false;
    const char* name_;
    std::string reason_;
};
