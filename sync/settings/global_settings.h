// The process-wide ("global") settings: three tables of self-describing
// entries over the variables that hold the values. Table 0 holds the general
// settings (below), table 1 the web UI's (beside the HTTP server) and table 2
// the proxy's (beside the network layer). A setting's id is the table number
// in the high 16 bits and the entry's position in the low 16 bits; ids are
// valid only within one run, so files and the API name settings by key.
//
// Process-wide: the tables are the program's settings file ("settings.dat")
// and several hundred call sites read the values directly. What differs from
// core to core lives in the core's run context instead: its settings layer
// (RunContext::settings, saved in the core's own "sync.dat") and its services.
//
// Threads: integer and Bool values are atomics any thread reads and writes.
// Text and byte values are swapped as whole immutable blocks, so a reader
// never sees a freed or half-written text. Stores into tables 1 and 2 are
// made under the network lock, which also serialises load, save and apply.
// The entry arrays are constant except for their read-only bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sync/settings/setting_value.h"

enum SettingKind : uint32_t {
    kSettingText = 0,  // UTF-8 text, never null once loaded
    kSettingInt32 = 1,
    kSettingInt8 = 2,  // unsigned byte
    kSettingBool = 3,
    kSettingFixedBytes = 4,  // aux bytes
    kSettingBytes = 5,
    kSettingInt64 = 6,
    kSettingRawText = 7,  // bytes as stored; may be null
};

using SettingFlag = uint32_t;
constexpr SettingFlag kSettingExported = 0x10;      // part of export-mode texts
constexpr SettingFlag kSettingRestrictable = 0x20;  // a restricted transaction may change it
constexpr SettingFlag kSettingManaged = 0x40;       // hidden advanced setting
constexpr SettingFlag kSettingAdvanced = 0x80;      // listed advanced setting

// aux bit of the integer kinds: a stored 0 loads as the default.
constexpr uint64_t kSettingAuxZeroLoadsDefault = 1;

constexpr uint32_t kSettingIdNotFound = 0xFFFFFFFF;
constexpr uint32_t kGeneralSettingsTable = 0;
constexpr uint32_t kWebuiSettingsTable = 1;
constexpr uint32_t kProxySettingsTable = 2;

// Results of a text check.
enum SettingCheck : int {
    kSettingCheckOk = 0,
    kSettingCheckMalformed = 1,
    kSettingCheckOutOfRange = 2,
    kSettingCheckRestricted = 3,
    kSettingCheckNotAllowed = 4,
};

using SettingValidator = int (*)(const std::string& text);
// Stores a text setting's value in place of the plain store (the web UI
// password keeps only a salt and a digest); true when stored.
using SettingTextStore = bool (*)(const std::string& text);

// Whether a variable of type T holds a setting of this kind. The table
// entries are checked against it when they are compiled.
template <class T>
constexpr bool SettingKindHolds(SettingKind kind) {
    if constexpr (std::is_same_v<T, std::atomic<int32_t>>) return kind == kSettingInt32;
    if constexpr (std::is_same_v<T, std::atomic<uint8_t>>) return kind == kSettingInt8;
    if constexpr (std::is_same_v<T, std::atomic<bool>>) return kind == kSettingBool;
    if constexpr (std::is_same_v<T, std::atomic<int64_t>>) return kind == kSettingInt64;
    if constexpr (std::is_same_v<T, SettingText>)
        return kind == kSettingText || kind == kSettingRawText;
    if constexpr (std::is_same_v<T, SettingBytes>)
        return kind == kSettingFixedBytes || kind == kSettingBytes;
    return false;
}

struct SettingEntry {
    const char* key = nullptr;  // null ends a table
    void* location = nullptr;   // the variable of the entry's kind
    uint32_t kindFlags = 0;
    uint64_t aux = 0;
    int64_t defaultValue = 0;           // integer kinds (Int32 and Int8: the low 32 bits)
    const char* defaultText = nullptr;  // Text and RawText; null means the empty text
    SettingValidator validator = nullptr;
    SettingTextStore textStore = nullptr;
    std::atomic<uint8_t> readOnly{0};

