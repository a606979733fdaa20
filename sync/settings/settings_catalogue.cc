// The catalogue of per-folder settings: key, type, default and flags of every
// TransferSettingId. Keys and ids are stored in files and sent to peers and
// servers: never rename or renumber them.
#include <chrono>
#include <string>

#include "sync/settings/transfer_settings.h"

// Fills the root settings object with one Define call per setting, running straight through
// without branches or checks. In each call the template argument fixes the type held, and the
// arguments are the id, the key, the default and the flags. The compiler can't notice an id paired
// with another setting's key, so a new entry needs both compared by eye. The caller must pass a
// pointer that holds an object, as the first line already dereferences it. Only async_io gets a
// second call, a Set that follows its Define.
void TransferSettings::InitDefinitions(const std::shared_ptr<TransferSettings>& root) {
    root->Define<bool>(TS_tunnel_compress_stream, "tunnel_compress_stream", false, 130);
    // A plain int carries no unit, so readers have to agree on it: 102400 is 100 * 1024, while the
    // delay time below is a round decimal 10000.
    root->Define<int>(TS_tunnel_compress_delay_size, "tunnel_compress_delay_size", 102400, 130);
    root->Define<int>(TS_tunnel_compress_delay_time, "tunnel_compress_delay_time", 10000, 130);
    // One text holds the whole list: five names separated by semicolons, with no spaces and no
    // separator at the end. tracker_protocols further down has the same form but a list of its
    // own, so a name added here doesn't reach it.
    root->Define<std::string>(TS_tunnel_protocols, "tunnel_protocols",
                              std::string("utp;utp2;tcp;relay;inproc"), 130);
    // The DHE-PSK suites authenticate by a key both sides already share, so they need no
    // certificate, and the ephemeral Diffie-Hellman exchange keeps session keys from following
    // from that shared key alone.
    root->Define<std::string>(
        TS_tunnel_ciphers, "tunnel_ciphers",
        std::string("VIVU-ROZ;DHE-PSK-AES128-GCM-SHA256;DHE-PSK-AES256-GCM-SHA384"), 130);
    // 2097152 is 2 * 1024 * 1024, or 64 times the 32768 of torrent_min_piece_size, which is
    // defined much further down. Nothing here compares the two, so a change to either has to keep
    // the minimum at or below the maximum.
    root->Define<int>(TS_torrent_max_piece_size, "torrent_max_piece_size", 2097152, 0);
    root->Define<int>(TS_torrent_piece_size_policy, "torrent_piece_size_policy", 0, 0);
    root->Define<bool>(TS_prefer_utp2_lan, "prefer_utp2_lan", false, 130);
    root->Define<bool>(TS_lan_encrypt_data, "lan_encrypt_data", true, 130);
    // This entry and the Windows one are both defined on every platform, without conditional
    // compilation. The catalogue thus has the same ids and keys everywhere, which matters because
    // settings travel between devices.
    root->Define<int>(TS_posix_fs_acl_mode, "posix_fs_acl_mode", 0, 0);
    root->Define<int>(TS_windows_fs_acl_mode, "windows_fs_acl_mode", 0, 0);
    root->Define<bool>(TS_transfer_job_skip_locked_files, "transfer_job_skip_locked_files", false,
                       64);
    root->Define<int>(TS_transfer_job_files_limit, "transfer_job_files_limit", 0, 64);
    root->Define<bool>(TS_transfer_job_mutex_lock, "transfer_job_mutex_lock", true, 64);
    // By POSIX convention the leading dot hides the folder from ordinary listings; on Windows a
    // dot alone hides nothing.
    root->Define<std::string>(TS_transfer_job_prefs_folder_name, "transfer_job_prefs_folder_name",
                              std::string(".sync"), 64);
    root->Define<bool>(TS_transfer_job_force_owner_to_hash_file,
                       "transfer_job_force_owner_to_hash_file", true, 64);
    root->Define<bool>(TS_transfer_job_rescan_enabled, "transfer_job_rescan_enabled", true, 64);
    root->Define<int>(TS_transfer_job_rescan_history_limit, "transfer_job_rescan_history_limit", 5,
                      64);
    root->Define<bool>(TS_transfer_job_verify_downloaded_files,
                       "transfer_job_verify_downloaded_files", false, 128);
    // An int and not a bool, so that -1 stays distinct from 0 and 1; converted to bool, -1 would
    // read as true. The ctime entry below follows the same rule.
    root->Define<int>(TS_transfer_job_exact_timestamps, "transfer_job_exact_timestamps", -1, 64);
    root->Define<int>(TS_transfer_job_exact_ctime_timestamps, "transfer_job_exact_ctime_timestamps",
                      -1, 64);
    root->Define<bool>(TS_ignore_symlinks, "ignore_symlinks", false, 128);
    // The key has a dot where the id has an underscore, yet keeps its other underscores. A key
    // therefore can't be derived from its id by a fixed replacement and has to be spelled out.
    root->Define<bool>(TS_folder_defaults_use_tracker, "folder_defaults.use_tracker", true, 130);
    root->Define<int>(TS_folder_defaults_lan_discovery_mode, "folder_defaults.lan_discovery_mode",
                      3, 130);
    root->Define<bool>(TS_folder_defaults_use_relay, "folder_defaults.use_relay", true, 130);
    root->Define<bool>(TS_folder_defaults_delete_unknown_files,
                       "folder_defaults.delete_unknown_files", false, 128);
    root->Define<bool>(TS_sync_ro_delete_unknown_files, "sync_ro_delete_unknown_files", false, 128);
    root->Define<bool>(TS_overwrite_changes, "overwrite_changes", false, 128);
    root->Define<std::string>(TS_folder_defaults_known_hosts, "folder_defaults.known_hosts",
                              std::string(), 130);
    root->Define<bool>(TS_lazy_indexing, "lazy_indexing", true, 128);
    root->Define<bool>(TS_direct_torrent_enabled, "direct_torrent_enabled", true, 128);
    // 536870912 is 512 * 1024 * 1024. A 32-bit int ends at 2147483647, so four times this default,
    // 2147483648, would no longer fit the type.
    root->Define<int>(TS_direct_torrent_mem_limit, "direct_torrent_mem_limit", 536870912, 128);
    root->Define<bool>(TS_prioritize_initial_indexing, "prioritize_initial_indexing", true, 128);
    // A separate setting from the bool above, with flags of its own: 0 here against 128 there. A
    // change to the flags of one doesn't carry over to the other.
    root->Define<int>(TS_prioritize_initial_indexing_mode, "prioritize_initial_indexing_mode", 1,
                      0);
    root->Define<bool>(TS_force_start_initial_indexing, "force_start_initial_indexing", true, 0);
    root->Define<bool>(TS_sync_extended_attributes, "sync_extended_attributes", true, 128);
    root->Define<bool>(TS_fix_conflicting_paths, "fix_conflicting_paths", true, 128);
    root->Define<bool>(TS_events_logging, "events_logging", true, 0);
    // 1500 is the usual Ethernet MTU and counts the headers: after 20 bytes of IPv4 header and 8
    // of UDP, 1472 are left for data. With the 40-byte header of IPv6, the entry below leaves
    // 1452.
    root->Define<int>(TS_net_udp_ipv4_mtu, "net.udp_ipv4_mtu", 1500, 130);
    root->Define<int>(TS_net_udp_ipv6_mtu, "net.udp_ipv6_mtu", 1500, 130);
    // transfer_events_logging_level below starts at the same 6 but is set on its own, so raising
    // one level leaves the other as it was.
    root->Define<int>(TS_events_logging_level, "events_logging_level", 6, 0);
    root->Define<bool>(TS_prefer_net_over_disk_operations, "prefer_net_over_disk_operations", false,
                       128);
    root->Define<int>(TS_transfer_events_logging_level, "transfer_events_logging_level", 6, 0);
    // This is text while the _gb entry below is an int, and neither is computed from the other
    // here. A reader has to parse the number: compared as text, "0.0" and "0" differ.
    root->Define<std::string>(TS_disk_min_free_space, "disk_min_free_space", std::string("0.0"),
                              128);
    root->Define<int>(TS_disk_min_free_space_gb, "disk_min_free_space_gb", 0, 128);
    root->Define<int>(TS_disk_worker_pool_size, "disk_worker_pool_size", 1, 128);
    root->Define<bool>(TS_disk_worker_per_job, "disk_worker_per_job", false, 128);
    root->Define<bool>(TS_parallel_indexing, "parallel_indexing", false, 128);
    root->Define<bool>(TS_enable_file_system_notifications, "enable_file_system_notifications",
                       true, 128);
    // The dot belongs to the name of the 8.3 short file names; an identifier can't contain one,
    // hence the underscore in the id.
    root->Define<bool>(TS_convert_8_3_names, "convert_8.3_names", false, 0);
    root->Define<int>(TS_db_save_interval, "db_save_interval", 300, 0);
    root->Define<int>(TS_db_save_files_count_limit, "db_save_files_count_limit", 10000, 0);
    root->Define<int>(TS_db_save_cache_size_limit, "db_save_cache_size_limit", 10, 0);
    root->Define<bool>(TS_db_locate_in_prefs_folder, "db_locate_in_prefs_folder", false, 0);
    root->Define<int>(TS_db_synchronous_mode, "db_synchronous_mode", 2, 0);
    // "WAL" is SQLite's name for write-ahead logging, which keeps extra files beside the database
    // while it is open; copying the main file alone can miss recent changes.
    root->Define<std::string>(TS_db_journal_mode, "db_journal_mode", std::string("WAL"), 0);
    root->Define<int>(TS_db_preload_on_startup_mode, "db_preload_on_startup_mode", 2, 0);
    root->Define<int>(TS_keep_expired_transfer_days, "keep_expired_transfer_days", 0, 128);
    root->Define<int>(TS_keep_expired_transfer_num, "keep_expired_transfer_num", 100, 128);
    root->Define<bool>(TS_normalize_unicode_paths, "normalize_unicode_paths", true, 128);
    root->Define<bool>(TS_build_script_working_dir, "build_script_working_dir", false, 0);
    root->Define<int>(TS_mutex_file_check_interval, "mutex_file_check_interval", 15, 0);
    root->Define<int>(TS_scanner_min_file_age, "scanner_min_file_age", 0, 0);
    root->Define<int>(TS_scanner_max_file_age, "scanner_max_file_age", 0, 0);
    root->Define<int>(TS_peer_data_timeout, "peer_data_timeout", 300, 0);
    root->Define<int>(TS_peer_inactive_timeout, "peer_inactive_timeout", 300, 0);
    root->Define<int>(TS_peer_inactive_synced_timeout, "peer_inactive_synced_timeout", 30, 0);
    // Fractions need the double type: held as an int, 0.8 would be cut to 0.
    root->Define<double>(TS_peer_pending_lowat, "peer_pending_lowat", 0.8, 0);
    root->Define<double>(TS_peer_queue_factor, "peer_queue_factor", 2.0, 0);
    root->Define<int>(TS_torrent_inactive_timeout, "torrent_inactive_timeout", 300, 0);
    root->Define<int>(TS_net_default_timeout, "net_default_timeout", 30, 0);
    root->Define<int>(TS_net_tunnel_timeout, "net_tunnel_timeout", 300, 0);
    root->Define<int>(TS_net_http_timeout, "net_http_timeout", 120, 0);
    root->Define<int>(TS_torrent_min_piece_size, "torrent_min_piece_size", 32768, 0);
    root->Define<bool>(TS_preallocate, "preallocate", false, 0);
    // The default lies in the IPv4 loopback range, so traffic to it stays on this device. It isn't
    // the customary loopback address, so a listener bound to that one alone doesn't answer here.
    root->Define<std::string>(TS_mgmt_server_peer_stub_addr, "mgmt_server_peer_stub_addr",
                              std::string("127.0.38.39"), 0);
    root->Define<bool>(TS_mgmt_server_peer, "mgmt_server_peer", false, 0);
    root->Define<int>(TS_recheck_locked_files_interval, "recheck_locked_files_interval", 600, 128);
    root->Define<bool>(TS_recreate_placeholders_on_removal, "recreate_placeholders_on_removal",
                       false, 128);
    root->Define<bool>(TS_disk_check_free_space, "disk_check_free_space", true, 0);
    root->Define<int>(TS_disk_list_interval, "disk_list_interval", 60, 0);
    root->Define<bool>(TS_client_api_enabled, "client_api_enabled", false, 2);
    // Ports below 1024 commonly need special rights to bind on POSIX systems; 3840 is above them.
    root->Define<int>(TS_client_api_port, "client_api_port", 3840, 2);
    root->Define<bool>(TS_client_api_token_auth, "client_api_token_auth", true, 2);
    // The default is already false, so the Set below changes no value; what it adds is its third
    // argument, true. Removing it as a repetition would drop the rule stated there.
    root->Define<bool>(TS_async_io, "async_io", false, 0);
    // No layer may ever turn asynchronous I/O on.
    root->Set<bool>(TS_async_io, false, true);
    root->Define<int>(TS_async_io_max_requests, "async_io_max_requests", 32, 0);
    // A real list, empty by default, whereas folder_defaults.known_hosts is a single text.
    root->Define<TransferSettings::StringList>(TS_folder_defaults_limit_peers_to,
                                               "folder_defaults.limit_peers_to",
                                               TransferSettings::StringList(), 66);
    root->Define<bool>(TS_seed_partially_completed_files, "seed_partially_completed_files", true,
                       0);
    root->Define<bool>(TS_fs_write_file_attributes, "fs_write_file_attributes", true, 0);
    root->Define<bool>(TS_fs_read_only, "fs_read_only", false, 0);
    root->Define<bool>(TS_fs_flat_filesystem, "fs_flat_filesystem", true, 0);
    root->Define<bool>(TS_fs_query_file_id, "fs_query_file_id", true, 0);
    root->Define<int>(TS_fs_indexing_flag_delay, "fs_indexing_flag_delay", 3, 0);
    root->Define<bool>(TS_fs_api_getfinalpathnamebyhandle_available,
                       "fs_api_getfinalpathnamebyhandle_available", true, 0);
    root->Define<int>(TS_fs_tree_page_size, "fs_tree_page_size", 1048576, 0);
    root->Define<bool>(TS_fs_symlinks_supported, "fs_symlinks_supported", true, 0);
    root->Define<bool>(TS_fs_prefer_sequential_indexing, "fs_prefer_sequential_indexing", true, 0);
    // -1 is no usable time step, so a reader has to test for it before rounding or dividing by
    // this value.
    root->Define<int>(TS_fs_mtime_resolution, "fs_mtime_resolution", -1, 0);
    root->Define<int>(TS_torrent_disk_write_aggregation, "torrent_disk_write_aggregation", 0, 0);
    root->Define<int>(TS_merge_max_message_files, "merge_max_message_files", 1000, 0);
    root->Define<int>(TS_merge_max_message_nodes, "merge_max_message_nodes", 10000, 0);
    root->Define<int>(TS_merge_max_message_requests, "merge_max_message_requests", 10000, 0);
    root->Define<int>(TS_merge_max_concurrent, "merge_max_concurrent", 5, 0);
    root->Define<bool>(TS_allow_pause_from_ui, "allow_pause_from_ui", true, 0);
    root->Define<std::string>(TS_priority_peers, "priority_peers", std::string(), 0);
    root->Define<bool>(TS_file_deduplication, "file_deduplication", true, 0);
    root->Define<int>(TS_notify_file_edit_conflict_time_diff, "notify_file_edit_conflict_time_diff",
                      0, 0);
    root->Define<int>(TS_history_max_events, "history_max_events", 1000, 0);
    root->Define<std::string>(TS_tracker_protocols, "tracker_protocols", std::string("utp;tcp"),
                              130);
    root->Define<int>(TS_background_activity_duration, "background_activity_duration", 3600, 0);
    root->Define<int>(TS_default_max_download_size, "default_max_download_size", 1048576, 0);
    root->Define<int>(TS_connect_more_peers_interval, "connect_more_peers_interval", 1, 64);
    root->Define<int>(TS_update_peer_stat_interval, "update_peer_stat_interval", 5, 64);
    root->Define<int>(TS_reset_file_error_interval, "reset_file_error_interval", 60, 64);
    root->Define<int>(TS_change_strategy_interval, "change_strategy_interval", 10, 64);
    root->Define<int>(TS_state_notify_interval, "state_notify_interval", 10, 64);
    root->Define<int>(TS_sync_fix_fs_errors_interval, "sync_fix_fs_errors_interval", 300, 64);
    root->Define<int>(TS_cleanup_local_files_interval, "cleanup_local_files_interval", 600, 0);
    root->Define<int>(TS_mc_events_pack_size, "mc_events_pack_size", 30, 0);
    // Counted in seconds, 172800 would be 48 * 3600, two days; the int itself doesn't state the
    // unit.
    root->Define<int>(TS_mc_events_ttl, "mc_events_ttl", 172800, 0);
    root->Define<int>(TS_mc_events_send_interval, "mc_events_send_interval", 10, 0);
    root->Define<int>(TS_mc_events_request_priority_interval, "mc_events_request_priority_interval",
                      60, 0);
    root->Define<int>(TS_detect_stuck_jobs_timeout, "detect_stuck_jobs_timeout", 60, 0);
    root->Define<int>(TS_recheck_errors_interval, "recheck_errors_interval", 10, 0);
    root->Define<std::string>(TS_events_logging_errors_filter, "events_logging_errors_filter",
                              std::string(), 0);
    root->Define<std::string>(TS_events_logging_filter, "events_logging_filter", std::string(), 0);
    root->Define<int>(TS_net_utp3_max_send_buf_pkts, "net.utp3.max_send_buf_pkts", 200000, 66);
    root->Define<int>(TS_net_max_so_sndbuf, "net.max_so_sndbuf", 2097152, 66);
    root->Define<int>(TS_net_utp3_max_send_threads, "net.utp3.max_send_threads", 1, 66);
    // This type counts whole milliseconds, so the default of 1 is the smallest step above zero.
    root->Define<std::chrono::milliseconds>(TS_net_utp3_expected_send_duration,
                                            "net.utp3.expected_send_duration",
                                            std::chrono::milliseconds(1), 66);
    root->Define<double>(TS_net_utp3_max_speed_diff, "net.utp3.max_speed_diff", 0.1, 66);
    root->Define<int>(TS_net_utp3_mmsg_buffer_factor, "net.utp3.mmsg_buffer_factor", 7, 66);
    root->Define<bool>(TS_net_enable_utp3, "net.enable_utp3", false, 66);
    root->Define<double>(TS_net_utp3_max_loss_rate, "net.utp3.max_loss_rate", 0.05, 66);
    root->Define<int>(TS_net_utp3_ack_repeat_times, "net.utp3.ack_repeat_times", 1, 66);
    root->Define<int>(TS_net_utp3_initial_send_buf_pkts, "net.utp3.initial_send_buf_pkts", 100, 66);
    // The unit comes from the type and not from the key: 5000 here is five seconds.
    root->Define<std::chrono::milliseconds>(TS_net_utp3_rtt_track_period_usec,
                                            "net.utp3.rtt_track_period_usec",
                                            std::chrono::milliseconds(5000), 66);
    root->Define<int>(TS_net_utp3_initial_recv_buf_pkts, "net.utp3.initial_recv_buf_pkts", 100, 66);
    root->Define<int>(TS_net_utp3_speed_per_worker, "net.utp3.speed_per_worker", 400, 66);
    root->Define<int>(TS_net_utp3_dispatch_queue_run, "net.utp3.dispatch_queue_run", 100, 66);
    root->Define<int>(TS_net_utp3_min_cwnd_ptks, "net.utp3.min_cwnd_ptks", 1, 66);
    // 20971520 is 20 * 1024 * 1024, twice net.initial_so_rcvbuf below. Lowering it under 10485760
    // would put the initial size above the maximum.
    root->Define<int>(TS_net_max_so_rcvbuf, "net.max_so_rcvbuf", 20971520, 66);
    root->Define<int>(TS_net_utp3_max_recv_bytes, "net.utp3.max_recv_bytes", 1048576, 66);
    root->Define<double>(TS_net_utp3_send_buf_over_cwnd_factor,
                         "net.utp3.send_buf_over_cwnd_factor", 1.8, 66);
    root->Define<std::chrono::milliseconds>(TS_net_utp3_rtt_sample_period_usec,
                                            "net.utp3.rtt_sample_period_usec",
                                            std::chrono::milliseconds(500), 66);
    root->Define<int>(TS_net_utp3_max_socket_threads, "net.utp3.max_socket_threads", 1, 66);
    root->Define<int>(TS_net_initial_so_rcvbuf, "net.initial_so_rcvbuf", 10485760, 66);
    root->Define<int>(TS_net_worker_thread_late_factor, "net.worker_thread_late_factor", 20, 66);
    root->Define<int>(TS_net_utp3_max_recv_buf_pkts, "net.utp3.max_recv_buf_pkts", 200000, 66);
    root->Define<int>(TS_net_utp3_max_recvmmsg_pkts_per_call, "net.utp3.max_recvmmsg_pkts_per_call",
                      1000, 66);
    root->Define<std::chrono::milliseconds>(TS_net_utp3_nagle_delay_max, "net.utp3.nagle_delay_max",
                                            std::chrono::milliseconds(100), 66);
    root->Define<int>(TS_net_speed_hard_limit_kbps, "net.speed_hard_limit_kbps", 10485760, 66);
    // Equal to the two MTU defaults above but not tied to them: lowering an MTU leaves this at
    // 1500.
    root->Define<int>(TS_net_utp3_max_packet_size_with_headers,
                      "net.utp3.max_packet_size_with_headers", 1500, 66);
    root->Define<bool>(TS_net_enable_mmsg, "net.enable_mmsg", false, 66);
    root->Define<int>(TS_net_numa_node, "net.numa_node", 0, 66);
    root->Define<bool>(TS_ignore_modified_files, "ignore_modified_files", false, 64);
    root->Define<std::string>(TS_pause_if, "pause_if", std::string(), 0);
    // Entries are addressed by id and not by position, so this one can stand far from the other
    // folder_defaults keys. Search the whole function before adding a key.
    root->Define<int>(TS_folder_defaults_transfer_priority, "folder_defaults.transfer_priority", 0,
                      130);
    // A PEM file of authorities the HTTP client trusts beside the system's.
    root->Define<std::string>(TS_net_http_ca_file, "net_http_ca_file", std::string(), 0);
}
