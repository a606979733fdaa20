// Holders for the text and byte values of the global settings. A value is an
// immutable shared block that a writer swaps as a whole: a reader keeps the
// block it loaded alive for as long as it holds it, so a replacement on
// another thread never frees text under a reader. Safe for concurrent use;
// the mutex is held only to copy or swap one pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

template <class T>
class SharedSettingValue {
public:
    using Ptr = std::shared_ptr<const T>;

    Ptr Get() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return value_;
    }

protected:
    void Swap(Ptr value) {
        std::lock_guard<std::mutex> hold(mutex_);
        value_.swap(value);
        // The old block is released after the mutex, by the last holder.
    }

private:
    mutable std::mutex mutex_;
    Ptr value_;
};

class SettingText : public SharedSettingValue<std::string> {
public:
    // Get(): the current text; null before it was first set, or when set to null.
    // A copy of the current text; a null value reads as the empty text.
    std::string Copy() const {
        Ptr text = Get();
        return text ? *text : std::string();
    }
    bool IsNull() const { return Get() == nullptr; }
    void Set(std::string_view text) { Swap(std::make_shared<const std::string>(text)); }
    void SetNull() { Swap(nullptr); }
};

class SettingBytes : public SharedSettingValue<std::vector<uint8_t>> {
public:
    // Get(): the current bytes; null while empty.
    void Set(const uint8_t* data, size_t size) {
        if (size == 0) {
            Clear();
            return;
        }
        Swap(std::make_shared<const std::vector<uint8_t>>(data, data + size));
    }
    void Clear() { Swap(nullptr); }
};
