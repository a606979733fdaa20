// Turning the configuration record into the system's state, in three passes:
// global settings at start (Apply), the core's directory root and settings
// layer inside its start (ApplyToManager), device name and folders once the
// core has loaded its state (OnConfigLoaded).
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sync/api/advanced_settings.h"
#include "sync/app/config_file.h"
#include "sync/core/core_lock.h"
#include "sync/core/folder_conflicts.h"
#include "sync/discovery/known_hosts.h"
#include "sync/http/webui_config_values.h"
#include "sync/http/webui_server_settings.h"
#include "sync/http/webui_settings.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/config_file_core_target.h"
#include "sync/settings/folder_config.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/setting_access.h"
#include "sync/settings/settings_file.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/net/sock_addr_parse.h"
#include "sync/util/path_macros.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/posix/util_posix.h"

namespace {

constexpr const char kDefaultWebuiListen[] = "127.0.0.1:8888";

// A store into the web UI or proxy table holds the network lock.
class SettingStore {
public:
    explicit SettingStore(const char* key) : SettingStore(FindSettingId(key)) {}
    void Int(int64_t value) {
        if (entry_) setting_access::StoreInteger(*entry_, value);
    }
    void Text(const std::string& text) {
        if (entry_) setting_access::Text(*entry_).Set(text);
    }
    // "None": an empty text is stored as no value at all.
    void TextOrNone(const std::string& text) {
        if (!entry_) return;
        if (text.empty())
            setting_access::Text(*entry_).SetNull();
        else
            setting_access::Text(*entry_).Set(text);
    }
    void ClearBytes() {
        if (entry_) setting_access::Bytes(*entry_).Clear();
    }
    int64_t IntValue() const { return entry_ ? setting_access::IntegerValue(*entry_) : 0; }
    bool HasBytes() const { return entry_ && setting_access::Bytes(*entry_).Get() != nullptr; }

private:
    explicit SettingStore(uint32_t id)
        : entry_(id != kSettingIdNotFound ? GetSettingEntry(id) : nullptr), lock_(id) {
        SOFT_ASSERT(entry_ != nullptr);
    }

    SettingEntry* entry_;
    SettingLock lock_;
};

std::string ShareKey(const ByteVector& id) {
    return std::string(id.begin(), id.end());
}

bool IsLoopbackListen(const std::string& listen) {
    SockAddr address;
    if (ParseSockAddr(listen, &address)) {
        if (address.family == AF_INET) return (address.GetIPv4() >> 24) == 127;
        static const uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return memcmp(address.address, kLoopback6, 16) == 0;
    }
    size_t colon = listen.rfind(':');
    return listen.substr(0, colon) == "localhost";
}

}  // namespace

