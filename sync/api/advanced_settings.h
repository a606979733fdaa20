// The advanced global settings (those flagged Managed or Advanced) as one
// list, and a queue of (setting id, value text) pairs that its owner fills
// before Apply stores them with the read-only mark. Each user keeps its own:
// the configuration file's record queues what the file gives, a request of
// the local API what the request gives.
//
// Threads: one owner at a time; not safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class AdvancedSettings {
public:
    using Pending = std::vector<std::pair<uint32_t, std::string>>;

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

    AdvancedSettings();

private:
    // The id of an advanced name, or 0xFFFFFFFF.
    uint32_t FindId(const std::string& name) const;

    std::vector<uint32_t> ids_;
    Pending pending_;
};
