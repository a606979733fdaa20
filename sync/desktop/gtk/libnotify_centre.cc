/*
 * Shows notifications through libnotify and keeps a reference to those still open in live_, oldest
 * first. Show builds one, gives it a default action carrying its slot, and queues it once the
 * service has taken it; OnAction passes the slot to clicked_, and OnClosed takes the notification
 * out again. The callbacks hold a plain pointer to the centre, so signal handlers are disconnected
 * before a reference is dropped.
 */
#include "sync/desktop/gtk/libnotify_centre.h"

#include <glib.h>
#include <libnotify/notify.h>

#include <algorithm>

#include "sync/logging/pnlog.h"

// Data of one notification's action, allocated in Show and freed by the destroy function given
// with it.
struct LibnotifyCentre::Action {
    LibnotifyCentre* centre;
    uint32_t slot;
};

LibnotifyCentre::LibnotifyCentre(const std::string& application,
                                 std::function<void(uint32_t)> clicked)
    : clicked_(std::move(clicked)) {
    // libnotify is initialised once per process, so an earlier initialisation is kept. A failure
    // is logged and construction goes on.
    if (!notify_is_initted() && !notify_init(application.c_str()))
        LogMessage(LOG_NOTIFICATIONS, "Desktop notifications: the notification service is missing");
    GList* caps = notify_get_server_caps();
    for (GList* cap = caps; cap != nullptr; cap = cap->next)
        if (g_strcmp0(static_cast<const char*>(cap->data), "body-markup") == 0) body_markup_ = true;
    g_list_free_full(caps, g_free);
}

LibnotifyCentre::~LibnotifyCentre() {
    for (NotifyNotification* notification : live_) {
        g_signal_handlers_disconnect_by_data(notification, this);
        g_object_unref(notification);
    }
}

bool LibnotifyCentre::Show(const std::string& group, const std::string& title,
                           const std::string& text, uint32_t slot) {
    (void)group;
    // Escaping keeps an ampersand in a file name literal where the service parses markup;
    // elsewhere it would show the entity itself.
    gchar* body = body_markup_ ? g_markup_escape_text(text.c_str(), -1) : g_strdup(text.c_str());
    NotifyNotification* notification = notify_notification_new(title.c_str(), body, nullptr);
    g_free(body);
    notify_notification_set_app_name(notification, g_get_application_name());
    auto* action = new Action{this, slot};
    notify_notification_add_action(
        notification, "default", "Open",
        reinterpret_cast<NotifyActionCallback>(&LibnotifyCentre::OnAction), action,
        [](gpointer data) { delete static_cast<Action*>(data); });
    g_signal_connect(notification, "closed", G_CALLBACK(&LibnotifyCentre::OnClosed), this);
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) {
        LogMessage(LOG_NOTIFICATIONS, "Desktop notifications: not shown: %s",
                   error != nullptr ? error->message : "no reason given");
        g_clear_error(&error);
        g_signal_handlers_disconnect_by_data(notification, this);
        g_object_unref(notification);
        return false;
    }
    // Queued after a successful show, so a failed one, released above, is not in live_.
    live_.push_back(notification);
    // The oldest gives way when live_ exceeds kSlots, which bounds the references held.
    if (live_.size() > DesktopNotifications::kSlots) {
        NotifyNotification* oldest = live_.front();
        live_.pop_front();
        g_signal_handlers_disconnect_by_data(oldest, this);
        g_object_unref(oldest);
    }
    return true;
}

void LibnotifyCentre::OnAction(NotifyNotification*, char*, void* data) {
    auto* action = static_cast<Action*>(data);
    if (action->centre->clicked_) action->centre->clicked_(action->slot);
}

void LibnotifyCentre::OnClosed(NotifyNotification* notification, void* data) {
    auto* centre = static_cast<LibnotifyCentre*>(data);
    auto it = std::find(centre->live_.begin(), centre->live_.end(), notification);
    if (it == centre->live_.end()) return;
    // Ownership passes from live_ to the idle callback below.
    centre->live_.erase(it);
    g_signal_handlers_disconnect_by_data(notification, centre);
    // Later: the closing signal is still being emitted on it.
    g_idle_add(
        [](gpointer object) {
            g_object_unref(object);
            return G_SOURCE_REMOVE;
        },
        notification);
}
