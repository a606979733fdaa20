// The proxy part of the network layer's configuration, shown to the rest of
// the system as the proxy settings table (table 2 of the global settings,
// registered when the program starts). Written under the network lock.
// Process-wide: the proxy is the machine's way out, saved in the program's
// settings file.
#pragma once

#include <atomic>
#include <cstdint>

#include "sync/settings/setting_value.h"

struct ProxySettings {
    SettingText proxy;
    std::atomic<int32_t> type;
    std::atomic<int32_t> port;
    std::atomic<bool> auth;
    std::atomic<bool> p2p;
    std::atomic<bool> resolve;
    SettingText username;
    SettingText password;
};

extern ProxySettings g_proxy;

struct NetworkConfig;
// Copies the proxy settings into the network configuration, where
// connections read them.
void CopyProxySettings(NetworkConfig* config);

struct SettingsTable;
// The proxy's settings table, registered as table 2 of the global settings.
SettingsTable& ProxySettingsTable();
