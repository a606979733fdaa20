/*
 * Holds the current link in one atomic pointer that is never null; release and acquire publish a
 * fully built link.
 */
#include "sync/settings/settings_core_link.h"

#include <atomic>

namespace {

SettingsCoreLink g_default_link;
std::atomic<SettingsCoreLink*> g_link{&g_default_link};

}  // namespace

SettingsCoreLink& GetSettingsCoreLink() {
    return *g_link.load(std::memory_order_acquire);
}

void SetSettingsCoreLink(SettingsCoreLink* link) {
    g_link.store(link != nullptr ? link : &g_default_link, std::memory_order_release);
}
