#include "sync/gui/ui_front_end.h"

#include <cstdlib>

#include "sync/lang/language_table.h"
#include "sync/logging/pnlog.h"

std::string HeadlessUiFrontEnd::GetFullUserName() {
    DebugLog(LOG_JS, "UI: no desktop: the user's full name is not known");
    return std::string();
}

bool HeadlessUiFrontEnd::IsCheckForUpdateEnabled() {
    DebugLog(LOG_JS, "UI: no desktop: no automatic update check");
    return false;
}

bool HeadlessUiFrontEnd::IsAutoStartEnabled() {
    DebugLog(LOG_JS, "UI: no desktop: no start at login");
    return false;
}

void HeadlessUiFrontEnd::SetCheckForUpdate(bool enabled) {
    DebugLog(LOG_JS, "UI: no desktop: automatic update check not set (%d)", enabled ? 1 : 0);
}

void HeadlessUiFrontEnd::SetAutoStart(bool enabled) {
    DebugLog(LOG_JS, "UI: no desktop: start at login not set (%d)", enabled ? 1 : 0);
}

bool HeadlessUiFrontEnd::CheckForUpdates() {
    DebugLog(LOG_JS, "UI: no desktop: no update framework to check");
    return false;
}

void HeadlessUiFrontEnd::RevealInFinder(const std::string& path,
                                        const std::vector<std::string>& names) {
    LogMessage(LOG_JS, "UI: no desktop to show %s (%d items) in", path.c_str(),
               static_cast<int>(names.size()));
}

// The language table's own packing, so that an id the API stores names the
// archive's file: "ptBR" must stay "ptBR", not become "ptbr". The default
// (a negative id) is shown as English, the language it loads here.
std::string HeadlessUiFrontEnd::LanguageIdToCode(int32_t id) {
    return id < 0 ? std::string("en") : ::LanguageIdToCode(id);
}

int32_t HeadlessUiFrontEnd::LanguageCodeToId(const std::string& code) {
    return ::LanguageCodeToId(code);
}

void HeadlessUiFrontEnd::LoadLanguage(int32_t id) {
    // The core's own texts follow at once; the interface's translations are
    // read at the next start.
    if (!::LoadLanguage(id))
        LogMessage(LOG_JS, "UI: no core texts to load language %s into",
                   LanguageIdToCode(id).c_str());
}

void HeadlessUiFrontEnd::SetTheme(int32_t theme) {
    LogMessage(LOG_JS, "UI: no desktop window to take theme %d", theme);
}

std::string HeadlessUiFrontEnd::GetTempDirectory() {
    const char* dir = getenv("TMPDIR");
    return dir != nullptr && *dir == '/' ? std::string(dir) : std::string("/tmp");
}

void HeadlessUiFrontEnd::OnUIMessage(uint32_t, uint64_t, void*) {}
