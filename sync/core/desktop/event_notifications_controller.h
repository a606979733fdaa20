// Notifications for the user: the messages the maker sends ("marketing") and
// those the core raises itself ("local"), each a dictionary with its "id".
// The stored lists are kept as they were read, so that saving loses none of
// them; the user interface lists them and removes one by its id.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <cstdint>
#include <string>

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

    // Every current notification, in its own form, as the list "value".
    void Write(BencodedDict& reply) const {
        BencodedList all;
        for (const char* key : {"marketing", "local"}) {
            const BencodedList* list = stored_.GetList(key);
            if (list == nullptr) continue;
            for (size_t i = 0; i < list->GetCount(); ++i)
                if (const BencEntity* item = list->GetAt(i)) {
                    BencEntity copy(*item);
                    all.Append(copy);
                }
        }
        reply.Insert("value", all);
    }
    // 0 once removed; SE_OBJECT_NOT_FOUND (9) for an id no notification has.
    int32_t DeleteNotification(const std::string& id) {
        for (const char* key : {"marketing", "local"}) {
            BencodedList* list = stored_.GetList(key);
            if (list == nullptr) continue;
            for (size_t i = 0; i < list->GetCount(); ++i) {
                const BencodedDict* item = list->GetDictAt(i);
                if (item != nullptr && item->GetText("id") == id) {
                    list->EraseAt(i);
                    return 0;
                }
            }
        }
        return 9;
    }

private:
    BencodedDict stored_;
};
