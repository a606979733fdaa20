/*
 * Keeps a process-wide atomic flag that LoadLanguage sets and IsLanguageLoaded reads.
 */
#include "sync/lang/load_language.h"

#include <atomic>

namespace {
std::atomic<bool> g_loaded{false};
}  // namespace

void LoadLanguage() {
    g_loaded.store(true);
}

bool IsLanguageLoaded() {
    return g_loaded.load();
}
