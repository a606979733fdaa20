// The web UI's settings table (ids 0x10000 + position) and the checks it
// uses. Values are written under the network lock; integer values are
// atomics that the HTTP server reads without it. Process-wide like the
// process's one HTTP server and the settings file it is saved in.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "sync/settings/global_settings.h"
#include "sync/settings/setting_value.h"

struct WebuiSettings {
    std::atomic<uint8_t> enable;
    std::atomic<bool> token_auth;
    SettingText username;
    SettingText password;
    SettingBytes hashword;
    SettingText salt;
    SettingText restrict;
    std::atomic<int32_t> port;
    std::atomic<uint8_t> only_localhost;
    SettingText update_message;
};

extern WebuiSettings g_webui;

SettingsTable& WebuiSettingsTable();

// 0 for a non-empty user name, 2 for the empty text.
int ValidateWebuiUsername(const std::string& text);
// 0 for the empty text or a comma-separated list whose every entry is an IPv4
// address other than 0.0.0.0 (optionally "/" a prefix length 1..31 or "/" a
// contiguous dotted mask) or an IPv6 address; 1 for a malformed entry or
// prefix length; 2 for 0.0.0.0 or a bad mask.
int ValidateAddressList(const std::string& text);
