/*
 * Decides whether a tag condition pauses a folder and whether a network may be used. SetPauseIf
 * and CheckAgentTags may come in either order: the last tags are kept for a condition set later,
 * and new tags are run against the condition already registered.
 */
#include "sync/transfer/folder_run_conditions.h"

#include <utility>
#include <vector>

FolderRunConditions::FolderRunConditions(std::function<void(bool)> on_pause_if)
    : on_pause_if_(std::move(on_pause_if)) {}

void FolderRunConditions::SetPauseIf(const std::string& text) {
    std::vector<std::string> pieces(1);
    for (const char c : text) {
        if (c == '=') {
            pieces.emplace_back();
        } else {
            pieces.back().push_back(c);
        }
    }
    if (pieces.size() < 2) {
        tag_callbacks_.RemoveTagCallback(kPauseIfTagKey);
        return;
    }
    std::string condition;
    // The pieces after the tag name are joined without their separators: "os=a==b" gives the tag
    // "os" and the condition "ab".
    for (size_t i = 1; i < pieces.size(); ++i) condition += pieces[i];
    const bool registered = tag_callbacks_.SetTagCallback(
        kPauseIfTagKey, pieces[0], condition, [this](bool matched) { on_pause_if_(matched); });
    if (!registered) return;
    for (const auto& [name, tag] : agent_tags_) {
        if (name != pieces[0]) continue;
        tag_callbacks_.CheckTagCallback(tag);
        return;
    }
    tag_callbacks_.CheckAbsentTag(pieces[0]);
}

void FolderRunConditions::CheckAgentTags(const AgentTags& tags) {
    agent_tags_ = tags;
    std::set<std::string> present;
    for (const auto& [name, tag] : tags) {
        present.insert(name);
        tag_callbacks_.CheckTagCallback(tag);
    }
    // A registered tag missing from the new set gets no call in the loop above, so without this
    // step a condition that matched its old value would not hear that it is gone.
    for (const std::string& name : tag_callbacks_.GetTagNames())
        if (present.count(name) == 0) tag_callbacks_.CheckAbsentTag(name);
}

bool FolderRunConditions::IsNetworkAllowed(int32_t connection_type,
                                           const std::string& wifi_name) const {
    if (connection_type >= min_allowed_interface_) return true;
    return allowed_ssids_.count(wifi_name) != 0;
}
