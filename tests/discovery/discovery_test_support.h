// Helpers of the discovery tests: a global setting or the debug features
// changed for one test and put back after it.
#pragma once

#include <atomic>
#include <cstdint>

#include "sync/logging/pnlog.h"

namespace discoverytest {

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
