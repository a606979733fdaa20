// The shared record of the core's run-time services. The manager makes one at
// construction and fills it as it creates its services; the core message
// thread drains the completion queues of the pools it names, and each
// per-folder transfer object keeps its own copy. Objects that queue work long
// after they were created keep a shared reference to it instead of reaching
// for the core's singletons, and find out through the weak references whether
// a service is still alive. Every core of a process has its own record and
// its own services: nothing here is shared between two cores.
//
// Threads: filled during core start and emptied at shutdown under the core
// lock; read from any thread through copies of the shared references.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sync/util/byte_vector.h"
#include "sync/util/files/env.h"

class AccessRequestList;
class AutoUpdater;
class BaseJSApi;
class BaseTransfer;
class CloudCredentialsStore;
class ConnectionPool;
class CoreFolders;
class CoreState;
class CoreListenerList;
class DiskIO;
class DiskIOCache;
class DnsResolver;
class EntryTorrents;
struct GeneralSettings;
class HttpClient;
class HttpConnectionPool;
class InMemLog;
class LANDiscovery;
class NetworkState;
class NetworkThread;
class OwnPeerId;
class PlatformServices;
class RelayConnector;
class S3EndpointLookup;
class S3ListVersions;
class Stat;
class SyncDiscovery;
class SyncFolderScanner;
class SyncLogController;
class TorrentController;
class TorrentHashController;
class TorrentSession;
class TraceSignalSwitch;
class TrustedAuthorities;
class TransferSettings;
class UdpSocketManagers;
class UserIdentity;
class WebServer;
class WorkerPool;
class ZuveZoruzedOruruv;
namespace Tracker {
class Controller;
}

// Four switches the core creates all set; nothing reads them yet.
struct SyncFeatures {
    bool feature0 = true;
    bool feature1 = true;
    bool feature2 = true;
    bool feature3 = true;
};

struct RunContext {
    // Makes the root settings layer (with every per-folder definition, the
    // global per-folder defaults) and the features; the services stay empty.
    RunContext();
    // A copy shares every service with the original.
    RunContext(const RunContext&) = default;
    RunContext& operator=(const RunContext&) = default;