    // An entry whose kind must match the type of its variable: in a table
    // that is constant-initialised (constinit), a mismatch does not compile.
    template <class T>
    constexpr SettingEntry(const char* entry_key, T* variable, uint32_t kind_flags,
                           uint64_t entry_aux, int64_t default_value, const char* default_text,
                           SettingValidator entry_validator, SettingTextStore text_store = nullptr)
        : key(entry_key),
          location(variable),
          kindFlags(CheckedKindFlags<T>(kind_flags)),
          aux(entry_aux),
          defaultValue(default_value),
          defaultText(default_text),
          validator(entry_validator),
          textStore(text_store) {}
    // The end of a table.
    constexpr SettingEntry(std::nullptr_t, std::nullptr_t, uint32_t, uint64_t, int64_t, const char*,
                           SettingValidator) {}
    SettingEntry(const SettingEntry&) = delete;
    SettingEntry& operator=(const SettingEntry&) = delete;

    SettingKind kind() const { return static_cast<SettingKind>(kindFlags & 0x0F); }
    uint32_t flags() const { return kindFlags & 0xF0; }

private:
    template <class T>
    static constexpr uint32_t CheckedKindFlags(uint32_t kind_flags) {
        if (!SettingKindHolds<T>(static_cast<SettingKind>(kind_flags & 0x0F)))
            throw "a setting's kind does not match the type of its variable";
        return kind_flags;
    }
};

struct SettingsTable {
    void* values;           // the record the entries point into
    bool usesNetworkLock;   // tables 1 and 2
    SettingEntry* entries;  // ends with a null key
};

// The general settings: the record of one core, with the settings table over
// it (its entries point into this record, so each record has its own). The
// program's core shares its record with the process's settings file, which
// loads and saves it as table 0; any other core may keep one of its own.
struct GeneralSettings {
    static constexpr size_t kEntryCount = 165;

    // Every text and integer value at its default; byte values empty.
    GeneralSettings();
    GeneralSettings(const GeneralSettings&) = delete;
    GeneralSettings& operator=(const GeneralSettings&) = delete;

    // The entries over the values below, ending with a null key.
    SettingsTable& table() { return table_; }

