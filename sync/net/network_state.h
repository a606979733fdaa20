// The kind of network the device is on and its name, and its local
// interfaces, as the core reads them. One per core, owned by the manager and
// reached through the run context.
//
// Platform code reports network changes (the local address list changed,
// the device woke up) with PostNetworkChange; each report travels to the
// core message thread, stores the reported name and, once the core has
// loaded its stored state, reloads the network with the current kind. The
// suggested kind is only logged: nothing here tells the kinds apart yet, so
// the kind stays wired unless a platform layer that can tell sets it.
//
// Threads: safe from any thread. The reload side is set by the manager at
// start and cleared at shutdown.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/core/core_message_thread.h"
#include "sync/util/net/sock_addr.h"

class NetworkReloader;

class NetworkState : public std::enable_shared_from_this<NetworkState> {
public:
    enum ConnectionType : int32_t {
        NO_NETWORK = 0,
        MOBILE_NETWORK = 1,
        WIFI_NETWORK = 2,
        WIRED_NETWORK = 3,
    };

    // A reported change on its way to the core message thread.
    class NetworkChangedMessage : public DireVazazuDazirud {
    public:
        NetworkChangedMessage(std::shared_ptr<NetworkState> state, ConnectionType suggested,
                              std::string name);
        void Run() override { Process(); }
        // Stores the name and reloads the network once the core's state is
        // loaded.
        void Process();

    private:
        std::shared_ptr<NetworkState> state_;
        ConnectionType suggested_;
        std::string name_;
    };

    NetworkState();

    ConnectionType GetType() const { return type_.load(); }
    void SetType(ConnectionType type) { type_.store(type); }
    // Wi-Fi or wired.
    bool IsConnected() const { return GetType() > MOBILE_NETWORK; }
    std::string GetWifiName() const;
    void SetWifiName(const std::string& name);

    // Null restores the null reloader, which reloads nothing.
    void SetReloader(std::shared_ptr<NetworkReloader> reloader);
    // From any thread: logs the report and posts it to the core message
    // thread; false when it could not be posted.
    bool PostNetworkChange(ConnectionType suggested);

    // The enumerator's name; "UNKNOWN" for any other value.
    static const char* TypeName(ConnectionType type);

private:
    std::shared_ptr<NetworkReloader> GetReloader() const;

    std::atomic<ConnectionType> type_{WIRED_NETWORK};
    mutable std::mutex mutex_;
    std::string wifi_name_;
    std::shared_ptr<NetworkReloader> reloader_;
};

// What a network change asks of the core, filled by the manager: the core
// message thread to carry the report, whether the core's stored state is
// loaded, and the network reload.
class NetworkReloader {
public:
    virtual ~NetworkReloader() = default;
    // Queues the message on the core message thread; false, with the message
    // destroyed unrun, when there is none.
    virtual bool Post(std::unique_ptr<DireVazazuDazirud> message) = 0;
    virtual bool IsStateLoaded() = 0;
    virtual void ScheduleNetworkChange(NetworkState::ConnectionType type) = 0;
};

// No core to reach: nothing is posted and nothing reloads.
class NullNetworkReloader : public NetworkReloader {
public:
    bool Post(std::unique_ptr<DireVazazuDazirud> message) override;
    bool IsStateLoaded() override { return false; }
    void ScheduleNetworkChange(NetworkState::ConnectionType /*type*/) override {}
};
