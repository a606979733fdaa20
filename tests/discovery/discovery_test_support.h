// Helpers of the discovery tests: a run context with general settings of its
// own, and a setting or the debug features changed for one test and put back
// after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "sync/core/run_context.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"

namespace discoverytest {

// A core's run context whose general settings are a record of its own, so
// that what a test sets there reaches neither the process's nor the next
// test.
inline std::shared_ptr<RunContext> ContextOfItsOwn() {
    auto context = std::make_shared<RunContext>();
    context->general_settings = std::make_shared<GeneralSettings>();
    return context;
}

template <class T>
class ScopedSetting {
public:
    ScopedSetting(std::atomic<T>& setting, T value) : setting_(setting), old_(setting.load()) {
        setting.store(value);
    }
    ~ScopedSetting() { setting_.store(old_); }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    std::atomic<T>& setting_;
    T old_;
};

class ScopedDebugFeatures {
public:
    explicit ScopedDebugFeatures(uint32_t features) {
        if (DebugOptions::Get() == nullptr) DebugOptions::Create();
        old_ = DebugOptions::Get()->GetFeaturesMask();
        DebugOptions::Get()->SetFeaturesMask(features);
    }
    ~ScopedDebugFeatures() { DebugOptions::Get()->SetFeaturesMask(old_); }
    ScopedDebugFeatures(const ScopedDebugFeatures&) = delete;
    ScopedDebugFeatures& operator=(const ScopedDebugFeatures&) = delete;

private:
    uint32_t old_ = 0;
};

}  // namespace discoverytest
