// When a folder may run: the "pause_if" condition on one of the device's
// tags ("tag=expression", the folder paused while the tag's whole value
// matches the expression) and the networks it may sync on (interface types
// from a lowest one up, and listed Wi-Fi names on any). The folder owns one;
// it hears through the callback given at construction when the condition
// starts or stops to hold.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "sync/core/agent_tags.h"

class FolderRunConditions {
public:
    // `on_pause_if` hears true when the condition starts to hold, false when
    // it stops or is removed.
    explicit FolderRunConditions(std::function<void(bool)> on_pause_if);
    FolderRunConditions(const FolderRunConditions&) = delete;
    FolderRunConditions& operator=(const FolderRunConditions&) = delete;

    // Registers the condition from the setting's text and checks it at once
    // against the tags last seen (a tag the device does not have is checked
    // as empty). Every "=" after the first is dropped; a text without "="
    // removes the condition.
    void SetPauseIf(const std::string& text);
    // The device's tags changed: every condition is checked again.
    void CheckAgentTags(const AgentTags& tags);
    const AgentTags& GetAgentTags() const { return agent_tags_; }

    bool IsNetworkAllowed(int32_t connection_type, const std::string& wifi_name) const;
    void SetMinAllowedInterface(int32_t type) { min_allowed_interface_ = type; }
    bool AddAllowedSsid(const std::string& name) { return allowed_ssids_.insert(name).second; }
    bool RemoveAllowedSsid(const std::string& name) { return allowed_ssids_.erase(name) != 0; }
    void ClearAllowedSsids() { allowed_ssids_.clear(); }

private:
    std::function<void(bool)> on_pause_if_;
    TagCallbackList tag_callbacks_;
    AgentTags agent_tags_;
    int32_t min_allowed_interface_ = 0;
    std::set<std::string> allowed_ssids_;
};