bool SyncConfig::Apply(bool first_start) {
    advanced.Apply();
    if (upload_limit >= 0 || first_start)
        SettingStore("max_ul_rate").Int(upload_limit > 0 ? upload_limit : 0);
    if (download_limit >= 0 || first_start)
        SettingStore("max_dl_rate").Int(download_limit > 0 ? download_limit : 0);
    if (listening_port >= 0 || first_start)
        SettingStore("bind_port").Int(listening_port > 0 ? listening_port : 0);
    if (listening_port >= 0) SetSettingReadOnly("bind_port", true);
    if (use_upnp != -1 || first_start) SettingStore("upnp").Int(use_upnp != 0 ? 1 : 0);
    if (check_for_updates != -1)
        SettingStore("check_update").Int(check_for_updates != 0 ? 1 : 0);
    else if (first_start)
        SettingStore("check_update").Int(1);
    if (display_new_version != -1 || first_start)
        SettingStore("display_new_version").Int(display_new_version != 0 ? 1 : 0);
    if (agree_to_EULA == "yes") {
        SettingStore("is_firstrun_window_shown").Int(1);
        SettingStore("agreed_userterms_version").Int(1);
    }
    DesktopInterfaceEnabled = IsGuiEnabled();
    SettingStore("tray.show").Int(tray ? 1 : 0);
    SettingStore("webui.enable").Int(IsWebUIEnabled() ? 1 : 0);
    // The web UI's record that the settings file keeps, as SettingStore
    // reaches it.
    WebuiSettings& webui = SettingsFileWebuiRecord();
    if (!listen.empty())
        webui.SetListen(listen);
    else if (webui.GetListen().empty())
        webui.SetListen(kDefaultWebuiListen);

    WebuiConfigValues web;
    web.certificate_path = ssl_certificate;
    web.private_key_path = ssl_private_key;
    web.force_https = force_https;
    web.crypt_password_hash = password_hash;
    // Nothing here checks a crypt(3) hash: while it is set every login with
    // a password is refused, which the user would otherwise only see as a
    // login that never works.
    if (!password_hash.empty())
        LogAlways(
            "WebUI: the configuration sets \"password_hash\", which cannot be checked: every "
            "web UI login with a password is refused");
    web.unified_password_hash = password_hash_unified;
    web.unified_password_salt = password_hash_salt_unified;
    webui.SetConfigValues(web);
    SettingStore("is_webui_credentials_set").Int(1);
    if (credentials_given) {
        SettingStore("webui.username").Text(login);
        SettingStore("webui.password").Text(password);
        SetWebuiPassword(webui, password);
    } else if (first_start) {
        SettingStore("webui.hashword").ClearBytes();
    }
    RefuseOpenWebuiWithoutPassword();

    ApplyProxy(first_start);
    InstallDefaultFolderConfig();
    if (!config_path.empty())
        DebugLog(LOG_CORE | LOG_DETAIL2, "Configuration from file \"%s\" has been applied",
                 config_path.c_str());
    SaveSettings();
    return true;
}

WebuiSettings& SyncConfig::SettingsFileWebuiRecord() {
    if (!webui_record_) webui_record_ = SettingsFileWebui();
    if (!webui_record_) {
        webui_record_ = std::make_shared<WebuiSettings>();
        BindSettingsFileWebui(webui_record_.get());
    }
    return *webui_record_;
}

void SyncConfig::InstallDefaultFolderConfig() {
    if (trackers.empty() && relays.empty() && mobile_push_proxies.empty()) return;
    auto lists = [](const std::vector<ServerAddress>& addresses) {
        std::vector<ServerAddressList::AddressPair> pairs;
        for (const ServerAddress& address : addresses)
            pairs.emplace_back(address.ipv4, address.ipv6);
        ServerAddressList list;
        list.SetFromAddresses(pairs);
        return list;
    };
    auto config = std::make_shared<FolderConfig>(FolderConfig::kSourceConfigFile);
    config->SetLists(lists(trackers), lists(relays), lists(mobile_push_proxies));
    // Every folder uses the file's servers; a management server's lists do
    // not replace them.
    FolderConfig::SetDefaultConfig(config);
}

void SyncConfig::RefuseOpenWebuiWithoutPassword() {
    SettingStore enable("webui.enable");
    // Whether an empty password may log in is not asked: without any password
    // nothing else guards an address beyond this computer.
    if (enable.IntValue() == 0) return;
    WebuiSettings& webui = SettingsFileWebuiRecord();
    std::string address = webui.GetListen();
    if (IsLoopbackListen(address)) return;
    bool hasPassword =
        !password.empty() || !password_hash.empty() || !password_hash_unified.empty();
    // Without credentials in the file, the stored digest is the password,
    // unless it is the digest of an empty one.
    if (!credentials_given) hasPassword = hasPassword || HasStoredWebuiPassword(webui);
    if (hasPassword) return;
    // Anyone on the network could log in with an empty password.
    enable.Int(0);
    LogAlways(
        "WebUI: not listening on \"%s\": an address beyond this computer needs a password "
        "(webui section of the configuration file)",
        address.c_str());
}

