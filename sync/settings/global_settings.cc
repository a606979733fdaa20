/*
 * Holds the general settings with their defaults and gives the rest of the program one way to
 * reach a setting by id or by key. An id packs a table number and a position; the registry turns
 * the number into a table, and the position picks the entry in it. Nearly all functions here go
 * through GetSettingEntry, which rejects ids outside the registered tables, and then act on the
 * entry by its kind. Other tables have to be registered before their settings can be found. Text
 * reads and default writes take the network lock through SettingLock if the table asks for it.
 */
#include "sync/settings/global_settings.h"

#include <cstring>

#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/setting_access.h"
#include "sync/settings/setting_validators.h"
#include "sync/util/net/bind_ranges.h"
#include "sync/util/net/network_lock.h"
#include "sync/util/net/network_validators.h"
#include "sync/util/path_macros.h"

using setting_access::IntegerValue;
using setting_access::Text;

namespace {

// Table numbers index the arrays below directly, so kProxySettingsTable has to remain the highest
// number. A table numbered above it would be refused by RegisterSettingsTable.
constexpr uint32_t kTableCount = kProxySettingsTable + 1;
// Just the terminator row, whose null key ends a scan at once.
SettingEntry g_emptyEntries[] = {{nullptr, nullptr, 0, 0, 0, nullptr, nullptr}};
// Stands in for a table that has not been registered yet. Lookups then find a table without
// entries, and code that follows the table pointer, such as FindSettingId, needs no null test.
SettingsTable g_emptyTable = {nullptr, false, g_emptyEntries};

// Declared early because Registry() counts the general table's entries before the definition
// further down.
size_t EntryCount(const SettingsTable& table);

// Tables by number, with their entry counts (the entry arrays never change
// length). Filled while the program's static objects are made.
struct TableRegistry {
    // The order here is the order of the table numbers. Making a TableRegistry calls
    // ProcessGeneralSettings(), so the general settings are always built before the registry that
    // points at them.
    SettingsTable* tables[kTableCount] = {&ProcessGeneralSettings()->table(), &g_emptyTable,
                                          &g_emptyTable};
    // Zero matches the empty placeholder, so GetSettingEntry refuses every position of a table
    // until its real count is stored.
    size_t counts[kTableCount] = {0, 0, 0};
};

// A local static rather than a global, so that a static object of another source file can register
// its table whatever the order in which the files are initialized. The language guards only the
// construction, not later writes to the arrays, so registrations have to be over before other
// threads look settings up.
TableRegistry& Registry() {
    static TableRegistry registry = [] {
        TableRegistry made;
        // Only the general table is counted here; the count of another table is stored when
        // RegisterSettingsTable receives it.
        made.counts[kGeneralSettingsTable] = EntryCount(*made.tables[kGeneralSettingsTable]);
        return made;
    }();
    return registry;
}

// Keys whose values are credentials or derived from them.
constexpr const char* kSecretKeys[] = {"proxy.password", "webui.password", "webui.hashword",
                                       "webui.salt"};

constexpr int kCampaign2501 = 2501;
constexpr int kCampaign2511 = 2511;

// The foundation reads these settings through the sources it is handed; the
// settings are made with this file, so the sources are in place before
// anything can read them.
[[maybe_unused]] const bool g_foundation_sources = [] {
    // Each source looks the setting up when it is called, not when it is installed, so a path
    // changed later is what the next call returns. Nothing is captured, which leaves no pointer to
    // keep alive.
    PathMacroSources macros;
    macros.home_folder = [] { return ProcessGeneralSettings()->home_folder_path.Copy(); };
    macros.downloads_folder = [] { return ProcessGeneralSettings()->downloads_folder_path.Copy(); };
    macros.folders_storage = [] { return ProcessGeneralSettings()->folders_storage_path.Copy(); };
    macros.user_profile = [] { return ProcessGeneralSettings()->user_profile_folder_path.Copy(); };
    SetPathMacroSources(std::move(macros));
    // The two sources are told apart by position alone: the size limit comes first, the time to
    // live second. Swapping them could go unnoticed by the compiler.
    SetLogLimitSources({[] { return ProcessGeneralSettings()->log_size.load(); },
                        [] { return ProcessGeneralSettings()->log_ttl.load(); }});
    // The value itself means nothing. Initializing a namespace constant is what makes this block
    // run during static initialization.
    return true;
}();

// The upper 16 bits of an id are the table number, the lower 16 the position in the table. For
// example 0x00020005 is position 5 of table 2. FindSettingId builds ids in the same layout, so the
// three places have to change together.
uint32_t TableOf(uint32_t id) {
    return id >> 16;
}
uint32_t PositionOf(uint32_t id) {
    return id & 0xFFFF;
}

// Counts up to the row with a null key and leaves that row out, so an array holding only the
// terminator gives 0. An array without a terminator would be read past its end.
size_t EntryCount(const SettingsTable& table) {
    size_t count = 0;
    while (table.entries[count].key != nullptr) ++count;
    return count;
}

// The default in the form of setting_access::IntegerValue.
int64_t IntegerDefault(const SettingEntry& e) {
    // GetSettingValueText compares this result with the current value, so both have to be widened
    // in the same way. Otherwise an untouched setting would look changed.
    switch (e.kind()) {
        case kSettingInt32:
            // Cuts to 32 bits and then extends the sign, so a default written as -1 and one
            // written as 4294967295 both come out as -1.
            return static_cast<int32_t>(static_cast<uint32_t>(e.defaultValue));
        case kSettingInt8:
            // Compared through the low 32 bits, as the stored byte is.
            return static_cast<int32_t>(static_cast<uint32_t>(e.defaultValue));
        case kSettingBool:
            // Any nonzero default counts as true and becomes 1, the same number a true value is
            // compared as.
            return e.defaultValue != 0 ? 1 : 0;
        default:
            return e.defaultValue;
    }
}

// Shared by the value and the default text, so that both spell the same number alike. A bool
// becomes a word: 1 gives "true", 0 gives "false".
std::string IntegerText(SettingKind kind, int64_t value) {
    if (kind == kSettingBool) return value != 0 ? "true" : "false";
    return std::to_string(value);
}

// Both text kinds are stored and defaulted alike. They differ when no text is present:
// GetSettingValueText returns an empty string for kSettingText but no value for kSettingRawText.
bool IsTextKind(SettingKind kind) {
    return kind == kSettingText || kind == kSettingRawText;
}
// Byte settings have no text form and no default in the table, so the text functions refuse them
// and ApplySettingDefault leaves them as they are.
bool IsByteKind(SettingKind kind) {
    return kind == kSettingFixedBytes || kind == kSettingBytes;
}

}  // namespace