    std::atomic<int64_t> install_time;
    std::atomic<int64_t> offer_last_shown;
    std::atomic<int32_t> offers_shown;
    std::atomic<int32_t> offers_opened;
    std::atomic<int32_t> offers_last_id;
    SettingText share_link_server;
    std::atomic<bool> show_share_file_dialog;
    std::atomic<int32_t> share_file_ttl;
    SettingText files_default_path;
    std::atomic<int64_t> ui_version;
    SettingText webui_local_storage;
    std::atomic<bool> show_copy_key;
    std::atomic<bool> delete_from_remote_notified;
    SettingText install_path_folder;
    SettingText install_path_text;
    SettingText install_path_image;
    SettingBytes mainWndLocation;
    SettingText folders_storage_path;
    SettingText downloads_folder_path;
    SettingText user_profile_folder_path;
    SettingText home_folder_path;
    std::atomic<int32_t> md_update_interval;
    std::atomic<int32_t> md_last_seen_update_interval;
    std::atomic<bool> md_auto_add_folders;
    std::atomic<bool> send_statistics;
    std::atomic<bool> is_aod;
    std::atomic<int64_t> history_time_limit;
    std::atomic<int64_t> history_log_size;
    std::atomic<bool> enable_history_reporter;
    std::atomic<int32_t> skipped_version;
    std::atomic<bool> disable_remove_from_all_devices;
    std::atomic<int32_t> md_device_expiration_time;
    SettingText vendor;
    std::atomic<bool> confirm_exit;
    std::atomic<bool> close_to_tray;
    std::atomic<bool> minimize_to_tray;
    std::atomic<bool> start_minimized;
    std::atomic<bool> tray_activate;
    std::atomic<bool> tray_show;
    std::atomic<bool> tray_single_click;
    std::atomic<bool> activate_on_file;
    std::atomic<bool> silent_auto_updates;
    std::atomic<bool> check_assoc_on_start;
    std::atomic<bool> gui_report_problems;
    std::atomic<bool> check_update;
    std::atomic<bool> display_new_version;
    std::atomic<bool> check_update_beta;
    std::atomic<bool> anoninfo;
    std::atomic<int64_t> tu;
    std::atomic<int64_t> td;
    std::atomic<int32_t> fd;
    std::atomic<int64_t> rt;
    std::atomic<int32_t> st;
    std::atomic<int32_t> v;
    std::atomic<int64_t> lit;
    std::atomic<int64_t> lit_remote;
    std::atomic<int64_t> fgt;
    std::atomic<int64_t> born_on;
    std::atomic<int64_t> born_on_remote;
    std::atomic<int32_t> language;
    std::atomic<bool> notify_complete;
    std::atomic<int32_t> gui_update_rate;
    SettingText exe_path;
    std::atomic<int32_t> runs_since_born;
    std::atomic<int32_t> runtime_since_born;
    std::atomic<int32_t> initial_install_version;
    std::atomic<bool> is_email_set;
    std::atomic<bool> is_firstrun_window_shown;
    std::atomic<bool> is_webui_language_set;
    std::atomic<bool> is_webui_credentials_set;
    std::atomic<int32_t> agreed_userterms_version;
    std::atomic<int32_t> campaign_code;
    SettingText computer_id;
    SettingBytes peer_id;
    SettingText tracker_mode;
    std::atomic<bool> service_folders_use_relay;
    std::atomic<bool> service_folders_use_tracker;
    std::atomic<bool> service_folders_use_lan_broadcast;
    SettingText service_folders_known_hosts;
    std::atomic<int32_t> peer_expiration_days;
    std::atomic<int32_t> logger_mask;
    std::atomic<int64_t> log_size;
    std::atomic<int32_t> free_space_warning_threshold;
    std::atomic<int32_t> log_ttl;
    std::atomic<bool> profiler_enabled;
    std::atomic<int32_t> sync_state_with_peer_interval;
    std::atomic<int32_t> request_availability_interval;
    std::atomic<int32_t> config_refresh_interval;
    std::atomic<int32_t> agent_resources_update_interval;
    std::atomic<int32_t> agent_status_update_interval;
    std::atomic<int32_t> config_save_interval;
    std::atomic<int32_t> settings_saved_systime;
    std::atomic<bool> disk_low_priority;
    std::atomic<int64_t> diskio_cache_limit;
    std::atomic<int32_t> hashing_memory_limit;
    std::atomic<int32_t> worker_threads_count;
    std::atomic<bool> show_service_disk_thread;
    std::atomic<bool> enable_warning_no_source;
    std::atomic<bool> upnp;
    SettingText upnp_cached_host;
    std::atomic<int32_t> upnp_external_tcp_port;
    std::atomic<int32_t> upnp_external_udp_port;
    SettingText upnp_external_ip;
    std::atomic<bool> net_enable_api;
    SettingText net_bind_ip;
    SettingText net_outgoing_ip;
    std::atomic<int32_t> net_outgoing_port;
    std::atomic<int32_t> net_outgoing_max_port;
    std::atomic<bool> net_upnp_tcp_only;
    std::atomic<bool> net_disable_ipv4;
    std::atomic<bool> net_disable_ipv6;
    std::atomic<bool> net_disable_incoming_ipv6;
    SettingText net_friendly_name;
    std::atomic<bool> net_allow_lan_connections;
    std::atomic<bool> net_enable_utp2;
    std::atomic<int64_t> net_utp2_limit;
    SettingText net_utp2_congestion;
    std::atomic<int64_t> net_utp2_max_rate;
    std::atomic<int64_t> net_utp2_initial_rate;
    std::atomic<int64_t> net_utp2_rtt_correction;
    std::atomic<int64_t> net_utp2_min_rate;
    std::atomic<int64_t> net_utp2_max_loss;
    std::atomic<int32_t> max_dl_rate;
    std::atomic<int32_t> max_ul_rate;
    std::atomic<bool> rate_limit_local_peers;
    std::atomic<bool> only_proxied_conns;
    std::atomic<bool> no_local_dns;
    SettingText bind_interface;
    std::atomic<bool> use_only_bind_interface;
    std::atomic<int32_t> bind_port;
    std::atomic<int32_t> actual_bind_port;
    std::atomic<bool> rand_port_on_start;
    std::atomic<int32_t> external_port;
    std::atomic<bool> allow_untrusted_https;
    SettingBytes selfcert;
    std::atomic<int32_t> max_packet_size;
    std::atomic<bool> pex;
    std::atomic<int32_t> max_chunk_size;
    std::atomic<bool> choke_peers;
    std::atomic<int32_t> peer_max_queue;
    std::atomic<int32_t> peer_min_queue;
    std::atomic<int64_t> peer_max_active_downloads;
    std::atomic<int32_t> partial_piece_ttl;
    std::atomic<int32_t> max_torrent_metadata_size;
    std::atomic<int32_t> transfer_peers_limit;
    std::atomic<int32_t> max_active_downloads;
    std::atomic<int32_t> max_active_uploads;
    std::atomic<int32_t> max_file_size_for_versioning;
    std::atomic<int32_t> folder_rescan_interval;
    std::atomic<int32_t> sync_max_time_diff;
    std::atomic<bool> ignore_mtime_assign_errors;
    std::atomic<bool> enable_placeholders;
    std::atomic<bool> advanced_preallocate;
    std::atomic<bool> unbuffered_io;
    std::atomic<bool> managed_selective_sync;
    std::atomic<int64_t> direct_torrent_max_file_size;
    std::atomic<int32_t> max_running_scripts;
    std::atomic<bool> new_sync_banner_was_shown;
    std::atomic<bool> use_synctrash_folder;
    std::atomic<int32_t> sync_trash_ttl;
    std::atomic<int32_t> agent_stats_update_interval;
    std::atomic<bool> collect_stats;
    std::atomic<int64_t> halvern_cpu_max_cache_size;
    std::atomic<int32_t> theme;
    // Lets a local API client make the program crash on purpose, to try
    // the handling of faults; off unless a developer turns it on.
    std::atomic<bool> debug_allow_simulated_crash;

private:
    SettingEntry entries_[kEntryCount + 1];
    SettingsTable table_;
};

