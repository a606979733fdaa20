/*
 * Keeps one process-wide copy of the web server's configuration values and of the empty-password
 * switch; one mutex guards both, and values go in and out as whole copies, never as references.
 */
#include "sync/http/webui_config_values.h"

#include <mutex>

namespace {
std::mutex g_mutex;
WebuiConfigValues g_values;
bool g_allowEmptyPassword = true;
}  // namespace

WebuiConfigValues GetWebuiConfigValues() {
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_values;
}

void SetWebuiConfigValues(const WebuiConfigValues& values) {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_values = values;
}

bool GetAllowEmptyPassword() {
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_allowEmptyPassword;
}

void SetAllowEmptyPassword(bool allow) {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_allowEmptyPassword = allow;
}
