// Current notifications for the user; only the per-second entry exists so far.
#pragma once

class EventNotificationsController {
public:
    void OnSecondsTick() {}
};
