// Weekly bandwidth rules: when to pause or limit the core. Only the
// per-second entry, the stored form and the rules as the user interface
// gives them exist so far; rules are kept as they were given or read, so
// that saving loses none of them.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <cstdint>

#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"

class SpeedScheduler {
public:
    void OnSecondsTick() {}
    // "enabled", "global_up", "global_down" and "rules", into an open
    // dictionary.
    void Save(SyncSerializer& out) const {
        out.AppendString("enabled").AppendInt64(enabled_);
        out.AppendString("global_up").AppendInt64(global_up_);
        out.AppendString("global_down").AppendInt64(global_down_);
        out.AppendString("rules").AppendEntity(rules_);
    }
    // The stored schedule; null or missing values give the defaults (off, no
    // limits, no rules).
    void Load(const BencodedDict* in) {
        enabled_ = in ? in->GetInt64("enabled", 0) : 0;
        global_up_ = in ? in->GetInt64("global_up", 0) : 0;
        global_down_ = in ? in->GetInt64("global_down", 0) : 0;
        rules_ = BencodedList();
        if (const BencodedList* rules = in ? in->GetList("rules") : nullptr)
            rules_.CopyFrom(*rules);
    }
    bool IsEnabled() const { return enabled_ != 0; }
    // The limit used when no rule applies, in bytes per second: -1 none, 0
    // leaves the limit as it is. There are no rules to apply again yet.
    void SetGlobalDownloadLimit(int64_t limit) { SetLimit(global_down_, limit); }
    void SetGlobalUploadLimit(int64_t limit) { SetLimit(global_up_, limit); }
    int64_t GetGlobalDownloadLimit() const { return global_down_; }
    int64_t GetGlobalUploadLimit() const { return global_up_; }
    // A list of rules turns the schedule on; any other value changes
    // nothing.
    void SetRules(const BencEntity& rules) {
        const BencodedList* list = rules.AsList();
        if (list == nullptr) return;
        rules_ = BencodedList();
        rules_.CopyFrom(*list);
        enabled_ = 1;
    }
    void Disable() { enabled_ = 0; }
    const BencodedList& GetRules() const { return rules_; }

private:
    static void SetLimit(int64_t& stored, int64_t limit) {
        if (limit == 0) return;
        stored = limit < 0 ? 0 : limit;
    }

    int64_t enabled_ = 0;
    int64_t global_up_ = 0;
    int64_t global_down_ = 0;
    BencodedList rules_;
};
