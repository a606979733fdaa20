/*
 * Logs title and text, then returns without waiting for a dismissal.
 */
#include "sync/mac/show_alert.h"

#include "sync/logging/pnlog.h"

void ShowAlert(const std::string& title, const std::string& text) {
    LogAlways("Alert: %s: %s", title.c_str(), text.c_str());
}
