// The user's notifications as the local API's commands reach them: list them,
// remove one by id, and add one made from its stored form. The notifications
// controller fills it; the null form holds none, finds none and adds none.
//
// Threads: core message thread, core lock held.
#pragma once

#include <string>

#include "sync/util/benc_entity.h"

class UserNotifications {
public:
    virtual ~UserNotifications() = default;
    // Appends every current notification, each written by itself.
    virtual void Write(BencodedList& out) = 0;
    // 0 when a notification with the id was found and removed, 1 otherwise.
    virtual int32_t Delete(const std::string& id) = 0;
    // A marketing notification made from one message in the message
    // server's form ("type" 1 to 5); false when none can be made of it or its
    // time to live has passed.
    virtual bool AddMarketing(const BencodedDict& message) = 0;
};

class NullUserNotifications : public UserNotifications {
public:
    void Write(BencodedList&) override {}
    int32_t Delete(const std::string&) override { return 1; }
    bool AddMarketing(const BencodedDict&) override { return false; }
};
