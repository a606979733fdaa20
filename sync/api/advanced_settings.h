// The advanced global settings (those flagged Managed or Advanced) as one
// process-wide list, and the queue of (setting id, value text) pairs that the
// configuration file, the local API and the desktop UI fill before Apply
// stores them with the read-only mark. Process-wide because the settings it
// queues are the process's global settings.
//
// Threads: the configuration file fills and applies the queue on the start-up
// thread before other threads exist; later users (API, desktop UI) clear,
// fill and apply it on the core message thread. Not safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class AdvancedSettings {
public:
    using Pending = std::vector<std::pair<uint32_t, std::string>>;

    static AdvancedSettings& GetInstance();

    // Names are compared byte for byte.
    bool HasKey(const std::string& name) const;
    // The setting's SettingKind, or -1 for a name that is not advanced.
    int GetKeyType(const std::string& name) const;
    // Queues "1" or "0"; false (nothing queued) unless the setting is a Bool.
    bool SetBool(const std::string& name, bool value);
    // Queues the value in "%d" form; false for a name that is not advanced.
    bool SetInt(const std::string& name, int64_t value);
    // Queues the text; false for a name that is not advanced.
    bool SetValue(const std::string& name, const std::string& text);
    // The key of a packed setting id; empty for an unknown id.
    std::string GetKeyName(uint32_t id) const;

    // Stores every queued pair in order; a stored value is marked read-only,
    // a refused one is logged and leaves the setting alone. The queue stays.
    void Apply();
    void ClearPending() { pending_.clear(); }
    const Pending& GetPending() const { return pending_; }
    const std::vector<uint32_t>& GetIds() const { return ids_; }

private:
    AdvancedSettings();
    // The id of an advanced name, or 0xFFFFFFFF.
    uint32_t FindId(const std::string& name) const;

    std::vector<uint32_t> ids_;
    Pending pending_;
};
