// Desktop notifications through the session's notification service
// (libnotify). Each notification carries a default action; taking it calls
// `clicked` with the notification's slot on the main thread.
//
// The body is escaped when the service reads markup, so a folder or file
// name is always shown as the text it is.
//
// Threads: main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "sync/desktop/desktop_notifications.h"

typedef struct _NotifyNotification NotifyNotification;

class LibnotifyCentre final : public NotificationCentre {
public:
    LibnotifyCentre(const std::string& application, std::function<void(uint32_t)> clicked);
    ~LibnotifyCentre() override;
    LibnotifyCentre(const LibnotifyCentre&) = delete;
    LibnotifyCentre& operator=(const LibnotifyCentre&) = delete;

    bool Show(const std::string& group, const std::string& title, const std::string& text,
              uint32_t slot) override;

    // Whether the service reads markup in bodies ("body-markup").
    bool ServiceReadsMarkup() const { return body_markup_; }

private:
    struct Action;
    static void OnAction(NotifyNotification* notification, char* action, void* data);
    static void OnClosed(NotifyNotification* notification, void* data);

    std::function<void(uint32_t)> clicked_;
    bool body_markup_ = false;
    // Shown and not yet closed; as many as the ring has slots.
    std::deque<NotifyNotification*> live_;
};
