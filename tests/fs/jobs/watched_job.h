// A job that records, as it is destroyed, what it answered: the tests of the
// jobs that apply entries read the outcome once the queue let the job go.
#pragma once

#include <atomic>
#include <utility>

namespace jobtest {

// What the job answered, read when it is gone.
struct Outcome {
    std::atomic<bool> gone{false};
    std::atomic<bool> succeeded{false};
    std::atomic<bool> cancelled{false};
};

template <class Base>
class Watched : public Base {
public:
    template <class... Args>
    Watched(Outcome& outcome, Args&&... args)
        : Base(std::forward<Args>(args)...), outcome_(outcome) {}
    ~Watched() override {
        outcome_.succeeded = this->IsSucceeded();
        outcome_.cancelled = this->IsCancelled();
        outcome_.gone = true;
    }

private:
    Outcome& outcome_;
};

}  // namespace jobtest
