// Holders for the text and byte values of the global settings. A value is an
// immutable shared block that a writer swaps as a whole: a reader keeps the
// block it loaded alive for as long as it holds it, so a replacement on
// another thread never frees text under a reader. Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class SettingText {
public:
    using Ptr = std::shared_ptr<const std::string>;

    // The current text; null before it was first set, or when set to null.
    Ptr Get() const { return text_.load(std::memory_order_acquire); }
    // A copy of the current text; a null value reads as the empty text.
    std::string Copy() const {
        Ptr text = Get();
        return text ? *text : std::string();
    }
    bool IsNull() const { return Get() == nullptr; }
    void Set(std::string_view text) {
        text_.store(std::make_shared<const std::string>(text), std::memory_order_release);
    }
    void SetNull() { text_.store(nullptr, std::memory_order_release); }

private:
    std::atomic<Ptr> text_;
};

class SettingBytes {
public:
    using Ptr = std::shared_ptr<const std::vector<uint8_t>>;

    // The current bytes; null while empty.
    Ptr Get() const { return bytes_.load(std::memory_order_acquire); }
    void Set(const uint8_t* data, size_t size) {
        if (size == 0) {
            Clear();
            return;
        }
        bytes_.store(std::make_shared<const std::vector<uint8_t>>(data, data + size),
                     std::memory_order_release);
    }
    void Clear() { bytes_.store(nullptr, std::memory_order_release); }

private:
    std::atomic<Ptr> bytes_;
};