// The record of the process's settings file (its table 0), which the
// program's core runs on; made on first use and kept for the whole run.
const std::shared_ptr<GeneralSettings>& ProcessGeneralSettings();
// `given`, or the process's record for an object made without one.
inline std::shared_ptr<GeneralSettings> GeneralSettingsOrProcess(
    std::shared_ptr<GeneralSettings> given) {
    return given != nullptr ? std::move(given) : ProcessGeneralSettings();
}

// The tables of the other settings records register themselves under their
// fixed numbers (the web UI's 1, the proxy's 2) before anything reads them;
// until then a number reads as an empty table.
void RegisterSettingsTable(uint32_t number, SettingsTable& table);
// Table 0, 1 or 2; null for any other number.
SettingsTable* GetSettingsTable(uint32_t table);

// Holds the network lock for as long as it lives when the setting's table is
// guarded by it (usesNetworkLock); takes nothing for the general settings or
// an id of no table.
class SettingLock {
public:
    explicit SettingLock(uint32_t id);
    ~SettingLock();
    SettingLock(const SettingLock&) = delete;
    SettingLock& operator=(const SettingLock&) = delete;

private:
    bool locked_;
};

// ---- lookups ----
// Id of the first entry with exactly this key (tables 0, 1, then 2), or
// kSettingIdNotFound.
uint32_t FindSettingId(std::string_view key);
// The entry of an id; null (after a logged assertion) for an invalid id.
SettingEntry* GetSettingEntry(uint32_t id);
SettingEntry* GetSettingEntryByName(std::string_view key);
SettingKind GetSettingKind(uint32_t id);
// 0 or 1 for a Bool setting; -1 for every other kind.
int GetSettingBool(uint32_t id);
bool IsSettingReadOnly(uint32_t id);
bool IsSettingReadOnlyByName(std::string_view key);
// False when no table has the key.
bool SetSettingReadOnly(std::string_view key, bool read_only);
// Byte order of the two keys: negative, 0 or positive.
int CompareSettingIdsByName(uint32_t a, uint32_t b);
// Appends the id of every entry whose flags share a bit with mask & 0xF0,
// table 0 first. The list is expected empty.
void CollectSettingIds(std::vector<uint32_t>& ids, uint32_t mask);

bool IsRegularCampaign();
bool IsCampaign2501();
bool IsCampaign2511();

// Passwords and their digests: never shown in export mode, never logged.
bool IsSecretSetting(uint32_t id);

// Gives a Text, RawText or integer setting its default value; byte values
// are left alone. The settings load uses it for keys the file lacks.
void ApplySettingDefault(uint32_t id);

// ---- text forms ----
constexpr int kSettingTextNormal = 0;
constexpr int kSettingTextExport = 1;
// The value as text. In export mode, settings that are not exported (and
// secrets) read as "". Unless plain, integer and Bool values that differ
// from the default carry a leading "*". None for byte values and a null
// RawText.
std::optional<std::string> GetSettingValueText(uint32_t id, int mode, bool plain);
// The default as text; none for byte values and for a text without default.
std::optional<std::string> GetSettingDefaultText(uint32_t id, int mode);
