/*
 * Holds at most one link for the core and one for the page and passes each on when its wait ends;
 * a newer link overwrites the held one.
 */
#include "sync/desktop/link_handover.h"

#include <utility>

#include "sync/logging/pnlog.h"

// Links carry secrets: the log says only where one went.

void DesktopLinkHandover::HandOver(const std::string& link) {
    if (core_ready_ && open_(link)) return;
    LogAlways("Desktop: a link waits for the core");
    for_core_ = link;
}

void DesktopLinkHandover::CoreReady() {
    core_ready_ = true;
    // The slot is emptied before the call, so a link that still cannot be opened is stored again
    // by HandOver and not wiped afterwards.
    if (!for_core_.empty()) HandOver(std::exchange(for_core_, std::string()));
}

void DesktopLinkHandover::ForPage(const std::string& link) {
    if (page_reloading_) {
        LogAlways("Desktop: a link waits for the page to load");
        for_page_ = link;
        return;
    }
    to_page_(link);
}

void DesktopLinkHandover::PageReloaded() {
    page_reloading_ = false;
    if (!for_page_.empty()) to_page_(std::exchange(for_page_, std::string()));
}
