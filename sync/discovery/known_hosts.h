// A folder's list of known hosts: host names or addresses with ports at
// which other devices of the folder may be reached where neither the local
// network nor the trackers find them. While the list is switched on, each
// host is resolved at most once a minute and every resolved address is
// offered once a second to the folder's discovery, which dials an address
// that no peer of it knows yet.
//
// Text form: "host:port" pairs separated by any of , ; / \ | ! % or white
// space. A port above 65535 names no port and its entry is refused.
//
// Threads: changed and read under the core lock; resolutions complete on
// the core message thread.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sync/util/net/sock_addr.h"

class BencodedDict;
class DnsRequest;
class SyncSerializer;
struct RunContext;

// Where resolved known-host addresses go: a folder's discovery.
class KnownHostTarget {
public:
    virtual ~KnownHostTarget() = default;
    virtual void AddKnownHostAddress(const SockAddr& address) = 0;
};

class KnownHosts {
public:
    using Host = std::pair<std::string, int32_t>;
    static constexpr int64_t kResolveIntervalSeconds = 60;

    explicit KnownHosts(std::shared_ptr<RunContext> context = nullptr);
    ~KnownHosts();
    KnownHosts(const KnownHosts&) = delete;
    KnownHosts& operator=(const KnownHosts&) = delete;

    // The resolver's run context, for a list made before its folder had one.
    void SetRunContext(std::shared_ptr<RunContext> context) { context_ = std::move(context); }

    void SetEnabled(bool enabled) { enabled_ = enabled; }
    bool IsEnabled() const { return enabled_; }
    // "use_known_hosts" of a folder's saved settings.
    void LoadSettings(const BencodedDict& stored);
    void SaveSettings(SyncSerializer& out) const;

    // Replaces the list with the pairs of the text, each once, in text order.
    void SetFromText(const std::string& text);
    // The setting "folder_defaults.known_hosts" changed: a changed text
    // replaces the list, and a non-empty one switches the list on.
    void OnSettingChanged(const std::string& text);
    // Appends an entry; false, with a log line, for a port outside 0..65535.
    bool Add(const std::string& host, int32_t port);
    bool Contains(const std::string& host, int32_t port) const { return IndexOf(host, port) >= 0; }
    int IndexOf(const std::string& host, int32_t port) const;
    bool RemoveAt(int index);
    void Clear();
    size_t GetCount() const { return hosts_.size(); }
    std::vector<Host> GetHosts() const;
    std::vector<std::string> ToStringList() const;

    // While switched on: resolves what is due and offers every resolved
    // address to `target`.
    void AddPeersTo(KnownHostTarget& target);

    // For tests: the addresses of an entry and whether its last resolution
    // succeeded.
    const std::set<SockAddr>& AddressesAt(size_t index) const { return hosts_[index]->addresses; }
    bool IsResolvedAt(size_t index) const { return hosts_[index]->resolved; }

private:
    struct Entry {
        ~Entry();
        void Resolve(const std::shared_ptr<RunContext>& context);

        std::string host;
        int32_t port = 0;
        std::set<SockAddr> addresses;
        bool resolved = false;
        int64_t last_resolve = 0;
        std::shared_ptr<DnsRequest> request;
    };

    std::shared_ptr<RunContext> context_;
    std::vector<std::shared_ptr<Entry>> hosts_;
    bool enabled_ = false;
    bool has_text_ = false;
    std::string text_;
};
