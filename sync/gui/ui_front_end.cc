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

std::string HeadlessUiFrontEnd::LanguageIdToCode(int32_t id) {
    if (id == 0) return "en";
    std::string code;
    for (uint32_t packed = static_cast<uint32_t>(id); packed != 0; packed >>= 8) {
        const char c = static_cast<char>(packed & 0xFF);
        if (c < 'a' || c > 'z') return "en";
        code += c;
    }
    return code;
}

int32_t HeadlessUiFrontEnd::LanguageCodeToId(const std::string& code) {
    if (code.empty() || code.size() > 3 || code == "en") return 0;
    uint32_t packed = 0;
    for (size_t i = 0; i < code.size(); ++i) {
        char c = code[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c < 'a' || c > 'z') return 0;
        packed |= static_cast<uint32_t>(static_cast<unsigned char>(c)) << (8 * i);
    }
    return static_cast<int32_t>(packed);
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
