// The JSON configuration file ("sync.conf"): where it is looked for, its
// grammar, and the record it is read into. One SyncConfig is filled by one or
// more ParseFile calls at core start, before the storage folder is fixed; the
// apply passes (config_file_apply.cc) then turn it into settings and folders.
// The file is only ever read.
//
// Threads: loading and pass 1 run on the start-up thread before the core's
// threads exist; pass 2 runs inside the core's start and pass 3 on the core
// message thread. The record is not changed after the load.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/api/advanced_settings.h"
#include "sync/core/sync_core_listener.h"
#include "sync/management/management_server_config.h"
#include "sync/settings/sync_error.h"
#include "sync/util/byte_vector.h"
#include "sync/util/net/sock_addr.h"

class CommandLineArgs;
class ConfigCoreTarget;
class SyncManager;
class SyncSecret;
class TransferSettings;
class WebuiSettings;

// Process-wide values the file writes directly.
// Whether the desktop interface runs (set by the apply pass).
extern bool DesktopInterfaceEnabled;
// Whether a configuration file was read by the last load.
extern bool ConfigFileWasRead;

class SyncConfig : public SyncCoreListener {
public:
    // The longest device name the file may give, in bytes: other devices show
    // it, and a name is a label, not a document.
    static constexpr size_t kMaxDeviceNameBytes = 255;

    // The management server record; this build refuses a file that names a host.
    // The "management_server" section.
    using HVN = ManagementServerConfig;

    struct SharedFolder {
        std::string dir;
        std::string secret;
        bool use_relay_server = true;
        bool use_tracker = true;
        bool overwrite_changes = false;
        bool search_lan = true;
        bool use_sync_trash = true;
        bool selective_sync = false;
        std::vector<std::string> known_hosts;  // "host:port" as written
        // The share id the secret gives, as the parser found it; empty when
        // not worked out yet.
        ByteVector share_id;
        // The secret the parser made of `secret` (a key pair each), handed
        // to the core with the folder's first add; null after that or when
        // not made yet.
        std::shared_ptr<SyncSecret> parsed_secret;
    };

    // One address of the folder configuration: the parsed address in the slot
    // of its family, the "any" address of the other family in the other slot.
    struct ServerAddress {
        SockAddr ipv4;
        SockAddr ipv6;
    };

    class ConfigParser;

    SyncConfig();
    ~SyncConfig() override;
    SyncConfig(const SyncConfig&) = delete;
    SyncConfig& operator=(const SyncConfig&) = delete;

    // Reads one file into this record; false with error_text set on failure.
    bool ParseFile(const std::string& path);
    // "sync.conf" in the default storage folder, when it is there.
    bool Load();
    // "sync.conf" beside the program, when it is there.
    bool LoadFromExecutableFolder();
    // Fixes the process-wide storage folder to an existing directory unless it
    // is fixed already. A path too long for the storage folder is refused.
    bool CheckStoragePath(const std::string& path);
    bool IsWebUIEnabled() const;
    bool IsGuiEnabled() const;

    // ---- applying (config_file_apply.cc) ----
    // Pass 1: global, web UI, proxy and advanced settings; saves the settings.
    bool Apply(bool first_start);
    void ApplyProxy(bool first_start);
    // Pass 2: directory root, policy, whitelist and the core's settings layer.
    // The target is kept for pass 3.
    void ApplyToManager(bool first_start, ConfigCoreTarget& core);
    // Pass 2 as the core's start calls it.
    virtual void ApplyToManager(bool first_start, SyncManager* manager);
    // Pass 3: the core has loaded its state (once per start).
    void OnConfigLoaded() override;
    void ApplyDeviceAndFolders(bool file_read, ConfigCoreTarget& core);
    // The web UI's record that the process's settings file keeps (and that
    // the program's web server takes): the bound one, or one made and bound
    // now, which this record keeps alive.
    WebuiSettings& SettingsFileWebuiRecord();

    // ---- the record ----
    std::shared_ptr<HVN> management_server;
    // The advanced settings the file gives, stored by Apply.
    AdvancedSettings advanced;
    std::string config_path;
    std::shared_ptr<TransferSettings> settings;       // the configuration-file layer
    std::shared_ptr<TransferSettings> root_settings;  // the catalogue's definitions
    bool loaded_from_default = false;
    std::string device_name;
    std::string storage_path;
    std::string directory_root;
    std::string cmd_pipe_name;
    int32_t directory_root_policy = 0;
    bool policy_given = false;
    int32_t listening_port = -1;
    int32_t use_upnp = -1;
    int32_t check_for_updates = -1;
    int32_t display_new_version = -1;
    bool use_gui = true;
    bool autostart = true;
    bool tray = true;
    bool credentials_given = false;
    std::string agree_to_EULA = "no";
    bool listen_given = false;
    std::string listen;
    std::string login;
    std::string password;
    std::string ssl_certificate;
    std::string ssl_private_key;
    bool force_https = false;
    std::string password_hash;
    std::string password_hash_unified;
    std::string password_hash_salt_unified;
    std::string proxy_type;
    std::string proxy_addr;
    int32_t proxy_port = 0;
    bool proxy_auth = false;
    bool proxy_resolve = false;
    std::string proxy_username;
    std::string proxy_password;
    int32_t upload_limit = -1;
    int32_t download_limit = -1;
    std::string error_text;
    std::vector<SharedFolder> shared_folders;
    std::vector<std::string> dir_whitelist;
    std::vector<ServerAddress> trackers;
    std::vector<ServerAddress> relays;
    std::vector<ServerAddress> mobile_push_proxies;

private:
    void ResetFileLayer();
    // Switches the web UI off when it would listen beyond this computer
    // without a password, whatever else the file says.
    void RefuseOpenWebuiWithoutPassword();
    // The folder_config lists as the default folder configuration of every
    // folder, when the file gives any.
    void InstallDefaultFolderConfig();
    // Each entry's share id, or empty for a secret that is not recognised.
    // Worked out once per pass 3: the folder steps below take it in entry order.
    std::vector<ByteVector> EntryShareIds() const;
    void RemoveUnlistedFolders(ConfigCoreTarget& core, const std::vector<ByteVector>& ids);
    void AddListedFolders(ConfigCoreTarget& core, const std::vector<ByteVector>& ids);
    void ApplyFolderOptions(ConfigCoreTarget& core, const std::vector<ByteVector>& ids);

    ConfigCoreTarget* core_ = nullptr;  // from pass 2; outlives the record's use
    std::unique_ptr<ConfigCoreTarget> ownedCore_;
    std::shared_ptr<WebuiSettings> webui_record_;
};

// Reads the configuration files the command line names (or the default ones)
// into a new record. Prints the reason on standard output and answers null
// when a file fails.
std::shared_ptr<SyncConfig> LoadConfigFile(CommandLineArgs& args);

// The pid-file path the file named; when empty, "<storage>/sync.pid".
void SetPidFilePath(const std::string& path);
std::string GetPidFilePath();
