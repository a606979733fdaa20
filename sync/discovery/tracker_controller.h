// The tracker client: folders ask it for their peers (RequestPeers) and it
// sends their requests to the folder's tracker, or to all of them in "ha"
// mode, over one Tracker::Server per tracker, repeating a folder's request
// at most every 300 seconds unless its trackers change or one of them
// (re)connects. Every tracker message is routed to the folders whose id it
// names. The core's error checks read whether peers were ever asked for and
// whether every tracker connection is down; the management client reads the
// connection status table.
//
// One per core, owned by the manager and reached through the run context.
//
// Threads: the core message thread (or under the core lock), except
// IsInUse, which any thread may read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sync/discovery/tracker_server.h"

class BencodedDict;
class FolderKey;
struct DataPipeThreadConfig;
struct GeneralSettings;
struct RunContext;

namespace Tracker {

// A folder's discovery as the tracker client sees it.
class IMessageListener {
public:
    virtual ~IMessageListener() = default;
    // A tracker this listener uses has failed; the map holds each
    // connection's last failure.
    virtual void OnTrackerError(const ServerKey& server, const ErrorMap& errors) = 0;
    // A tracker message whose "share" is this listener's folder id.
    virtual void OnTrackerMessage(const ServerKey& server, const BencodedDict& message) = 0;
};

// Whether an address may be announced to trackers as one of this device's.
// `bind` is the bind address with the actually bound port.
bool IsAnnounceableAddress(const SockAddr& candidate, const SockAddr& bind,
                           const GeneralSettings& general);

class Controller : public Server::IListener {
public:
    static constexpr int64_t kRepeatSeconds = 300;

    // What the tracker client reaches outside its layer; each may be empty.
    struct Hooks {
        // A tracker's wall clock (seconds since 1970).
        std::function<void(int64_t)> tracker_time;
        // The externally mapped TCP (true) or UDP port; 0 when none.
        std::function<uint16_t(bool tcp)> mapped_port;
        // The port of this device's address as a tracker last saw it.
        std::function<void(uint16_t)> external_port;
        // The servers' connection stacks; empty: the connection builder's.
        Server::StackBuilder build_stack;
    };

    Controller(std::shared_ptr<RunContext> context, std::shared_ptr<DataPipeThreadConfig> config,
               Hooks hooks = {});
    ~Controller() override;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    void RequestPeers(const std::shared_ptr<FolderKey>& key, IMessageListener* listener,
                      const std::set<std::string>& labels);
    void RemoveListener(IMessageListener* listener);
    // Drops every subscription and server (network reload).
    void Clear();
    // True when no live server is connected, also with none at all.
    bool IsDisconnected() const;
    // Set once a RequestPeers call found a tracker; never reset.
    bool IsInUse() const { return requested_.load(); }
    // The "trackers" status table of every live server.
    void GetStatus(BencodedDict& out) const;
    // Every server whose connection object still lives.
    std::vector<std::shared_ptr<Server>> GetLiveServers() const;
    // A folder read this device's outside address in a tracker's answer.
    void RecordExternalPort(uint16_t port) const;

    // The live server of the pair, or null.
    std::shared_ptr<Server> FindServer(const ServerKey& key) const;
    // The live server of the pair, made when none lives; starts connecting.
    std::shared_ptr<Server> GetServer(const ServerKey& key);
    void BuildRequest(BencodedDict& out, const std::shared_ptr<FolderKey>& key,
                      const std::set<std::string>& labels) const;
    size_t SubscriptionCount() const { return subscriptions_.size(); }

    void OnMessage(const std::shared_ptr<Server>& server, const BencodedDict& message) override;
    void OnStateChanged(const std::shared_ptr<Server>& server, int32_t state) override;
    int32_t& GetPreferredIndex() override { return preferred_; }

private:
    struct Subscription {
        IMessageListener* listener = nullptr;
        std::shared_ptr<FolderKey> key;
        std::unordered_set<std::shared_ptr<Server>> servers;
        int64_t last_request = 0;
    };

    void SendRequest(Subscription& subscription, const std::set<std::string>& labels);
    // The listeners whose subscription holds the server, in subscription order.
    std::vector<IMessageListener*> ListenersOf(const std::shared_ptr<Server>& server) const;
    bool IsSubscribed(IMessageListener* listener) const;
    int64_t Now() const;

    std::shared_ptr<RunContext> context_;
    std::shared_ptr<DataPipeThreadConfig> config_;
    Hooks hooks_;
    std::vector<Subscription> subscriptions_;
    std::atomic<bool> requested_{false};
    std::unordered_map<ServerKey, std::weak_ptr<Server>, ServerKeyHash> servers_;
    int32_t preferred_ = UTP_V4;
};

}  // namespace Tracker