void SyncConfig::ApplyProxy(bool first_start) {
    SettingStore type("proxy.type");
    if (proxy_type == "socks4")
        type.Int(1);
    else if (proxy_type == "socks5")
        type.Int(2);
    else if (proxy_type == "http_connect")
        type.Int(3);
    else if (!proxy_type.empty() || first_start)
        type.Int(0);
    if (!proxy_addr.empty() || first_start) SettingStore("proxy.proxy").TextOrNone(proxy_addr);
    SettingStore("proxy.p2p").Int(1);
    if (proxy_port != 0 || first_start) SettingStore("proxy.port").Int(proxy_port);
    SettingStore auth("proxy.auth");
    if (proxy_auth || first_start) auth.Int(proxy_auth ? 1 : 0);
    if (proxy_resolve || first_start) SettingStore("proxy.resolve").Int(proxy_resolve ? 1 : 0);
    if (auth.IntValue() != 0) {
        if (!proxy_username.empty() || first_start)
            SettingStore("proxy.username").TextOrNone(proxy_username);
        if (!proxy_password.empty() || first_start)
            SettingStore("proxy.password").TextOrNone(proxy_password);
    } else {
        SettingStore("proxy.username").TextOrNone("");
        SettingStore("proxy.password").TextOrNone("");
    }
}

void SyncConfig::ApplyToManager(bool first_start, ConfigCoreTarget& core) {
    core_ = &core;
    if (!directory_root.empty() || first_start) {
        std::string expanded = ExpandPathMacros(directory_root, PathMacroMap());
        if (expanded.empty()) {
            core.SetDirectoryRoot(std::string());
        } else {
            std::string root;
            if (char* canonical = GetCanonicalPath(expanded.c_str())) {
                root = canonical;
                free(canonical);
            }
            if (!root.empty()) CreateDirectoriesForPath((root + "/").c_str());
            while (root.size() > 1 && root.back() == '/') root.pop_back();
            if (!core.SetDirectoryRoot(root))
                DebugLog(LOG_CORE | LOG_NORMAL,
                         "Specified the invalid directory root \"%s\". The process hasn't "
                         "permissions to access this folder.",
                         root.c_str());
        }
    }
    if (policy_given || first_start) core.SetDirectoryRootPolicy(directory_root_policy);
    if (!dir_whitelist.empty() || first_start) core.SetDirectoryWhitelist(dir_whitelist);
    core.SetCoreSettings(std::make_shared<TransferSettings>(settings));
}

void SyncConfig::OnConfigLoaded() {
    if (core_ != nullptr) ApplyDeviceAndFolders(!config_path.empty(), *core_);
}

void SyncConfig::ApplyDeviceAndFolders(bool file_read, ConfigCoreTarget& core) {
    if (file_read && !device_name.empty()) core.SetDeviceName(device_name);
    if (shared_folders.empty()) return;
    std::vector<ByteVector> ids = EntryShareIds();
    size_t unrecognised = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (!ids[i].empty()) continue;
        ++unrecognised;
        LogAlways("Config: the secret of shared folder \"%s\" is not valid",
                  shared_folders[i].dir.c_str());
    }
    // An entry that names no folder would otherwise make every folder look
    // unlisted: one mistyped secret must not remove them all.
    if (unrecognised == 0)
        RemoveUnlistedFolders(core, ids);
    else
        LogAlways("Config: folders not listed in the configuration file are kept this time");
    AddListedFolders(core, ids);
    ApplyFolderOptions(core, ids);
    // Tells a reader of the log that what the file asked of its folders is
    // done, unless a stop cut it short.
    if (!core.IsStopping()) LogAlways("Config: the shared folders of the file are applied");
}

std::vector<ByteVector> SyncConfig::EntryShareIds() const {
    std::vector<ByteVector> ids;
    ids.reserve(shared_folders.size());
    for (const SharedFolder& entry : shared_folders) {
        if (!entry.share_id.empty()) {
            ids.push_back(entry.share_id);
            continue;
        }
        std::shared_ptr<SyncSecret> secret = SyncSecret::Create(entry.secret);
        ids.push_back(secret ? secret->GetShareId() : ByteVector());
    }
    return ids;
}

void SyncConfig::RemoveUnlistedFolders(ConfigCoreTarget& core, const std::vector<ByteVector>& ids) {
    CoreLock lock;
    std::unordered_set<std::string> listed;
    for (const ByteVector& id : ids)
        if (!id.empty()) listed.insert(ShareKey(id));
    std::vector<ConfigFolder*> folders = core.GetFolders();
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        ConfigFolder* folder = *it;
        if (folder->IsServiceFolder()) continue;
        if (listed.count(ShareKey(folder->GetShareId())) == 0) core.RemoveFolder(folder);
    }
}

