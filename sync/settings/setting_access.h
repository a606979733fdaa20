// Typed access to the variable behind a global settings entry, for the code
// that loads, saves and converts settings. The entry's kind says which of
// these applies; callers check it first.
#pragma once

#include <atomic>
#include <cstdint>

#include "sync/settings/global_settings.h"
#include "sync/settings/setting_value.h"

namespace setting_access {

inline std::atomic<int32_t>& Int32(const SettingEntry& e) {
    return *static_cast<std::atomic<int32_t>*>(e.location);
}
inline std::atomic<uint8_t>& Int8(const SettingEntry& e) {
    return *static_cast<std::atomic<uint8_t>*>(e.location);
}
inline std::atomic<bool>& Bool(const SettingEntry& e) {
    return *static_cast<std::atomic<bool>*>(e.location);
}
inline std::atomic<int64_t>& Int64(const SettingEntry& e) {
    return *static_cast<std::atomic<int64_t>*>(e.location);
}
inline SettingText& Text(const SettingEntry& e) {
    return *static_cast<SettingText*>(e.location);
}
inline SettingBytes& Bytes(const SettingEntry& e) {
    return *static_cast<SettingBytes*>(e.location);
}

inline bool IsIntegerKind(SettingKind kind) {
    return kind == kSettingInt32 || kind == kSettingInt8 || kind == kSettingBool ||
           kind == kSettingInt64;
}

// An integer or Bool value widened to 64 bits (Int8 unsigned, Bool 0 or 1).
inline int64_t IntegerValue(const SettingEntry& e) {
    switch (e.kind()) {
        case kSettingInt32:
            return Int32(e).load(std::memory_order_relaxed);
        case kSettingInt8:
            return Int8(e).load(std::memory_order_relaxed);
        case kSettingBool:
            return Bool(e).load(std::memory_order_relaxed) ? 1 : 0;
        case kSettingInt64:
            return Int64(e).load(std::memory_order_relaxed);
        default:
            return 0;
    }
}

// Stores the value cut to the kind: the low 32 bits, the low 8 bits, not
// zero for Bool, all 64 bits.
inline void StoreInteger(const SettingEntry& e, int64_t value) {
    switch (e.kind()) {
        case kSettingInt32:
            Int32(e).store(static_cast<int32_t>(static_cast<uint32_t>(value)));
            break;
        case kSettingInt8:
            Int8(e).store(static_cast<uint8_t>(value));
            break;
        case kSettingBool:
            Bool(e).store(value != 0);
            break;
        case kSettingInt64:
            Int64(e).store(value);
            break;
        default:
            break;
    }
}

// Runs f(id, entry) over tables 0, 1 and 2 in table order.
template <class F>
void ForEachSetting(F&& f) {
    for (uint32_t table = kGeneralSettingsTable; table <= kProxySettingsTable; ++table) {
        SettingEntry* entries = GetSettingsTable(table)->entries;
        for (uint32_t i = 0; entries[i].key != nullptr; ++i) f((table << 16) | i, entries[i]);
    }
}

}  // namespace setting_access
