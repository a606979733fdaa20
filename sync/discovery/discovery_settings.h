// What one folder's discovery may do: which transports it may dial or accept
// towards an address, whether local-network traffic stays encrypted, which
// devices it admits (the folder's peers policy) and which labels it
// announces to trackers. The folder's transfer object owns one and lends a
// plain pointer to its discovery and to every discovery peer; each new
// tunnel is reported back through OnTunnelCreated.
//
// NetSpeedTestDiscoverySettings admits only uTP3 tunnels and marks each new
// one for the speed test.
//
// Threads: the core message thread (under the core lock); the settings it
// reads may be read from any thread.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "sync/net/data_pipe.h"
#include "sync/util/net/sock_addr.h"

class BencodedDict;
class PeersPolicy;
class SyncSerializer;
class TunnelConnection;
struct RunContext;

class DiscoverySettings {
public:
    DiscoverySettings(std::shared_ptr<RunContext> context, std::shared_ptr<PeersPolicy> policy);
    virtual ~DiscoverySettings();
    DiscoverySettings(const DiscoverySettings&) = delete;
    DiscoverySettings& operator=(const DiscoverySettings&) = delete;

    // The debug switches, the address family switches and the folder's
    // "tunnel_protocols" list must all allow the transport.
    virtual bool IsProtocolEnabled(TRANSPORT transport, const SockAddr& remote) const;
    virtual void OnTunnelCreated(const std::shared_ptr<TunnelConnection>& tunnel);

    bool IsLanEncryptionRequired() const;
    // Adds the labels of a stored "labels" list to the set.
    void LoadLabels(const BencodedDict& stored);
    // Writes "labels" and its list into an open dictionary.
    void SaveLabels(SyncSerializer& out) const;

    const std::set<std::string>& labels() const { return labels_; }
    std::set<std::string>& labels() { return labels_; }
    const std::shared_ptr<RunContext>& run_context() const { return context_; }
    const std::shared_ptr<PeersPolicy>& peers_policy() const { return policy_; }

private:
    std::set<std::string> labels_;
    std::shared_ptr<RunContext> context_;
    std::shared_ptr<PeersPolicy> policy_;
};

class NetSpeedTestDiscoverySettings : public DiscoverySettings {
public:
    explicit NetSpeedTestDiscoverySettings(std::shared_ptr<RunContext> context);

    bool IsProtocolEnabled(TRANSPORT transport, const SockAddr& remote) const override;
    void OnTunnelCreated(const std::shared_ptr<TunnelConnection>& tunnel) override;
};

// False while debug bit 1 is set; otherwise whether the folder's
// "folder_defaults.lan_discovery_mode" is not 0.
bool IsLanDiscoveryEnabled(const DiscoverySettings& settings);
// Stores mode 3 (on) or 0 (off) and adds the same modes to the core's local
// network discovery; off never removes modes already there.
void SetLanDiscoveryEnabled(DiscoverySettings& settings, bool enabled);
