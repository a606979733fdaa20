// Notifications for the user: the messages the maker sends ("marketing") and
// those the core raises itself ("local"). Only the per-second entry and the
// stored form exist so far; the stored lists are kept as they were read, so
// that saving loses none of them.
//
// Threads: core message thread (under the core lock).
#pragma once

#include "sync/util/benc_entity.h"

class EventNotificationsController {
public:
    void OnSecondsTick() {}
    // Writes "marketing" and "local" into `out` when there are any.
    void Save(BencodedDict& out) const {
        for (const char* key : {"marketing", "local"})
            if (const BencEntity* value = stored_.Find(key)) out.InsertCopy(key, *value);
    }
    // Takes "marketing" and "local" of the stored dictionary; null clears.
    void Load(const BencodedDict* in) {
        stored_ = BencodedDict();
        if (in == nullptr) return;
        for (const char* key : {"marketing", "local"})
            if (const BencEntity* value = in->Find(key)) stored_.InsertCopy(key, *value);
    }

private:
    BencodedDict stored_;
};
