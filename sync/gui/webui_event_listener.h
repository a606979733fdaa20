// The browser web UI's receiver of numbered user-interface events: hands each
// to the web server, whose sessions keep them (bounded) for the pages' long
// polls. Owned by the manager and registered with the core as a listener
// while the web server exists.
//
// Threads: Callback where the core raises its events; the web server takes
// its network lock.
#pragma once

#include <memory>

#include "sync/gui/ui_events.h"

class WebServer;

class WebUIEventListener : public SyncUIEventCallbackListener {
public:
    explicit WebUIEventListener(std::weak_ptr<WebServer> server) : server_(std::move(server)) {}
    bool Callback(int32_t event, const std::string& value, bool can_deferred) override;

private:
    std::weak_ptr<WebServer> server_;
};