void SyncConfig::AddListedFolders(ConfigCoreTarget& core, const std::vector<ByteVector>& ids) {
    // The place of each share held before the file's folders are added: a
    // restart finds the file's folders there already.
    std::unordered_map<std::string, std::string> held;
    {
        CoreLock lock;
        for (ConfigFolder* folder : core.GetFolders())
            held.emplace(ShareKey(folder->GetShareId()), folder->GetPath());
    }
    for (size_t i = 0; i < shared_folders.size(); ++i) {
        SharedFolder& entry = shared_folders[i];
        if (core.IsStopping()) {
            LogAlways("Config: the stop came before every folder of the file was added");
            return;
        }
        // The same share at the same place is the folder the file asks for,
        // not a clash; the same share elsewhere is one, and is refused below.
        auto known = ids[i].empty() ? held.end() : held.find(ShareKey(ids[i]));
        if (known != held.end() &&
            ResolveFolderPath(known->second) == ResolveFolderPath(entry.dir)) {
            DebugLog(LOG_CORE | LOG_DETAIL2, "Config: known folder %s kept", entry.dir.c_str());
            held.erase(known);
            continue;
        }
        ConfigCoreTarget::AddFolderParams params;
        params.path = entry.dir;
        params.secret = entry.secret;
        // Handed over for good: a folder's key may change its secret later,
        // which this record must not share.
        params.parsed_secret = std::move(entry.parsed_secret);
        params.selective_sync = entry.selective_sync;
        params.refuse_duplicates = true;
        params.search_lan = entry.search_lan;
        params.use_relay = entry.use_relay_server;
        params.use_tracker = entry.use_tracker;
        SYNC_ERROR result = core.AddFolder(params);
        if (result == SE_FS_FOLDER_NOT_EMPTY) {
            params.force = true;
            result = core.AddFolder(params);
        } else if (result == SE_FS_RO_FOLDER_NOT_EMPTY) {
            // A read-only folder takes the peers' files over whatever is there;
            // forcing it could overwrite the user's own files.
            LogAlways("Config: folder \"%s\" is read-only and not empty; it is not added",
                      entry.dir.c_str());
        }
        if (result != SE_NO_ERROR)
            DebugLog(LOG_CORE | LOG_DETAIL2, "Error while adding folder %s: %s", entry.dir.c_str(),
                     SyncErrorToText(result).c_str());
    }
}

void SyncConfig::ApplyFolderOptions(ConfigCoreTarget& core, const std::vector<ByteVector>& ids) {
    CoreLock lock;
    // Each share's entries, in file order.
    std::unordered_map<std::string, std::vector<size_t>> entries;
    for (size_t i = 0; i < ids.size(); ++i)
        if (!ids[i].empty()) entries[ShareKey(ids[i])].push_back(i);
    std::vector<ConfigFolder*> folders = core.GetFolders();
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        if (core.IsStopping()) return;
        ConfigFolder* folder = *it;
        auto matching = entries.find(ShareKey(folder->GetShareId()));
        if (matching == entries.end()) continue;
        for (size_t i : matching->second) {
            const SharedFolder& entry = shared_folders[i];
            std::shared_ptr<TransferSettings> layer = folder->GetSettings();
            if (layer) {
                if (layer->Set<int>(TS_folder_defaults_lan_discovery_mode,
                                    entry.search_lan ? 3 : 0))
                    folder->OnLanDiscoveryModeChanged();
                layer->Set<bool>(TS_folder_defaults_use_relay, entry.use_relay_server);
                layer->Set<bool>(TS_folder_defaults_use_tracker, entry.use_tracker);
            }
            folder->SetDeleteToTrash(entry.use_sync_trash);
            folder->SetOverwriteChanges(entry.overwrite_changes);
            KnownHosts& hosts = folder->GetKnownHosts();
            hosts.SetEnabled(!entry.known_hosts.empty());
            hosts.Clear();
            for (const std::string& text : entry.known_hosts) {
                size_t colon = text.find(':');
                if (colon == std::string::npos) continue;
                hosts.Add(text.substr(0, colon), atoi(text.c_str() + colon + 1));
            }
        }
    }
}