    std::shared_ptr<TransferSettings> settings;
    // The core's general settings (never null): the process's record, which
    // its settings file keeps, unless the core was given one of its own.
    std::shared_ptr<GeneralSettings> general_settings;
    // The disk I/O pools; expire once the core has torn them down.
    std::weak_ptr<DiskIO> disk_io;
    // The core's pool; expires once the core has torn it down at shutdown.
    std::weak_ptr<WorkerPool> worker_pool;
    // The process's piece cache, which the piece transfers share; expires
    // once the manager has let it go.
    std::weak_ptr<DiskIOCache> disk_cache;
    std::shared_ptr<SyncFeatures> features;
    // The identifier this core runs under (never null; all zero until the
    // manager chose one at its start). Copies share it.
    std::shared_ptr<OwnPeerId> own_peer_id;
    std::shared_ptr<DnsResolver> resolver;
    std::shared_ptr<SyncFolderScanner> scanner;
    // The hashing budget every folder's indexing shares; expires once the
    // core has torn it down. Without it no changed file can be hashed.
    std::weak_ptr<TorrentHashController> hash_controller;
    // Starts the core's single HTTP exchanges.
    std::shared_ptr<HttpClient> http_client;
    // The HTTP client's per-host connection pool (the manager owns it);
    // expires once the core has torn it down.
    std::weak_ptr<HttpConnectionPool> http_pool;
    // The network services, made with the manager and kept until it goes:
    // the core's error checks read the network and tracker state at any
    // time, and a network reload drives the others.
    std::shared_ptr<ConnectionPool> connection_pool;
    std::shared_ptr<SyncDiscovery> discovery;
    std::shared_ptr<LANDiscovery> lan_discovery;
    std::shared_ptr<Tracker::Controller> tracker;
    std::shared_ptr<NetworkState> network_state;
    // The thread that drives the core's sockets; set while the core runs
    // (from its start until its services are released).
    std::shared_ptr<NetworkThread> network_thread;
    // The built-in web server (web user interface and local API); null in a
    // core that serves no web pages.
    std::shared_ptr<WebServer> web_server;
    // The user interface's actions (the page bridge and the browser reach
    // them); null in a core without an interface.
    std::shared_ptr<BaseJSApi> ui_api;
    // Whether a newer version is offered, and the check that asks; null in
    // a core without an interface.
    std::shared_ptr<AutoUpdater> auto_updater;
    // The UDP sockets of the peer port and the streams over them; null in a
    // context of no network.
    std::shared_ptr<UdpSocketManagers> udp_managers;
    // The peer port, port mapping and the external address; null in a
    // context of no network.
    std::shared_ptr<TorrentSession> session;
    // Relayed streams to peers behind a relay server (peer discovery's);
    // null: none can be made.
    std::shared_ptr<RelayConnector> relays;
    // The in-memory trace of the network layers, and the SIGUSR2 switch that
    // turns it on and off (the program's core only: a process has one
    // handler). Null in a context of no network.
    std::shared_ptr<InMemLog> trace;
    std::shared_ptr<TraceSignalSwitch> trace_switch;
    // The directory root's verdict on a place (DirectoryRoot::IsPathAllowed,
    // under the core lock); unset: every place is allowed.
    std::function<bool(const std::string& path, int32_t mode, std::string* canonical)>
        is_path_allowed;
    // The configured default place of new folders; empty or unset: none.
    std::function<std::string()> default_folder_path;
    // The identity of a user found by the user's id in the device folder's
    // identity records (under the core lock); null when unknown or when there
    // is no device folder. Unset outside a core.
    std::function<std::shared_ptr<UserIdentity>(const ByteVector& user_id)> find_identity;
    // The manager's answers for a folder that changes its place; unset
    // outside a core, where no other folder exists and nothing is saved.
    // The clash of a place with every folder but `folder` (0: none); whether
    // a folder other than `folder` is at the place; and that `folder` now
    // lies elsewhere (its place is indexed again and the state saved soon).
    std::function<int32_t(const std::string& path, const BaseTransfer* folder, int32_t kind)>
        check_new_folder;
    std::function<bool(const std::string& path, const BaseTransfer* folder)> has_other_folder_at;
    std::function<void(const BaseTransfer* folder)> folder_place_changed;
    // What a folder joined through a link asks once its key arrives: whether
    // the core already has a folder of that folder id (the id's bytes), and
    // where the identities its access list names go (the identity
    // database). Unset outside a core.
    std::function<bool(const std::string& folder_id)> has_folder_with_key;
    std::function<void(std::shared_ptr<UserIdentity> identity)> add_identity;
    // This device's user identity, which a managed folder's key is read back
    // for; unset or null: no managed key can be loaded.
    std::function<std::shared_ptr<UserIdentity>()> user_identity;
    // What a folder's invitations ask: the state saved soon, and whether the
    // device folder (which knows the user's identities) is there.
    std::function<void()> request_save;
    std::function<bool()> has_device_folder;
    // The file calls of the core's saves and services; tests hand in one
    // that fails on purpose. Never null.
    Env* env = &Env::Default();
    // The core's storage folder: its "sync.dat", "storage.db" and event
    // history. Set by the manager; empty only in a context of no core.
    std::string storage_path;
    // The core's message thread and its listener list, set by the manager at
    // construction: the program's core holds the process's (see
    // ZuveZoruzedOruruv::GetInstance, GetCoreListenerList), any other core
    // its own.
    std::shared_ptr<ZuveZoruzedOruruv> message_thread;
    std::shared_ptr<CoreListenerList> listeners;
    // The credentials of the cloud storage locations and the uploads left
    // pending there, kept with the core state; set by the manager at
    // construction.
    std::shared_ptr<CloudCredentialsStore> cloud_credentials;
    // The S3 buckets' endpoints as the folders' probes ask them, answered
    // from those credentials; set by the manager at construction. Null
    // outside a core: no endpoint is known.
    std::shared_ptr<const S3EndpointLookup> s3_endpoints;
    // The S3 endpoints found to speak only the second listing version, which
    // every listing of the core consults and teaches; set by the manager at
    // construction, kept until the manager goes.
    std::shared_ptr<S3ListVersions> s3_list_versions;
    // The core's own errors (its clock-difference check among them), set by
    // the manager at construction; expires with the manager.
    std::weak_ptr<CoreState> core_state;
    // The event history, whose peer names a folder fills in as peers tell
    // them; set once the manager started it.
    std::weak_ptr<SyncLogController> history;
    // The core's access requests, which invitations record and decide;
    // expires with the manager.
    std::weak_ptr<AccessRequestList> access_requests;
    // The core's loaded per-file transfers of all folders, which the folders
    // start their downloads through; expires with the manager.
    std::weak_ptr<TorrentController> torrents;
    // The same controller as the file layer's entries reach it (it stands
    // below the torrent engine and cannot name the controller itself).
    std::weak_ptr<EntryTorrents> entry_torrents;
    // The manager's folder operations as the front ends call them (see
    // GetCoreFolders); expires with the manager.
    std::weak_ptr<CoreFolders> folders;
    // What the core asks of the operating system and the desktop; the
    // program's entry hands in its own, any other core has the null one.
    // Never null.
    std::shared_ptr<PlatformServices> platform;
    // The core's usage statistics; made with the record, so never null.
    // The program's core attaches it to its services, any other core's only
    // counts and queues.
    std::shared_ptr<Stat> stat;
    // The certificate authorities every HTTPS client of the core verifies
    // servers against, read once for the run; made with the record, so never
    // null.
    std::shared_ptr<TrustedAuthorities> trusted_authorities;
};

// The general settings of the context's core; without a context, the
// process's record.
GeneralSettings& GeneralSettingsOf(const RunContext* context);
