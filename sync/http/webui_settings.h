// The web UI's settings: the record of one web server (its login, its
// address, its switches), with the settings table over it (ids 0x10000 +
// position when it is the settings file's), the listen address kept beside
// the table, and the values the configuration file gives that have no entry.
// Each web server has its own record; the program's server shares its record
// with the process's settings file ("settings.dat"), which loads and saves
// the one record bound to it (BindSettingsFileWebui).
//
// Threads: values are written under the network lock; integer values are
// atomics that the HTTP server reads without it. The listen text is read and
// written under the network lock, the configuration's values under a mutex of
// their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sync/http/webui_config_values.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/setting_value.h"

class WebuiSettings : public std::enable_shared_from_this<WebuiSettings> {
public:
    static constexpr size_t kEntryCount = 10;
    static constexpr char kDefaultListen[] = "127.0.0.1:8888";

    // Every value at its default.
    WebuiSettings();
    // Unbinds the record from the settings file when it is the bound one.
    ~WebuiSettings();
    WebuiSettings(const WebuiSettings&) = delete;
    WebuiSettings& operator=(const WebuiSettings&) = delete;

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

    // The entries over the values above, ending with a null key.
    SettingsTable& table() { return table_; }

    // The listen text ("127.0.0.1:8888" until something else is set).
    std::string GetListen() const;
    void SetListen(const std::string& listen);

    WebuiConfigValues GetConfigValues() const;
    void SetConfigValues(const WebuiConfigValues& values);
    // True until the configuration file says otherwise.
    bool GetAllowEmptyPassword() const;
    void SetAllowEmptyPassword(bool allow);
    // The context text the web UI's context query answers (configuration key
    // "context"); empty until set.
    std::string GetContext() const;
    void SetContext(const std::string& context);

    // A login was set in this run (a password, or none on purpose).
    void NoteLoginSet() { login_set_ = true; }
    bool LoginSetInThisRun() const { return login_set_.load(); }

private:
    SettingEntry entries_[kEntryCount + 1];
    SettingsTable table_;
    std::string listen_ = kDefaultListen;
    mutable std::mutex config_mutex_;
    WebuiConfigValues config_;
    bool allow_empty_password_ = true;
    std::string context_;
    std::atomic<bool> login_set_{false};
};

// Makes `settings` the record that the process's settings file loads and
// saves as its web UI table (with "webui.listen"); null unbinds. Done at
// start-up, before any other thread reads the settings.
void BindSettingsFileWebui(WebuiSettings* settings);
// The record bound to the settings file; null when none is, or when nothing
// owns it any more.
std::shared_ptr<WebuiSettings> SettingsFileWebui();

// 0 for a non-empty user name, 2 for the empty text.
int ValidateWebuiUsername(const std::string& text);
// 0 for the empty text or a comma-separated list whose every entry is an IPv4
// address other than 0.0.0.0 (optionally "/" a prefix length 1..31 or "/" a
// contiguous dotted mask) or an IPv6 address; 1 for a malformed entry or
// prefix length; 2 for 0.0.0.0 or a bad mask.
int ValidateAddressList(const std::string& text);
