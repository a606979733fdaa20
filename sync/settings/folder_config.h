// A folder configuration: the trackers, relays and mobile push proxies that a
// folder uses, fetched with an HTTPS GET of "/sync.conf" from the folder's
// configuration server. The server follows from the folder's key: a secret
// given with "@host" names its own host, every other key uses the built-in
// server. One configuration serves every folder of a host; a default
// configuration (from the configuration file or the management server)
// replaces the per-host ones for every folder.
//
// Process-wide state: the default configuration, the host registry (weak
// references: it never keeps a configuration alive) and FolderConfigCache
// (folder_config_cache.h), which keeps configurations read from the state
// file, or kept when the core stops syncing, until a folder takes them.
//
// Threads: core message thread (or under the core lock) only, like the
// registries; the configuration file installs its default before the core
// thread starts. No lock of its own.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "sync/keys/peer_id.h"
#include "sync/util/net/server_address_list.h"

class BencodedDict;
class FolderKey;
class HttpClient;
class HttpClientConnection;
class SyncSerializer;

// Hosts are ordered byte by byte up to their first zero byte.
struct FolderConfigHostLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return strcmp(a.c_str(), b.c_str()) < 0;
    }
};

class FolderConfig : public std::enable_shared_from_this<FolderConfig> {
public:
    // Where a configuration came from.
    enum Source : int32_t {
        kSourceHost = 0,        // a configuration server, or the state file for a host
        kSourceManagement = 1,  // the management server
        kSourceConfigFile = 2,  // the configuration file
    };

    static constexpr const char* kBuiltInHost = "config.vantrel.com";
    // Port of reply addresses that name none.
    static constexpr uint16_t kDefaultPort = 3000;
    // Wait before asking again while the configuration is not valid.
    static constexpr int32_t kRetrySeconds = 30;
    // Bounds of a refresh interval that a server gives: a reply can neither
    // make this device ask in a tight loop nor stop it from ever asking.
    static constexpr int32_t kMinServerRefresh = 60;
    static constexpr int32_t kMaxServerRefresh = 7 * 24 * 3600;
    // Larger replies are refused unread; a configuration lists a handful of
    // servers.
    static constexpr size_t kMaxReplyBytes = 256 * 1024;

    // Not valid, empty lists, refresh from config_refresh_interval.
    explicit FolderConfig(int32_t source);
    // Closes a request in flight, so that its reply is never delivered.
    ~FolderConfig();
    FolderConfig(const FolderConfig&) = delete;
    FolderConfig& operator=(const FolderConfig&) = delete;

    // ---- process-wide ----
    // The key's configuration server: the "@host" of an unmanaged key's
    // secret, else the built-in server.
    static std::string GetHost(const std::shared_ptr<FolderKey>& key);
    // The default configuration when one is set; else the live configuration
    // of the host, or a new one (seeded from the built-in default for the
    // built-in host) recorded in the host registry.
    static std::shared_ptr<FolderConfig> GetByHost(const std::string& host);
    static std::shared_ptr<FolderConfig> GetForKey(const std::shared_ptr<FolderKey>& key);
    // GetForKey, then the key's host leaves FolderConfigCache.
    static std::shared_ptr<FolderConfig> TakeForKey(const std::shared_ptr<FolderKey>& key);
    static void ForgetHost(const std::string& host);
    // Installs (or, with an empty pointer, clears) the default configuration.
    // Refused: the same pointer again, a lower source than the current one,
    // and clearing the configuration file's.
    static bool SetDefaultConfig(std::shared_ptr<FolderConfig> config);
    static std::shared_ptr<FolderConfig> GetDefaultConfig();
    // True with a default configuration; else false when some live
    // configuration has failed or has no trackers.
    static bool AllResolved();
    // What a configuration server may be named: a host name or an IPv4
    // address, each with an optional ":port", or a bracketed IPv6 address
    // with one. Anything else could rewrite the request's URL. "default" is
    // refused too: it names the management server's record in the state file.
    static bool IsUsableHost(const std::string& host);

    // ---- the host registry, for FolderConfigCache ----
    static std::shared_ptr<FolderConfig> FindLiveHost(const std::string& host);
    static void RecordHost(const std::string& host, const std::shared_ptr<FolderConfig>& config);
    // Calls visit for every live configuration, in host order.
    static void ForEachLiveHost(
        const std::function<void(const std::string&, const std::shared_ptr<FolderConfig>&)>& visit);
    // Drops the registry entries whose configuration is gone.
    static void DropDeadHosts();

    // Seconds on the cached steady clock; tests drive their own. An empty
    // function restores the cached steady clock.
    static void SetClock(std::function<int64_t()> clock);
    // Forgets the default, the host registry and the cache (a core that
    // starts again in the same process, and tests).
    static void ResetAll();

    // ---- one configuration ----
    // Starts a request when one is due (called on discovery ticks) with the
    // core's HTTP client, the one its run context holds. A client that starts
    // no exchange, or none at all, leaves the request for a later tick.
    void CheckUpdate(const std::shared_ptr<FolderKey>& key,
                     const std::shared_ptr<HttpClient>& client);
    // Takes in a server's reply. Text that is not a JSON object is logged
    // and changes nothing but the valid flag of an empty configuration.
    void Parse(const std::string& text) { ParseText(text, true); }
    // Replaces the three lists; refresh 0 (never requested), valid.
    void SetLists(const ServerAddressList& trackers, const ServerAddressList& relays,
                  const ServerAddressList& push_proxies);
    // Parses the built-in default configuration when the host is the
    // built-in server.
    void ApplyBuiltInIfDefaultHost(const std::string& host);

    const ServerAddressList& GetTrackers() const { return trackers_; }
    const ServerAddressList& GetRelays() const { return relays_; }
    const ServerAddressList& GetPushProxies() const { return pushProxies_; }
    ServerAddressPair MakeTrackerEntry(const std::shared_ptr<FolderKey>& key) const;
    // The relay through which to reach the peer.
    ServerAddressPair MakeRelayEntry(const std::shared_ptr<FolderKey>& key,
                                     const PeerID& peer) const;
    bool IsPushProxy(const SockAddr& address) const { return pushProxies_.Contains(address); }

    bool IsUpdateDue() const;
    // Refresh above 0, a request was started, and not valid.
    bool HasFailed() const;
    // Valid becomes false when trackers and relays are both empty.
    void InvalidateIfEmpty();
    bool Differs(const FolderConfig& other) const;
    // Fills the lists and refresh from a state file's "config" dictionary.
    void LoadFromCache(const BencodedDict& config);
    // The "config" dictionary of the state file.
    void Serialize(SyncSerializer& out) const;

    int32_t GetSource() const { return source_; }
    int32_t GetRefresh() const { return refresh_; }
    bool IsValid() const { return valid_; }
    int64_t GetLastRequestTime() const { return lastRequest_; }
    bool HasRequestInFlight() const { return request_ != nullptr; }

private:
    // The built-in default has no push proxies by design: saying so each time
    // it is made again would only fill the log.
    void ParseText(const std::string& text, bool from_server);
    void OnReply(HttpClientConnection* connection);
    // A server-given refresh, within the bounds above.
    static int32_t ClampServerRefresh(int64_t seconds);

    const int32_t source_;
    ServerAddressList trackers_;
    ServerAddressList relays_;
    ServerAddressList pushProxies_;
    int64_t lastRequest_ = 0;  // cached steady seconds; 0: never requested
    bool valid_ = false;
    int32_t refresh_;
    std::shared_ptr<HttpClientConnection> request_;
    bool hostRefusalLogged_ = false;
};
