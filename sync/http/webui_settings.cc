#include "sync/http/webui_settings.h"

#include <arpa/inet.h>

#include <string_view>

#include "sync/http/webui_server_settings.h"
#include "sync/settings/setting_validators.h"
#include "sync/settings/settings_file.h"
#include "sync/util/net/address_list.h"

WebuiSettings g_webui;

namespace {

constinit SettingEntry g_webuiEntries[] = {
    {"webui.enable", &g_webui.enable, kSettingInt8 | kSettingExported | kSettingRestrictable, 0, 0,
     nullptr, ValidateFlag},
    {"webui.token_auth", &g_webui.token_auth,
     kSettingBool | kSettingExported | kSettingRestrictable, 0, 1, nullptr, nullptr},
    {"webui.username", &g_webui.username, kSettingRawText | kSettingExported | kSettingRestrictable,
     0, 0, "admin", ValidateWebuiUsername},
    {"webui.password", &g_webui.password, kSettingRawText | kSettingRestrictable, 0, 0, nullptr,
     nullptr, SetWebuiPassword},
    {"webui.hashword", &g_webui.hashword, kSettingBytes, 0, 0, nullptr, nullptr},
    {"webui.salt", &g_webui.salt, kSettingRawText, 0, 0, nullptr, nullptr},
    {"webui.restrict", &g_webui.restrict, kSettingRawText | kSettingExported | kSettingRestrictable,
     0, 0, nullptr, ValidateAddressList},
    {"webui.port", &g_webui.port, kSettingInt32 | kSettingExported | kSettingRestrictable, 0, 8888,
     nullptr, ValidatePort},
    {"webui.only_localhost", &g_webui.only_localhost,
     kSettingInt8 | kSettingExported | kSettingRestrictable, 0, 1, nullptr, ValidateFlag},
    {"webui.update_message", &g_webui.update_message, kSettingRawText | kSettingExported, 0, 0,
     nullptr, nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
};

SettingsTable g_webuiTable = {&g_webui, true, g_webuiEntries};

const bool g_registered = [] {
    RegisterSettingsTable(kWebuiSettingsTable, g_webuiTable);
    // The listen address is kept in the settings file beside the table.
    RegisterSettingsFileExtra({LoadWebuiListen, SaveWebuiListen});
    return true;
}();

constexpr int kAccepted = 0;
constexpr int kMalformed = 1;
constexpr int kBadValue = 2;

// A prefix length in decimal digits only, 1..31.
int CheckPrefixLength(std::string_view digits) {
    if (digits.empty() || digits.size() > 2) return kMalformed;
    int length = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return kMalformed;
        length = length * 10 + (c - '0');
    }
    return length >= 1 && length <= 31 ? kAccepted : kMalformed;
}

int CheckDottedMask(const std::string& text) {
    in_addr mask{};
    if (inet_pton(AF_INET, text.c_str(), &mask) != 1) return kMalformed;
    uint32_t bits = ntohl(mask.s_addr);
    // Only the masks the list matcher uses: a list accepted with a mask it
    // skips (a single leading one bit) would shut every address out. All
    // ones stays refused here, as a prefix length of 32 is.
    return IsValidNetmask(bits) && bits != ~uint32_t{0} ? kAccepted : kBadValue;
}

int CheckEntry(const std::string& entry) {
    if (entry.find(':') != std::string::npos) {
        in6_addr address{};
        return inet_pton(AF_INET6, entry.c_str(), &address) == 1 ? kAccepted : kMalformed;
    }
    size_t slash = entry.find('/');
    std::string address_text = entry.substr(0, slash);
    in_addr address{};
    if (inet_pton(AF_INET, address_text.c_str(), &address) != 1) return kMalformed;
    if (address.s_addr == 0) return kBadValue;
    if (slash == std::string::npos) return kAccepted;
    std::string suffix = entry.substr(slash + 1);
    if (suffix.find('.') != std::string::npos) return CheckDottedMask(suffix);
    return CheckPrefixLength(suffix);
}

}  // namespace

SettingsTable& WebuiSettingsTable() {
    (void)g_registered;
    return g_webuiTable;
}

int ValidateWebuiUsername(const std::string& text) {
    return text.empty() ? kBadValue : kAccepted;
}

int ValidateAddressList(const std::string& text) {
    if (text.empty()) return kAccepted;
    if (text.find('\0') != std::string::npos) return kMalformed;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        int result = CheckEntry(text.substr(start, comma - start));
        if (result != kAccepted) return result;
        if (comma == std::string::npos) return kAccepted;
        start = comma + 1;
    }
}
