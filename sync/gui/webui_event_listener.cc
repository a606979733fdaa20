/*
 * Passes an event on while the web server lives; once it is gone, reports false.
 */
#include "sync/gui/webui_event_listener.h"

#include "sync/http/web_server.h"

bool WebUIEventListener::Callback(int32_t event, const std::string& value, bool can_deferred) {
    std::shared_ptr<WebServer> server = server_.lock();
    if (!server) return false;
    server->OnUIEvent(event, value, can_deferred);
    return true;
}
