// The managed agent's own pages' API object: every base action, and five of
// the agent's own: the management client's state, pointing the agent at
// another management server, switching notifications, and the files a
// folder or job moves now ("getactivefiles") or has waiting
// ("getfilesqueue"). Failures answer 500 with "error"; results go into
// "value". Every handler holds the core lock for its whole run.
//
// What the agent's actions need of the core beyond UiCore comes through
// AgentCore: the management client, the desktop notifications and the core's
// running per-file transfers. The null form has no management client and no
// transfers, and shows nothing.
//
// Threads: as BaseJSApi.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/gui/webui/js_api.h"
#include "sync/keys/peer_id.h"
#include "sync/util/byte_vector.h"

class SyncFileEntry;

// The management client as the agent's pages show it.
struct AgentClientState {
    int32_t state = 0;
    std::string address;
    int64_t policy_id = -1;
    // Why the client is in its state; empty when nothing says.
    std::string message;
    // The configuration file names a management server host.
    bool server_configured = false;
};

// One running per-file transfer of a folder or job.
struct AgentFileTransfer {
    std::string path;
    int64_t size = 0;
    // The transfer's state: 6 downloads, 9 seeds (only uploads).
    int32_t state = 0;
    uint64_t piece_count = 0;
    // It moves the file piece by piece (else whole, at once).
    bool by_pieces = false;
    uint64_t downloaded_bytes = 0;
    // The peers it exchanges pieces with.
    std::vector<PeerID> peers;
    // The transfer's copy of the entry (this device's pieces); valid while
    // the core lock is held.
    const SyncFileEntry* entry = nullptr;
};

class AgentCore {
public:
    virtual ~AgentCore() = default;
    // False when the core has no management client.
    virtual bool GetManagedClientState(AgentClientState* out) = 0;
    virtual bool HasManagedClient() = 0;
    // False for an empty address (or without a client); an unchanged one
    // leaves the client as it is.
    virtual bool SetServerAddress(const std::string& address) = 0;
    // A notification without action, through the user interface's
    // listeners.
    virtual void ShowSystemNotification(const std::string& title, const std::string& text) = 0;
    virtual void EnableUserNotifications(bool enable) = 0;
    // The core's running per-file transfers of the folder id, in the core's
    // order.
    virtual std::vector<AgentFileTransfer> GetFileTransfers(const ByteVector& folder_id) = 0;
};

class NullAgentCore final : public AgentCore {
public:
    bool GetManagedClientState(AgentClientState*) override { return false; }
    bool HasManagedClient() override { return false; }
    bool SetServerAddress(const std::string&) override { return false; }
    void ShowSystemNotification(const std::string&, const std::string&) override {}
    void EnableUserNotifications(bool) override {}
    std::vector<AgentFileTransfer> GetFileTransfers(const ByteVector&) override { return {}; }
};

class AgentJSApi : public BaseJSApi {
public:
    // "files" a queue lists when the request gives none.
    static constexpr uint64_t kDefaultQueueFiles = 50;
    // "direction": files coming to this device, files going from it.
    static constexpr int32_t kIncoming = 1;
    static constexpr int32_t kOutgoing = 2;

    // Null agent core: its null form.
    AgentJSApi(std::shared_ptr<UiCore> core, std::shared_ptr<UiFrontEnd> front_end,
               std::shared_ptr<AgentCore> agent);
    ~AgentJSApi() override;

    // The folder or job the request names by "id" ("isfolder" false: a
    // job); null when none.
    BaseTransfer* FindTransfer(const BencodedDict& params);

private:
    unsigned int ApiGetActiveFiles(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetManagedClientState(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSetSettings(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetFilesQueue(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSetServerAddr(const BencodedDict&, BencodedDict&, SyncApiActionSource);

    // The common start of the two file lists: the transfer, "direction" and
    // "files" (default_limit when absent); false with the reply written.
    bool ReadFileListRequest(const BencodedDict& params, BencodedDict& reply,
                             uint64_t default_limit, BaseTransfer** transfer, int32_t* direction,
                             uint64_t* limit);

    std::shared_ptr<AgentCore> agent_;
};

std::shared_ptr<AgentJSApi> CreateAgentJSApi(std::shared_ptr<UiCore> core,
                                             std::shared_ptr<UiFrontEnd> front_end,
                                             std::shared_ptr<AgentCore> agent);