// A row gives the key, the member, the kind with its flags, an extra number, the integer default,
// the text default and the validator. The kind has to match the member's type, since it decides
// how the member is accessed. A row's place is the lower half of its id, so inserting a row shifts
// the ids of all later ones. The rows point into this very object, so they cannot serve a copy of
// it. The last row has to stay the null terminator that scans stop at.
GeneralSettings::GeneralSettings()
    : entries_{
          {"install_time", &install_time, kSettingInt64, 0, 0, nullptr, nullptr},
          {"offer_last_shown", &offer_last_shown, kSettingInt64, 0, 0, nullptr, nullptr},
          {"offers_shown", &offers_shown, kSettingInt32, 0, 0, nullptr, nullptr},
          {"offers_opened", &offers_opened, kSettingInt32, 0, 0, nullptr, nullptr},
          {"offers_last_id", &offers_last_id, kSettingInt32, 0, 0, nullptr, nullptr},
          {"share_link_server", &share_link_server, kSettingText, 0, 0,
           "https://link.vantrel.com/", nullptr},
          {"show_share_file_dialog", &show_share_file_dialog, kSettingBool, 0, 1, nullptr,
           nullptr},
          {"share_file_ttl", &share_file_ttl, kSettingInt32 | kSettingAdvanced, 0, 3, nullptr,
           ValidateShareLinkDays},
          {"files_default_path", &files_default_path, kSettingText | kSettingManaged, 0, 0,
           nullptr, nullptr},
          {"ui_version", &ui_version, kSettingInt64, 0, 0, nullptr, nullptr},
          {"webui_local_storage", &webui_local_storage, kSettingText, 0, 0, nullptr, nullptr},
          {"show_copy_key", &show_copy_key, kSettingBool, 0, 0, nullptr, nullptr},
          {"delete_from_remote_notified", &delete_from_remote_notified, kSettingBool, 0, 0,
           nullptr, nullptr},
          {"install_path_folder", &install_path_folder, kSettingText, 0, 0, nullptr, nullptr},
          {"install_path_text", &install_path_text, kSettingText, 0, 0, nullptr, nullptr},
          {"install_path_image", &install_path_image, kSettingText, 0, 0, nullptr, nullptr},
          {"mainWndLocation", &mainWndLocation, kSettingFixedBytes, 16, 0, nullptr, nullptr},
          {"folders_storage_path", &folders_storage_path, kSettingText | kSettingManaged, 0, 0,
           nullptr, nullptr},
          {"downloads_folder_path", &downloads_folder_path, kSettingText | kSettingManaged, 0,
           0, nullptr, nullptr},
          {"user_profile_folder_path", &user_profile_folder_path,
           kSettingText | kSettingManaged, 0, 0, nullptr, nullptr},
          {"home_folder_path", &home_folder_path, kSettingText | kSettingManaged, 0, 0,
           nullptr, nullptr},
          {"md_update_interval", &md_update_interval, kSettingInt32 | kSettingManaged, 0, 300,
           nullptr, nullptr},
          {"md_last_seen_update_interval", &md_last_seen_update_interval, kSettingInt32, 0,
           86400, nullptr, nullptr},
          {"md_auto_add_folders", &md_auto_add_folders, kSettingBool, 0, 1, nullptr, nullptr},
          {"send_statistics", &send_statistics, kSettingBool | kSettingAdvanced, 0, 1, nullptr,
           nullptr},
          {"is_aod", &is_aod, kSettingBool, 0, 0, nullptr, nullptr},
          {"history_time_limit", &history_time_limit, kSettingInt64, 0, 30, nullptr, nullptr},
          {"history_log_size", &history_log_size, kSettingInt64, 0, 100, nullptr, nullptr},
          {"enable_history_reporter", &enable_history_reporter, kSettingBool, 0, 1, nullptr,
           nullptr},
          {"skipped_version", &skipped_version, kSettingInt32, 0, 0, nullptr, nullptr},
          {"disable_remove_from_all_devices", &disable_remove_from_all_devices,
           kSettingBool | kSettingAdvanced, 0, 0, nullptr, nullptr},
          {"md_device_expiration_time", &md_device_expiration_time,
           kSettingInt32 | kSettingManaged, 0, 2592000, nullptr, nullptr},
          {"vendor", &vendor, kSettingText | kSettingManaged, 0, 0, nullptr, nullptr},
          {"confirm_exit", &confirm_exit,
           kSettingBool | kSettingExported | kSettingRestrictable, 0, 1, nullptr, nullptr},
          {"close_to_tray", &close_to_tray,
           kSettingBool | kSettingExported | kSettingRestrictable, 0, 1, nullptr, nullptr},
          {"minimize_to_tray", &minimize_to_tray,
           kSettingBool | kSettingExported | kSettingRestrictable, 0, 1, nullptr, nullptr},
          {"start_minimized", &start_minimized,
           kSettingBool | kSettingExported | kSettingRestrictable, 0, 1, nullptr, nullptr},
          {"tray_activate", &tray_activate,
           kSettingBool | kSettingExported | kSettingRestrictable, 0, 1, nullptr, nullptr},
          {"tray.show", &tray_show, kSettingBool | kSettingExported | kSettingRestrictable, 0,
           1, nullptr, nullptr},
          {"tray.single_click", &tray_single_click,
           kSettingBool | kSettingExported | kSettingRestrictable, 0, 0, nullptr, nullptr},
          {"activate_on_file", &activate_on_file,
           kSettingBool | kSettingExported | kSettingRestrictable, 0, 1, nullptr, nullptr},
          {"silent_auto_updates", &silent_auto_updates, kSettingBool, 0, 0, nullptr, nullptr},
          {"check_assoc_on_start", &check_assoc_on_start,
           kSettingBool | kSettingExported | kSettingRestrictable, 0, 1, nullptr, nullptr},
          {"gui.report_problems", &gui_report_problems,
           kSettingBool | kSettingExported | kSettingRestrictable, 0, 1, nullptr, nullptr},
          {"check_update", &check_update,
           kSettingBool | kSettingExported | kSettingRestrictable | kSettingManaged, 0, 1, nullptr,
           nullptr},
          {"display_new_version", &display_new_version,
           kSettingBool | kSettingExported | kSettingRestrictable, 0, 1, nullptr, nullptr},
          {"check_update_beta", &check_update_beta,
           kSettingBool | kSettingExported | kSettingRestrictable, 0, 0, nullptr, nullptr},
          {"anoninfo", &anoninfo, kSettingBool | kSettingExported | kSettingRestrictable, 0, 1,
           nullptr, nullptr},
          {"tu", &tu, kSettingInt64 | kSettingExported, 0, 0, nullptr, nullptr},
          {"td", &td, kSettingInt64 | kSettingExported, 0, 0, nullptr, nullptr},
          {"fd", &fd, kSettingInt32 | kSettingExported, 0, 0, nullptr, nullptr},
          {"rt", &rt, kSettingInt64, 0, 0, nullptr, nullptr},
          {"st", &st, kSettingInt32, 0, 0, nullptr, nullptr},
          {"v", &v, kSettingInt32 | kSettingExported, 0, 0, nullptr, nullptr},
          {"lit", &lit, kSettingInt64, 0, 0, nullptr, nullptr},
          {"lit_remote", &lit_remote, kSettingInt64, 0, 0, nullptr, nullptr},
          {"fgt", &fgt, kSettingInt64, 0, 0, nullptr, nullptr},
          {"born_on", &born_on, kSettingInt64, 0, 0, nullptr, nullptr},
          {"born_on_remote", &born_on_remote, kSettingInt64, 0, 0, nullptr, nullptr},
          {"language", &language, kSettingInt32 | kSettingExported | kSettingRestrictable, 0,
           -1, nullptr, nullptr},
          {"notify_complete", &notify_complete,
           kSettingBool | kSettingExported | kSettingRestrictable, 0, 1, nullptr, nullptr},
          {"gui.update_rate", &gui_update_rate,
           kSettingInt32 | kSettingExported | kSettingRestrictable, 0, 1000, nullptr,
           ValidateUiUpdateRate},
          {"exe_path", &exe_path, kSettingText, 0, 0, nullptr, nullptr},
          {"runs_since_born", &runs_since_born, kSettingInt32, 0, 0, nullptr, nullptr},
          {"runtime_since_born", &runtime_since_born, kSettingInt32, 0, 0, nullptr, nullptr},
          {"initial_install_version", &initial_install_version,
           kSettingInt32 | kSettingManaged, 0, 0, nullptr, nullptr},
          {"is_email_set", &is_email_set, kSettingBool, 0, 0, nullptr, nullptr},
          {"is_firstrun_window_shown", &is_firstrun_window_shown, kSettingBool, 0, 0, nullptr,
           nullptr},
          {"is_webui_language_set", &is_webui_language_set, kSettingBool, 0, 0, nullptr,
           nullptr},
          {"is_webui_credentials_set", &is_webui_credentials_set, kSettingBool, 0, 0, nullptr,
           nullptr},
          {"agreed_userterms_version", &agreed_userterms_version, kSettingInt32, 0, 0, nullptr,
           nullptr},
          {"campaign_code", &campaign_code, kSettingInt32, 0, 0, nullptr, nullptr},
          {"computer_id", &computer_id, kSettingRawText, 0, 0, nullptr, nullptr},
          {"peer_id", &peer_id, kSettingBytes, 0, 0, nullptr, nullptr},
          {"tracker_mode", &tracker_mode, kSettingText | kSettingManaged, 0, 0, "lb",
           ValidateTrackerMode},
          {"service_folders.use_relay", &service_folders_use_relay,
           kSettingBool | kSettingManaged, 0, 1, nullptr, nullptr},
          {"service_folders.use_tracker", &service_folders_use_tracker,
           kSettingBool | kSettingManaged, 0, 1, nullptr, nullptr},
          {"service_folders.use_lan_broadcast", &service_folders_use_lan_broadcast,
           kSettingBool | kSettingManaged, 0, 1, nullptr, nullptr},
          {"service_folders.known_hosts", &service_folders_known_hosts,
           kSettingText | kSettingManaged, 0, 0, nullptr, nullptr},
          {"peer_expiration_days", &peer_expiration_days, kSettingInt32 | kSettingAdvanced, 0,
           7, nullptr, ValidateNonNegative},
          {"logger_mask", &logger_mask,
           kSettingInt32 | kSettingExported | kSettingRestrictable, 0, -1, nullptr, ValidateByteMask},
          {"log_size", &log_size, kSettingInt64 | kSettingAdvanced, 0, 100, nullptr,
           ValidateLogSize},
          {"free_space_warning_threshold", &free_space_warning_threshold,
           kSettingInt32 | kSettingAdvanced, 0, 1024, nullptr, nullptr},
          {"log_ttl", &log_ttl, kSettingInt32 | kSettingAdvanced, 0, 7, nullptr, nullptr},
          {"profiler_enabled", &profiler_enabled, kSettingBool | kSettingAdvanced, 0, 0,
           nullptr, nullptr},
          {"sync_state_with_peer_interval", &sync_state_with_peer_interval,
           kSettingInt32 | kSettingManaged, 0, 10, nullptr, nullptr},
          {"request_availability_interval", &request_availability_interval,
           kSettingInt32 | kSettingManaged, 0, 60, nullptr, nullptr},
          {"config_refresh_interval", &config_refresh_interval,
           kSettingInt32 | kSettingAdvanced, 0, 3600, nullptr, nullptr},
          {"agent_resources_update_interval", &agent_resources_update_interval,
           kSettingInt32 | kSettingManaged, 0, 60, nullptr, nullptr},
          {"agent_status_update_interval", &agent_status_update_interval,
           kSettingInt32 | kSettingManaged, 0, 5, nullptr, nullptr},
          {"config_save_interval", &config_save_interval, kSettingInt32 | kSettingAdvanced, 0,
           600, nullptr, nullptr},
          {"settings_saved_systime", &settings_saved_systime, kSettingInt32 | kSettingExported,
           0, 0, nullptr, nullptr},
          {"disk_low_priority", &disk_low_priority, kSettingBool | kSettingAdvanced, 0, 0,
           nullptr, nullptr},
          {"diskio_cache_limit", &diskio_cache_limit, kSettingInt64 | kSettingManaged, 0, 500,
           nullptr, nullptr},
          {"hashing_memory_limit", &hashing_memory_limit, kSettingInt32 | kSettingManaged, 0,
           128, nullptr, nullptr},
          {"worker_threads_count", &worker_threads_count, kSettingInt32 | kSettingAdvanced, 0,
           0, nullptr, nullptr},
          {"show_service_disk_thread", &show_service_disk_thread,
           kSettingBool | kSettingAdvanced, 0, 0, nullptr, nullptr},
          {"enable_warning_no_source", &enable_warning_no_source,
           kSettingBool | kSettingAdvanced, 0, 1, nullptr, nullptr},
          {"upnp", &upnp, kSettingBool | kSettingExported | kSettingRestrictable, 0, 1,
           nullptr, nullptr},
          {"upnp_cached_host", &upnp_cached_host, kSettingRawText | kSettingManaged, 0, 0,
           nullptr, nullptr},
          {"upnp.external_tcp_port", &upnp_external_tcp_port, kSettingInt32 | kSettingExported,
           0, 0, nullptr, nullptr},
          {"upnp.external_udp_port", &upnp_external_udp_port, kSettingInt32 | kSettingExported,
           0, 0, nullptr, nullptr},
          {"upnp.external_ip", &upnp_external_ip, kSettingRawText | kSettingExported, 0, 0,
           nullptr, nullptr},
          {"net.enable_api", &net_enable_api, kSettingBool | kSettingManaged, 0, 0, nullptr,
           nullptr},
          {"net.bind_ip", &net_bind_ip, kSettingText | kSettingExported | kSettingRestrictable,
           0, 0, nullptr, nullptr},
          {"net.outgoing_ip", &net_outgoing_ip,
           kSettingText | kSettingExported | kSettingRestrictable, 0, 0, nullptr, nullptr},
          {"net.outgoing_port", &net_outgoing_port,
           kSettingInt32 | kSettingExported | kSettingRestrictable, 0, 0, nullptr, ValidatePort},
          {"net.outgoing_max_port", &net_outgoing_max_port,
           kSettingInt32 | kSettingExported | kSettingRestrictable, 0, 0, nullptr, ValidatePort},
          {"net.upnp_tcp_only", &net_upnp_tcp_only,
           kSettingBool | kSettingExported | kSettingRestrictable, 0, 0, nullptr, nullptr},
          {"net.disable_ipv4", &net_disable_ipv4,
           kSettingBool | kSettingExported | kSettingRestrictable | kSettingManaged,
           kSettingAuxZeroLoadsDefault, 0, nullptr, nullptr},
          {"net.disable_ipv6", &net_disable_ipv6,
           kSettingBool | kSettingExported | kSettingRestrictable | kSettingManaged,
           kSettingAuxZeroLoadsDefault, 0, nullptr, nullptr},
          {"net.disable_incoming_ipv6", &net_disable_incoming_ipv6,
           kSettingBool | kSettingExported | kSettingRestrictable | kSettingManaged, 0, 0, nullptr,
           nullptr},
          {"net.friendly_name", &net_friendly_name,
           kSettingText | kSettingExported | kSettingRestrictable, 0, 0, nullptr, nullptr},
          {"net.allow_lan_connections", &net_allow_lan_connections,
           kSettingBool | kSettingManaged, 0, 1, nullptr, nullptr},
          {"net.enable_utp2", &net_enable_utp2, kSettingBool | kSettingAdvanced, 0, 1, nullptr,
           nullptr},
          {"net.utp2_limit", &net_utp2_limit, kSettingInt64 | kSettingManaged, 0, 0, nullptr,
           nullptr},
          {"net.utp2_congestion", &net_utp2_congestion, kSettingText | kSettingManaged, 0, 0,
           "wan", ValidateCongestionName},
          {"net.utp2_max_rate", &net_utp2_max_rate, kSettingInt64 | kSettingManaged, 0,
           125829120, nullptr, ValidateInt32},
          {"net.utp2_initial_rate", &net_utp2_initial_rate, kSettingInt64 | kSettingManaged, 0,
           10000000, nullptr, ValidateInt32},
          {"net.utp2_rtt_correction", &net_utp2_rtt_correction,
           kSettingInt64 | kSettingManaged, 0, 10000, nullptr, ValidateInt32},
          {"net.utp2_min_rate", &net_utp2_min_rate, kSettingInt64 | kSettingManaged, 0, 262144,
           nullptr, ValidateInt32},
          {"net.utp2_max_loss", &net_utp2_max_loss, kSettingInt64 | kSettingManaged, 0, 50,
           nullptr, ValidateInt32},
          {"max_dl_rate", &max_dl_rate,
           kSettingInt32 | kSettingExported | kSettingRestrictable, 0, 0, nullptr, ValidateNonNegative},
          {"max_ul_rate", &max_ul_rate,
           kSettingInt32 | kSettingExported | kSettingRestrictable, 0, 0, nullptr, ValidateNonNegative},
          {"rate_limit_local_peers", &rate_limit_local_peers,
           kSettingBool | kSettingExported | kSettingRestrictable | kSettingAdvanced, 0, 0, nullptr,
           nullptr},
          {"only_proxied_conns", &only_proxied_conns,
           kSettingBool | kSettingExported | kSettingRestrictable, 0, 0, nullptr, nullptr},
          {"no_local_dns", &no_local_dns,
           kSettingBool | kSettingExported | kSettingRestrictable, 0, 0, nullptr, nullptr},
          {"bind_interface", &bind_interface, kSettingText | kSettingAdvanced, 0, 0, nullptr,
           ValidateBindInterface},
          {"use_only_bind_interface", &use_only_bind_interface,
           kSettingBool | kSettingAdvanced, 0, 0, nullptr, nullptr},
          {"bind_port", &bind_port, kSettingInt32 | kSettingExported | kSettingRestrictable, 0,
           0, nullptr, ValidatePort},
          {"actual_bind_port", &actual_bind_port, kSettingInt32, 0, 0, nullptr, ValidatePort},
          {"rand_port_on_start", &rand_port_on_start,
           kSettingBool | kSettingExported | kSettingRestrictable, 0, 0, nullptr, nullptr},
          {"external_port", &external_port, kSettingInt32 | kSettingAdvanced, 0, 0, nullptr,
           ValidatePort},
          {"allow_untrusted_https", &allow_untrusted_https, kSettingBool | kSettingManaged, 0,
           0, nullptr, nullptr},
          {"selfcert", &selfcert, kSettingBytes, 0, 0, nullptr, nullptr},
          {"max_packet_size", &max_packet_size, kSettingInt32 | kSettingAdvanced, 0, 32,
           nullptr, nullptr},
          {"pex", &pex, kSettingBool | kSettingManaged, 0, 1, nullptr, nullptr},
          {"max_chunk_size", &max_chunk_size, kSettingInt32 | kSettingManaged, 0, 262144,
           nullptr, nullptr},
          {"choke_peers", &choke_peers, kSettingBool | kSettingManaged, 0, 0, nullptr,
           nullptr},
          {"peer_max_queue", &peer_max_queue, kSettingInt32 | kSettingManaged, 0, 268435456,
           nullptr, nullptr},
          {"peer_min_queue", &peer_min_queue, kSettingInt32 | kSettingManaged, 0, 1048576,
           nullptr, nullptr},
          {"peer_max_active_downloads", &peer_max_active_downloads,
           kSettingInt64 | kSettingManaged, 0, 500, nullptr, nullptr},
          {"partial_piece_ttl", &partial_piece_ttl, kSettingInt32 | kSettingManaged, 0, 86400,
           nullptr, nullptr},
          {"max_torrent_metadata_size", &max_torrent_metadata_size,
           kSettingInt32 | kSettingAdvanced, 0, 128, nullptr, nullptr},
          {"transfer_peers_limit", &transfer_peers_limit, kSettingInt32 | kSettingManaged, 0,
           50, nullptr, ValidateNonNegative},
          {"max_active_downloads", &max_active_downloads, kSettingInt32 | kSettingManaged, 0,
           1000, nullptr, ValidatePositive},
          {"max_active_uploads", &max_active_uploads, kSettingInt32 | kSettingManaged, 0, 2000,
           nullptr, ValidatePositive},
          {"max_file_size_for_versioning", &max_file_size_for_versioning,
           kSettingInt32 | kSettingAdvanced, 0, 1000, nullptr, nullptr},
          {"folder_rescan_interval", &folder_rescan_interval, kSettingInt32 | kSettingAdvanced,
           0, 600, nullptr, nullptr},
          {"sync_max_time_diff", &sync_max_time_diff, kSettingInt32 | kSettingAdvanced, 0, 600,
           nullptr, nullptr},
          {"ignore_mtime_assign_errors", &ignore_mtime_assign_errors,
           kSettingBool | kSettingAdvanced, 0, 0, nullptr, nullptr},
          {"enable_placeholders", &enable_placeholders, kSettingBool | kSettingManaged, 0, 1,
           nullptr, nullptr},
          {"advanced_preallocate", &advanced_preallocate, kSettingBool | kSettingManaged, 0, 0,
           nullptr, nullptr},
          {"unbuffered_io", &unbuffered_io, kSettingBool | kSettingManaged, 0, 0, nullptr,
           nullptr},
          {"managed_selective_sync", &managed_selective_sync, kSettingBool | kSettingManaged,
           0, 0, nullptr, nullptr},
          {"direct_torrent_max_file_size", &direct_torrent_max_file_size,
           kSettingInt64 | kSettingManaged, 0, 10485760, nullptr, nullptr},
          {"max_running_scripts", &max_running_scripts, kSettingInt32 | kSettingManaged, 0, 32,
           nullptr, nullptr},
          {"new_sync_banner_was_shown", &new_sync_banner_was_shown, kSettingBool, 0, 0,
           nullptr, nullptr},
          {"use_synctrash_folder", &use_synctrash_folder, kSettingBool, 0, 1, nullptr,
           nullptr},
          {"sync_trash_ttl", &sync_trash_ttl, kSettingInt32 | kSettingAdvanced, 0, 30, nullptr,
           nullptr},
          {"agent_stats_update_interval", &agent_stats_update_interval,
           kSettingInt32 | kSettingManaged, 0, 5, nullptr, nullptr},
          {"collect_stats", &collect_stats, kSettingBool | kSettingManaged, 0, 1, nullptr,
           nullptr},
          {"halvern_cpu_max_cache_size", &halvern_cpu_max_cache_size,
           kSettingInt64 | kSettingManaged, 0, 52428800, nullptr, nullptr},
          {"theme", &theme, kSettingInt32 | kSettingExported | kSettingRestrictable, 0, -1,
           nullptr, nullptr},
          {"debug.allow_simulated_crash", &debug_allow_simulated_crash,
           kSettingBool | kSettingManaged, 0, 0, nullptr, nullptr},
          {nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
      },
      table_{this, false, entries_} {
    // The members get their starting values from the table, so a default is written in one place
    // only. With these rows tracker_mode starts as "lb" and gui_update_rate as 1000. Byte settings
    // such as peer_id match neither branch and keep the state their own constructor gave them.
    for (size_t i = 0; i < kEntryCount; ++i) {
        const SettingEntry& e = entries_[i];
        // A missing default text is stored as an empty string, so vendor, for example, starts out
        // empty.
        if (e.kind() == kSettingText || e.kind() == kSettingRawText)
            Text(e).Set(e.defaultText != nullptr ? e.defaultText : "");
        else if (setting_access::IsIntegerKind(e.kind()))
            setting_access::StoreInteger(e, e.defaultValue);
    }
}

// The first call builds the settings, and the language makes threads that arrive at the same time
// wait for it. The returned reference stays valid until the process ends, so callers can read
// through it without copying the pointer.
const std::shared_ptr<GeneralSettings>& ProcessGeneralSettings() {
    // Never destroyed: threads and static objects may read the settings
    // until the process ends.
    static const auto* const record =
        new std::shared_ptr<GeneralSettings>(std::make_shared<GeneralSettings>());
    return *record;
}

// Keeps the address of the table, not a copy, so the table has to outlive every later lookup. The
// entries are counted once, here, so the array has to be complete and terminated before the call.
// Registering the same number again replaces the earlier table.
void RegisterSettingsTable(uint32_t number, SettingsTable& table) {
    // The general table's slot is fixed when the registry is made and cannot be replaced. A number
    // from kTableCount upward would write outside both arrays.
    if (number == kGeneralSettingsTable || number >= kTableCount) {
        // A string literal is never null, so its negation is always false: the assertion fails
        // every time this line is reached, and the literal serves as its message.
        SOFT_ASSERT(!"settings table number taken or out of range");
        return;
    }
    TableRegistry& registry = Registry();
    registry.tables[number] = &table;
    // Pointer and count have to be stored together. With a stale count GetSettingEntry would
    // refuse valid positions or accept ones past the end.
    registry.counts[number] = EntryCount(table);
}

// Null means only that the number is out of range. A number in range whose table was never
// registered gives the empty placeholder instead.
SettingsTable* GetSettingsTable(uint32_t table) {
    return table < kTableCount ? Registry().tables[table] : nullptr;
}

// Takes the network lock only for a table that is marked as needing it; for any other table, or an
// unknown table number, the object does nothing. The position is not checked, so holding this lock
// does not prove that the id is valid.
SettingLock::SettingLock(uint32_t id) {
    const SettingsTable* table = GetSettingsTable(TableOf(id));
    // The decision is kept in the object so that the destructor releases exactly what was taken
    // here, without looking the table up again.
    locked_ = table != nullptr && table->usesNetworkLock;
    if (locked_) Network_Lock();
}

SettingLock::~SettingLock() {
    if (locked_) Network_Unlock();
}

// Scans the tables in number order and compares whole keys, case included. If two tables held the
// same key, the one with the lower number would win. The cost grows with the number of settings,
// so code that needs a setting often does better to keep the id.
uint32_t FindSettingId(std::string_view key) {
    for (uint32_t table = kGeneralSettingsTable; table <= kProxySettingsTable; ++table) {
        // No null test is needed, because every number in this loop is below kTableCount and every
        // slot holds either a real table or the placeholder.
        const SettingEntry* entries = GetSettingsTable(table)->entries;
        for (uint32_t i = 0; entries[i].key != nullptr; ++i) {
            // Position 4 of table 2, for example, gives 0x00020004. The position has to fit in 16
            // bits; a larger one would run into the table number.
            if (key == entries[i].key) return (table << 16) | i;
        }
    }
    return kSettingIdNotFound;
}

// Turns an id into its live entry, or null for a bad id. The position is checked against the
// stored count, which leaves out the terminator, so an entry returned from here always has a key.
SettingEntry* GetSettingEntry(uint32_t id) {
    SettingsTable* table = GetSettingsTable(TableOf(id));
    // The table test has to come first, since it also keeps the index into counts within the
    // array.
    if (table == nullptr || PositionOf(id) >= Registry().counts[TableOf(id)]) {
        // A bad id is treated as a programming error, but the function still returns, so callers
        // have to handle null themselves.
        SOFT_ASSERT(false);
        return nullptr;
    }
    return &table->entries[PositionOf(id)];
}

// An unknown key is an ordinary result here and gives null quietly. The test keeps
// kSettingIdNotFound away from GetSettingEntry, which would raise its assertion.
SettingEntry* GetSettingEntryByName(std::string_view key) {
    uint32_t id = FindSettingId(key);
    return id == kSettingIdNotFound ? nullptr : GetSettingEntry(id);
}

// An unknown id is reported as kSettingBytes and cannot be told apart from a real byte setting by
// this result. Code that has to know the difference should ask GetSettingEntry.
SettingKind GetSettingKind(uint32_t id) {
    const SettingEntry* e = GetSettingEntry(id);
    return e != nullptr ? e->kind() : kSettingBytes;
}

// Has three results: 1, 0, or -1 when the id is unknown or the setting is not a bool. Testing the
// result as a plain condition would take -1 for true, so compare it with a number.
int GetSettingBool(uint32_t id) {
    const SettingEntry* e = GetSettingEntry(id);
    if (e == nullptr || e->kind() != kSettingBool) return -1;
    // Relaxed order is enough for the flag alone. The read gives no guarantee about other settings
    // written at about the same time.
    return setting_access::Bool(*e).load(std::memory_order_relaxed) ? 1 : 0;
}

// An unknown id counts as writable, after the assertion in GetSettingEntry. The variant by name
// gives the same answer for an unknown key without asserting.
bool IsSettingReadOnly(uint32_t id) {
    const SettingEntry* e = GetSettingEntry(id);
    return e != nullptr && e->readOnly.load(std::memory_order_relaxed) != 0;
}

bool IsSettingReadOnlyByName(std::string_view key) {
    const SettingEntry* e = GetSettingEntryByName(key);
    return e != nullptr && e->readOnly.load(std::memory_order_relaxed) != 0;
}

// The result tells whether the key exists, not what the mark was before. The call only records the
// mark; code that changes settings has to ask for it.
bool SetSettingReadOnly(std::string_view key, bool read_only) {
    SettingEntry* e = GetSettingEntryByName(key);
    if (e == nullptr) return false;
    e->readOnly.store(read_only ? 1 : 0, std::memory_order_relaxed);
    return true;
}

// Only the sign of the result matters. Keys are ordered by byte value, so "upnp.external_ip" comes
// before "upnp_cached_host", because the dot is lower than the underscore.
int CompareSettingIdsByName(uint32_t a, uint32_t b) {
    const SettingEntry* ea = GetSettingEntry(a);
    const SettingEntry* eb = GetSettingEntry(b);
    // Keeps the order consistent when an id is bad: a missing entry sorts before a real one (0 - 1
    // = -1), and two missing entries are equal.
    if (ea == nullptr || eb == nullptr) return (ea != nullptr) - (eb != nullptr);
    return strcmp(ea->key, eb->key);
}

// Appends the ids of the settings that belong to at least one of the groups asked for. The ids are
// added behind whatever the vector holds, so the caller has to pass an empty one; it is not
// cleared here.
void CollectSettingIds(std::vector<uint32_t>& ids, uint32_t mask) {
    SOFT_ASSERT(ids.empty());
    // Only bits 4 to 7 select groups and the rest of the mask is ignored. A mask of 0xFF becomes
    // 0xF0, while 0x0F becomes 0 and collects nothing.
    const uint32_t groups = mask & 0xF0;
    setting_access::ForEachSetting([&](uint32_t id, const SettingEntry& e) {
        if ((e.flags() & groups) != 0) ids.push_back(id);
    });
}

// Every code other than the two special ones counts as regular, including 0, the default of
// campaign_code. A new special code therefore needs its own test here as well.
bool IsRegularCampaign() {
    return !IsCampaign2501() && !IsCampaign2511();
}
bool IsCampaign2501() {
    return ProcessGeneralSettings()->campaign_code.load() == kCampaign2501;
}
bool IsCampaign2511() {
    return ProcessGeneralSettings()->campaign_code.load() == kCampaign2511;
}

// Secrets are recognized by key, not by a flag in the entry, so a renamed or added credential has
// to be entered in kSecretKeys too, or the text functions would export it if it carries
// kSettingExported. None of the listed keys is in the general table; they match entries of the
// other tables. An unknown id gives false.
bool IsSecretSetting(uint32_t id) {
    const SettingEntry* e = GetSettingEntry(id);
    if (e == nullptr) return false;
    for (const char* key : kSecretKeys) {
        if (strcmp(e->key, key) == 0) return true;
    }
    return false;
}

// Puts back the value the table gives, in the same way as the GeneralSettings constructor. Byte
// settings are left unchanged, as the table holds no default for them. The read-only mark is not
// consulted here, so a caller that has to respect it checks IsSettingReadOnly first.
void ApplySettingDefault(uint32_t id) {
    const SettingEntry* e = GetSettingEntry(id);
    if (e == nullptr) return;
    // The lock needs a name: an unnamed object would be destroyed at the end of this statement,
    // before the value is written.
    SettingLock lock(id);
    if (IsTextKind(e->kind()))
        Text(*e).Set(e->defaultText != nullptr ? e->defaultText : "");
    else if (setting_access::IsIntegerKind(e->kind()))
        setting_access::StoreInteger(*e, e->defaultValue);
}

// No value means that the id is unknown or the setting has no text form, while an empty string can
// also mean that the setting is withheld from export. The star for a changed value is put on bools
// and integers only, never on text, whatever the plain argument says.
std::optional<std::string> GetSettingValueText(uint32_t id, int mode, bool plain) {
    const SettingEntry* e = GetSettingEntry(id);
    // The last comparison relies on kSettingRawText being the highest kind that has a text form. A
    // new kind numbered above it is refused until this line and its twin in GetSettingDefaultText
    // are changed.
    if (e == nullptr || IsByteKind(e->kind()) || e->kind() > kSettingRawText) return std::nullopt;
    // Checked before the value is read. In export mode log_size, which lacks kSettingExported,
    // gives an empty string, while max_dl_rate gives its number.
    if (mode == kSettingTextExport && ((e->flags() & kSettingExported) == 0 || IsSecretSetting(id)))
        return std::string();
    if (IsTextKind(e->kind())) {
        SettingLock lock(id);
        SettingText::Ptr text = Text(*e).Get();
        if (text == nullptr) {
            if (e->kind() == kSettingRawText) return std::nullopt;
            return std::string();
        }
        // The result is copied before the lock is released, because local objects are destroyed
        // only after the return value has been made.
        return *text;
    }
    int64_t value = IntegerValue(*e);
    std::string text = IntegerText(e->kind(), value);
    // With a default of 1000, a gui.update_rate of 2000 reads "*2000", or "2000" if plain is set.
    // For confirm_exit, whose default is true, a false value reads "*false".
    if (!plain && value != IntegerDefault(*e)) text.insert(text.begin(), '*');
    return text;
}

// Follows the same refusals and export rule as GetSettingValueText, so that a value and its
// default are shown or withheld together. No lock is taken, since only the entry's fixed defaults
// are read and not the setting itself.
std::optional<std::string> GetSettingDefaultText(uint32_t id, int mode) {
    const SettingEntry* e = GetSettingEntry(id);
    if (e == nullptr || IsByteKind(e->kind()) || e->kind() > kSettingRawText) return std::nullopt;
    if (mode == kSettingTextExport && ((e->flags() & kSettingExported) == 0 || IsSecretSetting(id)))
        return std::string();
    if (IsTextKind(e->kind())) {
        // A text setting without a default gives no value here, although the setting itself starts
        // as an empty string. Callers have to handle both forms.
        if (e->defaultText == nullptr) return std::nullopt;
        return std::string(e->defaultText);
    }
    // Defaults of 64-bit settings are printed as unsigned numbers, which makes no difference for
    // those of the general table, as none is negative. The other integer kinds keep their sign, so
    // the default of language reads "-1".
    if (e->kind() == kSettingInt64) return std::to_string(static_cast<uint64_t>(e->defaultValue));
    return IntegerText(e->kind(), IntegerDefault(*e));
}
