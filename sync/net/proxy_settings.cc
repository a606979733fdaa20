/*
 * Holds the process's single set of proxy values and binds each one to a setting name, flags and,
 * for type and port, a validator. The table is registered during static initialisation, so it
 * exists before main. Settings code reaches the values through the table's pointers into g_proxy,
 * while the network layer takes its own snapshot of them through CopyProxySettings.
 */
#include "sync/net/proxy_settings.h"

#include "sync/net/network_config.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/setting_validators.h"

ProxySettings g_proxy;

namespace {

constinit SettingEntry g_proxyEntries[] = {
    {"proxy.proxy", &g_proxy.proxy, kSettingRawText | kSettingExported | kSettingRestrictable, 0, 0,
     nullptr, nullptr},
    {"proxy.type", &g_proxy.type, kSettingInt32 | kSettingExported | kSettingRestrictable, 0, 0,
     nullptr, ValidateProxyType},
    {"proxy.port", &g_proxy.port, kSettingInt32 | kSettingExported | kSettingRestrictable, 0, 8080,
     nullptr, ValidatePort},
    {"proxy.auth", &g_proxy.auth, kSettingBool | kSettingExported | kSettingRestrictable, 0, 0,
     nullptr, nullptr},
    {"proxy.p2p", &g_proxy.p2p, kSettingBool | kSettingExported | kSettingRestrictable, 0, 0,
     nullptr, nullptr},
    {"proxy.resolve", &g_proxy.resolve, kSettingBool | kSettingExported | kSettingRestrictable, 0,
     0, nullptr, nullptr},
    {"proxy.username", &g_proxy.username, kSettingRawText | kSettingExported | kSettingRestrictable,
     0, 0, nullptr, nullptr},
    {"proxy.password", &g_proxy.password, kSettingRawText | kSettingExported | kSettingRestrictable,
     0, 0, nullptr, nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
};

SettingsTable g_proxyTable = {&g_proxy, true, g_proxyEntries};

// Initialisers in one source file run from top to bottom, so this must stay below g_proxyTable and
// the entries it points to.
const bool g_registered = [] {
    RegisterSettingsTable(kProxySettingsTable, g_proxyTable);
    return true;
}();

}  // namespace

SettingsTable& ProxySettingsTable() {
    (void)g_registered;
    return g_proxyTable;
}

// Each value is read separately, so the copy is consistent only while the network lock keeps
// writers out. The p2p setting is not among the copied values.
void CopyProxySettings(NetworkConfig* config) {
    config->proxy_type = g_proxy.type.load();
    config->proxy_host = g_proxy.proxy.Copy();
    config->proxy_port = g_proxy.port.load();
    config->proxy_resolve = g_proxy.resolve.load();
    config->proxy_auth = g_proxy.auth.load();
    config->proxy_user = g_proxy.username.Copy();
    config->proxy_password = g_proxy.password.Copy();
}
