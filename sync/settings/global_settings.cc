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

GeneralSettings g_settings;

using setting_access::IntegerValue;
using setting_access::Text;

namespace {

constinit SettingEntry g_generalEntries[] = {
    {"install_time", &g_settings.install_time, kSettingInt64, 0, 0, nullptr, nullptr},
    {"offer_last_shown", &g_settings.offer_last_shown, kSettingInt64, 0, 0, nullptr, nullptr},
    {"offers_shown", &g_settings.offers_shown, kSettingInt32, 0, 0, nullptr, nullptr},
    {"offers_opened", &g_settings.offers_opened, kSettingInt32, 0, 0, nullptr, nullptr},
    {"offers_last_id", &g_settings.offers_last_id, kSettingInt32, 0, 0, nullptr, nullptr},
    {"share_link_server", &g_settings.share_link_server, kSettingText, 0, 0,
     "https://link.vantrel.com/", nullptr},
    {"show_share_file_dialog", &g_settings.show_share_file_dialog, kSettingBool, 0, 1, nullptr,
     nullptr},
    {"share_file_ttl", &g_settings.share_file_ttl, kSettingInt32 | kSettingAdvanced, 0, 3, nullptr,
     ValidateShareLinkDays},
    {"files_default_path", &g_settings.files_default_path, kSettingText | kSettingManaged, 0, 0,
     nullptr, nullptr},
    {"ui_version", &g_settings.ui_version, kSettingInt64, 0, 0, nullptr, nullptr},
    {"webui_local_storage", &g_settings.webui_local_storage, kSettingText, 0, 0, nullptr, nullptr},
    {"show_copy_key", &g_settings.show_copy_key, kSettingBool, 0, 0, nullptr, nullptr},
    {"delete_from_remote_notified", &g_settings.delete_from_remote_notified, kSettingBool, 0, 0,
     nullptr, nullptr},
    {"install_path_folder", &g_settings.install_path_folder, kSettingText, 0, 0, nullptr, nullptr},
    {"install_path_text", &g_settings.install_path_text, kSettingText, 0, 0, nullptr, nullptr},
    {"install_path_image", &g_settings.install_path_image, kSettingText, 0, 0, nullptr, nullptr},
    {"mainWndLocation", &g_settings.mainWndLocation, kSettingFixedBytes, 16, 0, nullptr, nullptr},
    {"folders_storage_path", &g_settings.folders_storage_path, kSettingText | kSettingManaged, 0, 0,
     nullptr, nullptr},
    {"downloads_folder_path", &g_settings.downloads_folder_path, kSettingText | kSettingManaged, 0,
     0, nullptr, nullptr},
    {"user_profile_folder_path", &g_settings.user_profile_folder_path,
     kSettingText | kSettingManaged, 0, 0, nullptr, nullptr},
    {"home_folder_path", &g_settings.home_folder_path, kSettingText | kSettingManaged, 0, 0,
     nullptr, nullptr},
    {"md_update_interval", &g_settings.md_update_interval, kSettingInt32 | kSettingManaged, 0, 300,
     nullptr, nullptr},
    {"md_last_seen_update_interval", &g_settings.md_last_seen_update_interval, kSettingInt32, 0,
     86400, nullptr, nullptr},
    {"md_auto_add_folders", &g_settings.md_auto_add_folders, kSettingBool, 0, 1, nullptr, nullptr},
    {"send_statistics", &g_settings.send_statistics, kSettingBool | kSettingAdvanced, 0, 1, nullptr,
     nullptr},
    {"is_aod", &g_settings.is_aod, kSettingBool, 0, 0, nullptr, nullptr},
    {"history_time_limit", &g_settings.history_time_limit, kSettingInt64, 0, 30, nullptr, nullptr},
    {"history_log_size", &g_settings.history_log_size, kSettingInt64, 0, 100, nullptr, nullptr},
    {"enable_history_reporter", &g_settings.enable_history_reporter, kSettingBool, 0, 1, nullptr,
     nullptr},
    {"skipped_version", &g_settings.skipped_version, kSettingInt32, 0, 0, nullptr, nullptr},
    {"disable_remove_from_all_devices", &g_settings.disable_remove_from_all_devices,
     kSettingBool | kSettingAdvanced, 0, 0, nullptr, nullptr},
    {"md_device_expiration_time", &g_settings.md_device_expiration_time,
     kSettingInt32 | kSettingManaged, 0, 2592000, nullptr, nullptr},
    {"vendor", &g_settings.vendor, kSettingText | kSettingManaged, 0, 0, nullptr, nullptr},
    {"confirm_exit", &g_settings.confirm_exit,
     kSettingBool | kSettingExported | kSettingRestrictable, 0, 1, nullptr, nullptr},
    {"close_to_tray", &g_settings.close_to_tray,
     kSettingBool | kSettingExported | kSettingRestrictable, 0, 1, nullptr, nullptr},
    {"minimize_to_tray", &g_settings.minimize_to_tray,
     kSettingBool | kSettingExported | kSettingRestrictable, 0, 1, nullptr, nullptr},
    {"start_minimized", &g_settings.start_minimized,
     kSettingBool | kSettingExported | kSettingRestrictable, 0, 1, nullptr, nullptr},
    {"tray_activate", &g_settings.tray_activate,
     kSettingBool | kSettingExported | kSettingRestrictable, 0, 1, nullptr, nullptr},
    {"tray.show", &g_settings.tray_show, kSettingBool | kSettingExported | kSettingRestrictable, 0,
     1, nullptr, nullptr},
    {"tray.single_click", &g_settings.tray_single_click,
     kSettingBool | kSettingExported | kSettingRestrictable, 0, 0, nullptr, nullptr},
    {"activate_on_file", &g_settings.activate_on_file,
     kSettingBool | kSettingExported | kSettingRestrictable, 0, 1, nullptr, nullptr},
    {"silent_auto_updates", &g_settings.silent_auto_updates, kSettingBool, 0, 0, nullptr, nullptr},
    {"check_assoc_on_start", &g_settings.check_assoc_on_start,
     kSettingBool | kSettingExported | kSettingRestrictable, 0, 1, nullptr, nullptr},
    {"gui.report_problems", &g_settings.gui_report_problems,
     kSettingBool | kSettingExported | kSettingRestrictable, 0, 1, nullptr, nullptr},
    {"check_update", &g_settings.check_update,
     kSettingBool | kSettingExported | kSettingRestrictable | kSettingManaged, 0, 1, nullptr,
     nullptr},
    {"display_new_version", &g_settings.display_new_version,
     kSettingBool | kSettingExported | kSettingRestrictable, 0, 1, nullptr, nullptr},
    {"check_update_beta", &g_settings.check_update_beta,
     kSettingBool | kSettingExported | kSettingRestrictable, 0, 0, nullptr, nullptr},
    {"anoninfo", &g_settings.anoninfo, kSettingBool | kSettingExported | kSettingRestrictable, 0, 1,
     nullptr, nullptr},
    {"tu", &g_settings.tu, kSettingInt64 | kSettingExported, 0, 0, nullptr, nullptr},
    {"td", &g_settings.td, kSettingInt64 | kSettingExported, 0, 0, nullptr, nullptr},
    {"fd", &g_settings.fd, kSettingInt32 | kSettingExported, 0, 0, nullptr, nullptr},
    {"rt", &g_settings.rt, kSettingInt64, 0, 0, nullptr, nullptr},
    {"st", &g_settings.st, kSettingInt32, 0, 0, nullptr, nullptr},
    {"v", &g_settings.v, kSettingInt32 | kSettingExported, 0, 0, nullptr, nullptr},
    {"lit", &g_settings.lit, kSettingInt64, 0, 0, nullptr, nullptr},
    {"lit_remote", &g_settings.lit_remote, kSettingInt64, 0, 0, nullptr, nullptr},
    {"fgt", &g_settings.fgt, kSettingInt64, 0, 0, nullptr, nullptr},
    {"born_on", &g_settings.born_on, kSettingInt64, 0, 0, nullptr, nullptr},
    {"born_on_remote", &g_settings.born_on_remote, kSettingInt64, 0, 0, nullptr, nullptr},
    {"language", &g_settings.language, kSettingInt32 | kSettingExported | kSettingRestrictable, 0,
     -1, nullptr, nullptr},
    {"notify_complete", &g_settings.notify_complete,
     kSettingBool | kSettingExported | kSettingRestrictable, 0, 1, nullptr, nullptr},
    {"gui.update_rate", &g_settings.gui_update_rate,
     kSettingInt32 | kSettingExported | kSettingRestrictable, 0, 1000, nullptr,
     ValidateUiUpdateRate},
    {"exe_path", &g_settings.exe_path, kSettingText, 0, 0, nullptr, nullptr},
    {"runs_since_born", &g_settings.runs_since_born, kSettingInt32, 0, 0, nullptr, nullptr},
    {"runtime_since_born", &g_settings.runtime_since_born, kSettingInt32, 0, 0, nullptr, nullptr},
    {"initial_install_version", &g_settings.initial_install_version,
     kSettingInt32 | kSettingManaged, 0, 0, nullptr, nullptr},
    {"is_email_set", &g_settings.is_email_set, kSettingBool, 0, 0, nullptr, nullptr},
    {"is_firstrun_window_shown", &g_settings.is_firstrun_window_shown, kSettingBool, 0, 0, nullptr,
     nullptr},
    {"is_webui_language_set", &g_settings.is_webui_language_set, kSettingBool, 0, 0, nullptr,
     nullptr},
    {"is_webui_credentials_set", &g_settings.is_webui_credentials_set, kSettingBool, 0, 0, nullptr,
     nullptr},
    {"agreed_userterms_version", &g_settings.agreed_userterms_version, kSettingInt32, 0, 0, nullptr,
     nullptr},
    {"campaign_code", &g_settings.campaign_code, kSettingInt32, 0, 0, nullptr, nullptr},
    {"computer_id", &g_settings.computer_id, kSettingRawText, 0, 0, nullptr, nullptr},
    {"peer_id", &g_settings.peer_id, kSettingBytes, 0, 0, nullptr, nullptr},
    {"tracker_mode", &g_settings.tracker_mode, kSettingText | kSettingManaged, 0, 0, "lb",
     ValidateTrackerMode},
    {"service_folders.use_relay", &g_settings.service_folders_use_relay,
     kSettingBool | kSettingManaged, 0, 1, nullptr, nullptr},
    {"service_folders.use_tracker", &g_settings.service_folders_use_tracker,
     kSettingBool | kSettingManaged, 0, 1, nullptr, nullptr},
    {"service_folders.use_lan_broadcast", &g_settings.service_folders_use_lan_broadcast,
     kSettingBool | kSettingManaged, 0, 1, nullptr, nullptr},
    {"service_folders.known_hosts", &g_settings.service_folders_known_hosts,
     kSettingText | kSettingManaged, 0, 0, nullptr, nullptr},
    {"peer_expiration_days", &g_settings.peer_expiration_days, kSettingInt32 | kSettingAdvanced, 0,
     7, nullptr, ValidateNonNegative},
    {"logger_mask", &g_settings.logger_mask,
     kSettingInt32 | kSettingExported | kSettingRestrictable, 0, -1, nullptr, ValidateByteMask},
    {"log_size", &g_settings.log_size, kSettingInt64 | kSettingAdvanced, 0, 100, nullptr,
     ValidateLogSize},
    {"free_space_warning_threshold", &g_settings.free_space_warning_threshold,
     kSettingInt32 | kSettingAdvanced, 0, 1024, nullptr, nullptr},
    {"log_ttl", &g_settings.log_ttl, kSettingInt32 | kSettingAdvanced, 0, 7, nullptr, nullptr},
    {"profiler_enabled", &g_settings.profiler_enabled, kSettingBool | kSettingAdvanced, 0, 0,
     nullptr, nullptr},
    {"sync_state_with_peer_interval", &g_settings.sync_state_with_peer_interval,
     kSettingInt32 | kSettingManaged, 0, 10, nullptr, nullptr},
    {"request_availability_interval", &g_settings.request_availability_interval,
     kSettingInt32 | kSettingManaged, 0, 60, nullptr, nullptr},
    {"config_refresh_interval", &g_settings.config_refresh_interval,
     kSettingInt32 | kSettingAdvanced, 0, 3600, nullptr, nullptr},
    {"agent_resources_update_interval", &g_settings.agent_resources_update_interval,
     kSettingInt32 | kSettingManaged, 0, 60, nullptr, nullptr},
    {"agent_status_update_interval", &g_settings.agent_status_update_interval,
     kSettingInt32 | kSettingManaged, 0, 5, nullptr, nullptr},
    {"config_save_interval", &g_settings.config_save_interval, kSettingInt32 | kSettingAdvanced, 0,
     600, nullptr, nullptr},
    {"settings_saved_systime", &g_settings.settings_saved_systime, kSettingInt32 | kSettingExported,
     0, 0, nullptr, nullptr},
    {"disk_low_priority", &g_settings.disk_low_priority, kSettingBool | kSettingAdvanced, 0, 0,
     nullptr, nullptr},
    {"diskio_cache_limit", &g_settings.diskio_cache_limit, kSettingInt64 | kSettingManaged, 0, 500,
     nullptr, nullptr},
    {"hashing_memory_limit", &g_settings.hashing_memory_limit, kSettingInt32 | kSettingManaged, 0,
     128, nullptr, nullptr},
    {"worker_threads_count", &g_settings.worker_threads_count, kSettingInt32 | kSettingAdvanced, 0,
     0, nullptr, nullptr},
    {"show_service_disk_thread", &g_settings.show_service_disk_thread,
     kSettingBool | kSettingAdvanced, 0, 0, nullptr, nullptr},
    {"enable_warning_no_source", &g_settings.enable_warning_no_source,
     kSettingBool | kSettingAdvanced, 0, 1, nullptr, nullptr},
    {"upnp", &g_settings.upnp, kSettingBool | kSettingExported | kSettingRestrictable, 0, 1,
     nullptr, nullptr},
    {"upnp_cached_host", &g_settings.upnp_cached_host, kSettingRawText | kSettingManaged, 0, 0,
     nullptr, nullptr},
    {"upnp.external_tcp_port", &g_settings.upnp_external_tcp_port, kSettingInt32 | kSettingExported,
     0, 0, nullptr, nullptr},
    {"upnp.external_udp_port", &g_settings.upnp_external_udp_port, kSettingInt32 | kSettingExported,
     0, 0, nullptr, nullptr},
    {"upnp.external_ip", &g_settings.upnp_external_ip, kSettingRawText | kSettingExported, 0, 0,
     nullptr, nullptr},
    {"net.enable_api", &g_settings.net_enable_api, kSettingBool | kSettingManaged, 0, 0, nullptr,
     nullptr},
    {"net.bind_ip", &g_settings.net_bind_ip, kSettingText | kSettingExported | kSettingRestrictable,
     0, 0, nullptr, nullptr},
    {"net.outgoing_ip", &g_settings.net_outgoing_ip,
     kSettingText | kSettingExported | kSettingRestrictable, 0, 0, nullptr, nullptr},
    {"net.outgoing_port", &g_settings.net_outgoing_port,
     kSettingInt32 | kSettingExported | kSettingRestrictable, 0, 0, nullptr, ValidatePort},
    {"net.outgoing_max_port", &g_settings.net_outgoing_max_port,
     kSettingInt32 | kSettingExported | kSettingRestrictable, 0, 0, nullptr, ValidatePort},
    {"net.upnp_tcp_only", &g_settings.net_upnp_tcp_only,
     kSettingBool | kSettingExported | kSettingRestrictable, 0, 0, nullptr, nullptr},
    {"net.disable_ipv4", &g_settings.net_disable_ipv4,
     kSettingBool | kSettingExported | kSettingRestrictable | kSettingManaged,
     kSettingAuxZeroLoadsDefault, 0, nullptr, nullptr},
    {"net.disable_ipv6", &g_settings.net_disable_ipv6,
     kSettingBool | kSettingExported | kSettingRestrictable | kSettingManaged,
     kSettingAuxZeroLoadsDefault, 0, nullptr, nullptr},
    {"net.disable_incoming_ipv6", &g_settings.net_disable_incoming_ipv6,
     kSettingBool | kSettingExported | kSettingRestrictable | kSettingManaged, 0, 0, nullptr,
     nullptr},
    {"net.friendly_name", &g_settings.net_friendly_name,
     kSettingText | kSettingExported | kSettingRestrictable, 0, 0, nullptr, nullptr},
    {"net.allow_lan_connections", &g_settings.net_allow_lan_connections,
     kSettingBool | kSettingManaged, 0, 1, nullptr, nullptr},
    {"net.enable_utp2", &g_settings.net_enable_utp2, kSettingBool | kSettingAdvanced, 0, 1, nullptr,
     nullptr},
    {"net.utp2_limit", &g_settings.net_utp2_limit, kSettingInt64 | kSettingManaged, 0, 0, nullptr,
     nullptr},
    {"net.utp2_congestion", &g_settings.net_utp2_congestion, kSettingText | kSettingManaged, 0, 0,
     "wan", ValidateCongestionName},
    {"net.utp2_max_rate", &g_settings.net_utp2_max_rate, kSettingInt64 | kSettingManaged, 0,
     125829120, nullptr, ValidateInt32},
    {"net.utp2_initial_rate", &g_settings.net_utp2_initial_rate, kSettingInt64 | kSettingManaged, 0,
     10000000, nullptr, ValidateInt32},
    {"net.utp2_rtt_correction", &g_settings.net_utp2_rtt_correction,
     kSettingInt64 | kSettingManaged, 0, 10000, nullptr, ValidateInt32},
    {"net.utp2_min_rate", &g_settings.net_utp2_min_rate, kSettingInt64 | kSettingManaged, 0, 262144,
     nullptr, ValidateInt32},
    {"net.utp2_max_loss", &g_settings.net_utp2_max_loss, kSettingInt64 | kSettingManaged, 0, 50,
     nullptr, ValidateInt32},
    {"max_dl_rate", &g_settings.max_dl_rate,
     kSettingInt32 | kSettingExported | kSettingRestrictable, 0, 0, nullptr, ValidateNonNegative},
    {"max_ul_rate", &g_settings.max_ul_rate,
     kSettingInt32 | kSettingExported | kSettingRestrictable, 0, 0, nullptr, ValidateNonNegative},
    {"rate_limit_local_peers", &g_settings.rate_limit_local_peers,
     kSettingBool | kSettingExported | kSettingRestrictable | kSettingAdvanced, 0, 0, nullptr,
     nullptr},
    {"only_proxied_conns", &g_settings.only_proxied_conns,
     kSettingBool | kSettingExported | kSettingRestrictable, 0, 0, nullptr, nullptr},
    {"no_local_dns", &g_settings.no_local_dns,
     kSettingBool | kSettingExported | kSettingRestrictable, 0, 0, nullptr, nullptr},
    {"bind_interface", &g_settings.bind_interface, kSettingText | kSettingAdvanced, 0, 0, nullptr,
     ValidateBindInterface},
    {"use_only_bind_interface", &g_settings.use_only_bind_interface,
     kSettingBool | kSettingAdvanced, 0, 0, nullptr, nullptr},
    {"bind_port", &g_settings.bind_port, kSettingInt32 | kSettingExported | kSettingRestrictable, 0,
     0, nullptr, ValidatePort},
    {"actual_bind_port", &g_settings.actual_bind_port, kSettingInt32, 0, 0, nullptr, ValidatePort},
    {"rand_port_on_start", &g_settings.rand_port_on_start,
     kSettingBool | kSettingExported | kSettingRestrictable, 0, 0, nullptr, nullptr},
    {"external_port", &g_settings.external_port, kSettingInt32 | kSettingAdvanced, 0, 0, nullptr,
     ValidatePort},
    {"allow_untrusted_https", &g_settings.allow_untrusted_https, kSettingBool | kSettingManaged, 0,
     0, nullptr, nullptr},
    {"selfcert", &g_settings.selfcert, kSettingBytes, 0, 0, nullptr, nullptr},
    {"max_packet_size", &g_settings.max_packet_size, kSettingInt32 | kSettingAdvanced, 0, 32,
     nullptr, nullptr},
    {"pex", &g_settings.pex, kSettingBool | kSettingManaged, 0, 1, nullptr, nullptr},
    {"max_chunk_size", &g_settings.max_chunk_size, kSettingInt32 | kSettingManaged, 0, 262144,
     nullptr, nullptr},
    {"choke_peers", &g_settings.choke_peers, kSettingBool | kSettingManaged, 0, 0, nullptr,
     nullptr},
    {"peer_max_queue", &g_settings.peer_max_queue, kSettingInt32 | kSettingManaged, 0, 268435456,
     nullptr, nullptr},
    {"peer_min_queue", &g_settings.peer_min_queue, kSettingInt32 | kSettingManaged, 0, 1048576,
     nullptr, nullptr},
    {"peer_max_active_downloads", &g_settings.peer_max_active_downloads,
     kSettingInt64 | kSettingManaged, 0, 500, nullptr, nullptr},
    {"partial_piece_ttl", &g_settings.partial_piece_ttl, kSettingInt32 | kSettingManaged, 0, 86400,
     nullptr, nullptr},
    {"max_torrent_metadata_size", &g_settings.max_torrent_metadata_size,
     kSettingInt32 | kSettingAdvanced, 0, 128, nullptr, nullptr},
    {"transfer_peers_limit", &g_settings.transfer_peers_limit, kSettingInt32 | kSettingManaged, 0,
     50, nullptr, ValidateNonNegative},
    {"max_active_downloads", &g_settings.max_active_downloads, kSettingInt32 | kSettingManaged, 0,
     1000, nullptr, ValidatePositive},
    {"max_active_uploads", &g_settings.max_active_uploads, kSettingInt32 | kSettingManaged, 0, 2000,
     nullptr, ValidatePositive},
    {"max_file_size_for_versioning", &g_settings.max_file_size_for_versioning,
     kSettingInt32 | kSettingAdvanced, 0, 1000, nullptr, nullptr},
    {"folder_rescan_interval", &g_settings.folder_rescan_interval, kSettingInt32 | kSettingAdvanced,
     0, 600, nullptr, nullptr},
    {"sync_max_time_diff", &g_settings.sync_max_time_diff, kSettingInt32 | kSettingAdvanced, 0, 600,
     nullptr, nullptr},
    {"ignore_mtime_assign_errors", &g_settings.ignore_mtime_assign_errors,
     kSettingBool | kSettingAdvanced, 0, 0, nullptr, nullptr},
    {"enable_placeholders", &g_settings.enable_placeholders, kSettingBool | kSettingManaged, 0, 1,
     nullptr, nullptr},
    {"advanced_preallocate", &g_settings.advanced_preallocate, kSettingBool | kSettingManaged, 0, 0,
     nullptr, nullptr},
    {"unbuffered_io", &g_settings.unbuffered_io, kSettingBool | kSettingManaged, 0, 0, nullptr,
     nullptr},
    {"managed_selective_sync", &g_settings.managed_selective_sync, kSettingBool | kSettingManaged,
     0, 0, nullptr, nullptr},
    {"direct_torrent_max_file_size", &g_settings.direct_torrent_max_file_size,
     kSettingInt64 | kSettingManaged, 0, 10485760, nullptr, nullptr},
    {"max_running_scripts", &g_settings.max_running_scripts, kSettingInt32 | kSettingManaged, 0, 32,
     nullptr, nullptr},
    {"new_sync_banner_was_shown", &g_settings.new_sync_banner_was_shown, kSettingBool, 0, 0,
     nullptr, nullptr},
    {"use_synctrash_folder", &g_settings.use_synctrash_folder, kSettingBool, 0, 1, nullptr,
     nullptr},
    {"sync_trash_ttl", &g_settings.sync_trash_ttl, kSettingInt32 | kSettingAdvanced, 0, 30, nullptr,
     nullptr},
    {"agent_stats_update_interval", &g_settings.agent_stats_update_interval,
     kSettingInt32 | kSettingManaged, 0, 5, nullptr, nullptr},
    {"collect_stats", &g_settings.collect_stats, kSettingBool | kSettingManaged, 0, 1, nullptr,
     nullptr},
    {"halvern_cpu_max_cache_size", &g_settings.halvern_cpu_max_cache_size,
     kSettingInt64 | kSettingManaged, 0, 52428800, nullptr, nullptr},
    {"theme", &g_settings.theme, kSettingInt32 | kSettingExported | kSettingRestrictable, 0, -1,
     nullptr, nullptr},
    {"debug.allow_simulated_crash", &g_settings.debug_allow_simulated_crash,
     kSettingBool | kSettingManaged, 0, 0, nullptr, nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
};

SettingsTable g_generalTable = {&g_settings, false, g_generalEntries};

constexpr uint32_t kTableCount = kProxySettingsTable + 1;
SettingEntry g_emptyEntries[] = {{nullptr, nullptr, 0, 0, 0, nullptr, nullptr}};
SettingsTable g_emptyTable = {nullptr, false, g_emptyEntries};

size_t EntryCount(const SettingsTable& table);

// Tables by number, with their entry counts (the entry arrays never change
// length). Filled while the program's static objects are made.
struct TableRegistry {
    SettingsTable* tables[kTableCount] = {&g_generalTable, &g_emptyTable, &g_emptyTable};
    size_t counts[kTableCount] = {0, 0, 0};
};

TableRegistry& Registry() {
    static TableRegistry registry = [] {
        TableRegistry made;
        made.counts[kGeneralSettingsTable] = EntryCount(g_generalTable);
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
    PathMacroSources macros;
    macros.home_folder = [] { return g_settings.home_folder_path.Copy(); };
    macros.downloads_folder = [] { return g_settings.downloads_folder_path.Copy(); };
    macros.folders_storage = [] { return g_settings.folders_storage_path.Copy(); };
    macros.user_profile = [] { return g_settings.user_profile_folder_path.Copy(); };
    SetPathMacroSources(std::move(macros));
    SetLogLimitSources(
        {[] { return g_settings.log_size.load(); }, [] { return g_settings.log_ttl.load(); }});
    return true;
}();

uint32_t TableOf(uint32_t id) {
    return id >> 16;
}
uint32_t PositionOf(uint32_t id) {
    return id & 0xFFFF;
}

size_t EntryCount(const SettingsTable& table) {
    size_t count = 0;
    while (table.entries[count].key != nullptr) ++count;
    return count;
}

// The default in the form of setting_access::IntegerValue.
int64_t IntegerDefault(const SettingEntry& e) {
    switch (e.kind()) {
        case kSettingInt32:
            return static_cast<int32_t>(static_cast<uint32_t>(e.defaultValue));
        case kSettingInt8:
            // Compared through the low 32 bits, as the stored byte is.
            return static_cast<int32_t>(static_cast<uint32_t>(e.defaultValue));
        case kSettingBool:
            return e.defaultValue != 0 ? 1 : 0;
        default:
            return e.defaultValue;
    }
}

std::string IntegerText(SettingKind kind, int64_t value) {
    if (kind == kSettingBool) return value != 0 ? "true" : "false";
    return std::to_string(value);
}

bool IsTextKind(SettingKind kind) {
    return kind == kSettingText || kind == kSettingRawText;
}
bool IsByteKind(SettingKind kind) {
    return kind == kSettingFixedBytes || kind == kSettingBytes;
}

}  // namespace

SettingsTable& GeneralSettingsTable() {
    return g_generalTable;
}

void RegisterSettingsTable(uint32_t number, SettingsTable& table) {
    if (number == kGeneralSettingsTable || number >= kTableCount) {
        SOFT_ASSERT(!"settings table number taken or out of range");
        return;
    }
    TableRegistry& registry = Registry();
    registry.tables[number] = &table;
    registry.counts[number] = EntryCount(table);
}

SettingsTable* GetSettingsTable(uint32_t table) {
    return table < kTableCount ? Registry().tables[table] : nullptr;
}

SettingLock::SettingLock(uint32_t id) {
    const SettingsTable* table = GetSettingsTable(TableOf(id));
    locked_ = table != nullptr && table->usesNetworkLock;
    if (locked_) Network_Lock();
}

SettingLock::~SettingLock() {
    if (locked_) Network_Unlock();
}

uint32_t FindSettingId(std::string_view key) {
    for (uint32_t table = kGeneralSettingsTable; table <= kProxySettingsTable; ++table) {
        const SettingEntry* entries = GetSettingsTable(table)->entries;
        for (uint32_t i = 0; entries[i].key != nullptr; ++i) {
            if (key == entries[i].key) return (table << 16) | i;
        }
    }
    return kSettingIdNotFound;
}

SettingEntry* GetSettingEntry(uint32_t id) {
    SettingsTable* table = GetSettingsTable(TableOf(id));
    if (table == nullptr || PositionOf(id) >= Registry().counts[TableOf(id)]) {
        SOFT_ASSERT(false);
        return nullptr;
    }
    return &table->entries[PositionOf(id)];
}

SettingEntry* GetSettingEntryByName(std::string_view key) {
    uint32_t id = FindSettingId(key);
    return id == kSettingIdNotFound ? nullptr : GetSettingEntry(id);
}

SettingKind GetSettingKind(uint32_t id) {
    const SettingEntry* e = GetSettingEntry(id);
    return e != nullptr ? e->kind() : kSettingBytes;
}

int GetSettingBool(uint32_t id) {
    const SettingEntry* e = GetSettingEntry(id);
    if (e == nullptr || e->kind() != kSettingBool) return -1;
    return setting_access::Bool(*e).load(std::memory_order_relaxed) ? 1 : 0;
}

bool IsSettingReadOnly(uint32_t id) {
    const SettingEntry* e = GetSettingEntry(id);
    return e != nullptr && e->readOnly.load(std::memory_order_relaxed) != 0;
}

bool IsSettingReadOnlyByName(std::string_view key) {
    const SettingEntry* e = GetSettingEntryByName(key);
    return e != nullptr && e->readOnly.load(std::memory_order_relaxed) != 0;
}

bool SetSettingReadOnly(std::string_view key, bool read_only) {
    SettingEntry* e = GetSettingEntryByName(key);
    if (e == nullptr) return false;
    e->readOnly.store(read_only ? 1 : 0, std::memory_order_relaxed);
    return true;
}

int CompareSettingIdsByName(uint32_t a, uint32_t b) {
    const SettingEntry* ea = GetSettingEntry(a);
    const SettingEntry* eb = GetSettingEntry(b);
    if (ea == nullptr || eb == nullptr) return (ea != nullptr) - (eb != nullptr);
    return strcmp(ea->key, eb->key);
}

void CollectSettingIds(std::vector<uint32_t>& ids, uint32_t mask) {
    SOFT_ASSERT(ids.empty());
    const uint32_t groups = mask & 0xF0;
    setting_access::ForEachSetting([&](uint32_t id, const SettingEntry& e) {
        if ((e.flags() & groups) != 0) ids.push_back(id);
    });
}

bool IsRegularCampaign() {
    return !IsCampaign2501() && !IsCampaign2511();
}
bool IsCampaign2501() {
    return g_settings.campaign_code.load() == kCampaign2501;
}
bool IsCampaign2511() {
    return g_settings.campaign_code.load() == kCampaign2511;
}

bool IsSecretSetting(uint32_t id) {
    const SettingEntry* e = GetSettingEntry(id);
    if (e == nullptr) return false;
    for (const char* key : kSecretKeys) {
        if (strcmp(e->key, key) == 0) return true;
    }
    return false;
}

void ApplySettingDefault(uint32_t id) {
    const SettingEntry* e = GetSettingEntry(id);
    if (e == nullptr) return;
    SettingLock lock(id);
    if (IsTextKind(e->kind()))
        Text(*e).Set(e->defaultText != nullptr ? e->defaultText : "");
    else if (setting_access::IsIntegerKind(e->kind()))
        setting_access::StoreInteger(*e, e->defaultValue);
}

std::optional<std::string> GetSettingValueText(uint32_t id, int mode, bool plain) {
    const SettingEntry* e = GetSettingEntry(id);
    if (e == nullptr || IsByteKind(e->kind()) || e->kind() > kSettingRawText) return std::nullopt;
    if (mode == kSettingTextExport && ((e->flags() & kSettingExported) == 0 || IsSecretSetting(id)))
        return std::string();
    if (IsTextKind(e->kind())) {
        SettingLock lock(id);
        SettingText::Ptr text = Text(*e).Get();
        if (text == nullptr) {
            if (e->kind() == kSettingRawText) return std::nullopt;
            return std::string();
        }
        return *text;
    }
    int64_t value = IntegerValue(*e);
    std::string text = IntegerText(e->kind(), value);
    if (!plain && value != IntegerDefault(*e)) text.insert(text.begin(), '*');
    return text;
}

std::optional<std::string> GetSettingDefaultText(uint32_t id, int mode) {
    const SettingEntry* e = GetSettingEntry(id);
    if (e == nullptr || IsByteKind(e->kind()) || e->kind() > kSettingRawText) return std::nullopt;
    if (mode == kSettingTextExport && ((e->flags() & kSettingExported) == 0 || IsSecretSetting(id)))
        return std::string();
    if (IsTextKind(e->kind())) {
        if (e->defaultText == nullptr) return std::nullopt;
        return std::string(e->defaultText);
    }
    if (e->kind() == kSettingInt64) return std::to_string(static_cast<uint64_t>(e->defaultValue));
    return IntegerText(e->kind(), IntegerDefault(*e));
}
