// Agent tags: name/value pairs that describe this device as a whole, delivered
// by the local API, the management server and the state file, and the
// per-folder list of callbacks that react to them (a regular expression over
// one tag's value, re-evaluated whenever that tag is checked).
//
// Threads: neither class holds a lock. Users run on the core message thread or
// hold the core lock. Callbacks run synchronously on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

class BencodedList;
class SyncSerializer;

struct AgentTag {
    std::string name;
    std::string value;
    // Unix seconds of the last change; 0 when unknown.
    int64_t modified = 0;

    // Names and values only: the time of the change does not make a tag differ.
    bool operator==(const AgentTag& other) const {
        return name == other.name && value == other.value;
    }
};

// A set of tags keyed by name (byte order), at most one per name. A value:
// copied, compared and replaced whole.
class AgentTags {
public:
    // All or nothing: a list element that is not a dictionary, or has an empty
    // "name" or "value", refuses the whole list ({false, empty set}).
    static std::pair<bool, AgentTags> Load(const BencodedList& list);

    // [{"name", "value", "modified"}...] in name order.
    BencodedList ToBencoding() const;
    // The key "tags" and its list inside an enclosing dictionary of the state
    // file. Each tag's keys stand in the order name, value, modified, and
    // "modified" is written as its low 32 bits, unsigned.
    void Serialize(SyncSerializer& out) const;

    bool Equals(const AgentTags& other) const;
    // The tag of exactly that name, else (logged) one shared empty tag.
    const AgentTag& FindTag(const std::string& name) const;
    // Same name and value: the stored tag (and its time) stays. Same name,
    // other value: replaced. New name: inserted.
    void SetTag(const AgentTag& tag);
    // Every tag of the other set; a time of 0 or less becomes the current time.
    void Merge(const AgentTags& other);

    size_t Size() const { return tags_.size(); }
    bool Empty() const { return tags_.empty(); }
    std::map<std::string, AgentTag>::const_iterator begin() const { return tags_.begin(); }
    std::map<std::string, AgentTag>::const_iterator end() const { return tags_.end(); }

private:
    std::map<std::string, AgentTag> tags_;
};

struct TagCallback {
    std::string tag;
    // A regular expression (TagCondition: the ECMAScript grammar, as far as a
    // condition needs it), case-sensitive, matched against the whole value.
    std::string condition;
    std::function<void(bool)> callback;
};

// A folder's callbacks keyed by the feature that registered them. Every stored
// condition compiles: a bad one is refused at registration.
class TagCallbackList {
public:
    // True when an entry was added or changed. An empty tag or condition, a
    // condition that does not compile (logged), or an identical tag and
    // condition under the key answer false and leave the list as it was.
    bool SetTagCallback(const std::string& key, const std::string& tag,
                        const std::string& condition, std::function<void(bool)> callback);
    // Tells the removed callback false once; an unknown key does nothing.
    void RemoveTagCallback(const std::string& key);
    // Calls, in key order, every callback watching the tag's name with whether
    // the condition matches the whole value.
    void CheckTagCallback(const AgentTag& tag);
    // As CheckTagCallback with an empty value.
    void CheckAbsentTag(const std::string& name);
    std::set<std::string> GetTagNames() const;

    size_t Size() const { return entries_.size(); }

private:
    std::map<std::string, TagCallback> entries_;
};

// The key of the folder setting that pauses a folder while a tag matches.
extern const std::string kPauseIfTagKey;
