/*
 * Hands a request to end the application to the one installed handler, or logs it when none is
 * set.
 */
#include "sync/mac/terminate_application.h"

#include <memory>
#include <mutex>

#include "sync/logging/pnlog.h"

namespace {
using Handler = std::function<void(int32_t, const std::string&)>;
std::mutex g_mutex;
std::shared_ptr<const Handler> g_handler;
}  // namespace

void SetTerminateApplicationHandler(Handler handler) {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_handler = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
}

void TerminateApplication(int32_t exitCode, const std::string& reason) {
    // The copy keeps the handler alive and lets it run outside the lock, so it may itself call
    // SetTerminateApplicationHandler without a deadlock.
    std::shared_ptr<const Handler> handler;
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        handler = g_handler;
    }
    if (handler) {
        (*handler)(exitCode, reason);
    } else {
        LogMessage(LOG_CORE, "TerminateApplication: %d %s (no front end)", exitCode,
                   reason.c_str());
    }
}
