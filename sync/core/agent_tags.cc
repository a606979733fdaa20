/*
 * Keeps the device's tags in a map by name and tells registered callbacks whether a tag's value
 * meets their condition. Load and Merge both store through SetTag, which decides whether a tag
 * counts as changed. The two classes are not connected here: storing a tag calls nobody, so
 * whoever changes the tags must then call CheckTagCallback or CheckAbsentTag. GetTagNames tells
 * which names are being watched.
 */
#include "sync/core/agent_tags.h"

#include <optional>
#include <utility>
#include <vector>

#include "sync/core/tag_condition.h"
#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"

const std::string kPauseIfTagKey = "pause_if";

std::pair<bool, AgentTags> AgentTags::Load(const BencodedList& list) {
    AgentTags tags;
    for (size_t i = 0; i < list.GetCount(); ++i) {
        const BencodedDict* dict = list.GetDictAt(i);
        if (!dict) return {false, AgentTags()};
        AgentTag tag;
        tag.name = dict->GetText("name");
        tag.value = dict->GetText("value");
        tag.modified = dict->GetInt64("modified", 0);
        if (tag.name.empty() || tag.value.empty()) return {false, AgentTags()};
        // Of two list elements with the same name, the later one wins if its value differs.
        tags.SetTag(tag);
    }
    return {true, std::move(tags)};
}

BencodedList AgentTags::ToBencoding() const {
    BencodedList list;
    for (const auto& [name, tag] : tags_) {
        BencodedDict* dict = list.AppendDict();
        dict->SetText("name", tag.name.c_str());
        dict->SetText("value", tag.value.c_str());
        dict->SetInt64("modified", tag.modified);
    }
    return list;
}

void AgentTags::Serialize(SyncSerializer& out) const {
    out.AppendString("tags");
    out.AppendToken(SyncSerializer::ListBegin);
    for (const auto& [name, tag] : tags_) {
        out.AppendToken(SyncSerializer::DictBegin);
        out.AppendString("name").AppendText(tag.name);
        out.AppendString("value").AppendText(tag.value);
        // Only the low 32 bits survive the cast: a time of 4294967301 would be written as 5.
        // ToBencoding keeps all 64.
        out.AppendString("modified").AppendUInt(static_cast<uint32_t>(tag.modified));
        out.AppendToken(SyncSerializer::DictEnd);
    }
    out.AppendToken(SyncSerializer::ListEnd);
}

bool AgentTags::Equals(const AgentTags& other) const {
    if (tags_.size() != other.tags_.size()) return false;
    auto a = tags_.begin();
    // Both maps are sorted by name and equally long, so walking them in step is enough. With {a,
    // b} against {a, c} the second pair differs by name and ends the walk.
    for (auto b = other.tags_.begin(); b != other.tags_.end(); ++a, ++b) {
        if (!(a->second == b->second)) return false;
    }
    return true;
}

const AgentTag& AgentTags::FindTag(const std::string& name) const {
    auto it = tags_.find(name);
    if (it != tags_.end()) return it->second;
    LogAlways("Not found tag %s", name.c_str());
    // Static because a reference is returned: it must outlive the call. A reference to a found
    // tag, by contrast, points into the map, and a later SetTag can change what it shows.
    static const AgentTag empty;
    return empty;
}

void AgentTags::SetTag(const AgentTag& tag) {
    auto it = tags_.find(tag.name);
    if (it == tags_.end()) {
        tags_.emplace(tag.name, tag);
    } else if (it->second.value != tag.value) {
        // Times are not compared. With value "1" at time 100 stored, "1" at 200 leaves time 100 in
        // place, while "2" at 50 replaces the tag and its time becomes 50.
        it->second = tag;
    }
}

void AgentTags::Merge(const AgentTags& other) {
    for (const auto& [name, tag] : other.tags_) {
        AgentTag copy = tag;
        // The copy takes the new time, as the other set is const. When the value is already
        // stored, SetTag drops the copy and this time with it.
        if (copy.modified <= 0) copy.modified = GetCachedWallSeconds();
        SetTag(copy);
    }
}

bool TagCallbackList::SetTagCallback(const std::string& key, const std::string& tag,
                                     const std::string& condition,
                                     std::function<void(bool)> callback) {
    if (tag.empty() || condition.empty()) return false;
    // The compiled form is thrown away: this only proves that the text compiles, and
    // CheckTagCallback compiles it again for each check.
    if (!TagCondition::Compile(condition)) {
        LogAlways("Invalid regex for tags %s", condition.c_str());
        return false;
    }
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        TagCallback& entry = it->second;
        // The new callback is dropped too in this case; the one registered first stays in use.
        if (entry.tag == tag && entry.condition == condition) return false;
        // Logged before the assignment below, which overwrites the old tag and condition shown
        // here. Neither the old nor the new callback is called on an update.
        LogAlways("Tag callback updated. Key: %s, tag: %s -> %s, condition: %s -> %s", key.c_str(),
                  entry.tag.c_str(), tag.c_str(), entry.condition.c_str(), condition.c_str());
        entry = TagCallback{tag, condition, std::move(callback)};
        return true;
    }
    // The callback is not run on adding, so it learns the tag's state only at the next check.
    entries_.emplace(key, TagCallback{tag, condition, std::move(callback)});
    LogAlways("Tag callback added. Key: %s, tag: %s, condition: %s", key.c_str(), tag.c_str(),
              condition.c_str());
    return true;
}

void TagCallbackList::RemoveTagCallback(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    LogAlways("Tag callback for %s removed", key.c_str());
    // The entry goes before the call, so a callback that changes the list
    // finds it already gone.
    std::function<void(bool)> callback = std::move(it->second.callback);
    entries_.erase(it);
    if (callback) callback(false);
}

void TagCallbackList::CheckTagCallback(const AgentTag& tag) {
    if (tag.name.empty()) return;
    // Copies first: a callback may change the list while the others wait.
    std::vector<std::pair<std::string, TagCallback>> watching;
    for (const auto& [key, entry] : entries_) {
        if (entry.tag == tag.name) watching.emplace_back(key, entry);
    }
    for (auto& [key, entry] : watching) {
        // Compiled from the stored text for each watcher; should that yield nothing, the callback
        // hears false.
        const std::optional<TagCondition> compiled = TagCondition::Compile(entry.condition);
        const bool matched = compiled && compiled->Matches(tag.value);
        LogAlways("check tag %s->%s, key: %s, condition: %s, matched: %d", tag.name.c_str(),
                  tag.value.c_str(), key.c_str(), entry.condition.c_str(), matched ? 1 : 0);
        if (entry.callback) entry.callback(matched);
    }
}

void TagCallbackList::CheckAbsentTag(const std::string& name) {
    // The empty value stands for a missing tag, as Load accepts no tag with an empty value. A
    // condition that matches empty text therefore answers true here.
    CheckTagCallback(AgentTag{name, "", 0});
}

std::set<std::string> TagCallbackList::GetTagNames() const {
    std::set<std::string> names;
    // Several keys may watch one tag; the set keeps its name once.
    for (const auto& [key, entry] : entries_) names.insert(entry.tag);
    return names;
}
