// Feeds arbitrary bytes to the agent's actions as the management server
// sends them: the input's first byte says whether the connection's
// certificate was verified (bit 0); the rest is cut into frames (a 4-byte
// big-endian length, then the bytes; a length past the end takes what is
// left) and each frame goes through the management client's receive path to
// the actions' dispatch: "action" messages by name (device info and name,
// restart, uploads of logs and events logs, folder lists and new
// directories, the speed test, the realtime sessions) and "action_cancel".
// The actions' disk worker is left out: the folder actions act on the
// machine's own disk, so they end at the refusal for want of one.
//
// Whatever arrives: an unverified server starts no upload and the host never
// restarts; each action frame is answered at most once, a cancel once; the
// running jobs stay within their bound.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz/support/reached.h"
#include "sync/management/managed_client.h"
#include "sync/management/managed_client_host.h"
#include "sync/management/management_actions.h"
#include "sync/util/benc_json.h"

namespace {

fuzz_reach::Path g_action_answered("an action answered with its token");
fuzz_reach::Path g_upload_started("an upload started for a verified server");
fuzz_reach::Path g_cancel_answered("an action cancel answered");

class ActionsLink : public ManagementLink {
public:
    void Send(const std::string& payload) override {
        BencJson parsed(payload.data(), payload.size());
        const BencodedDict* message = parsed.Succeeded() ? parsed.GetResultDict() : nullptr;
        if (message == nullptr) __builtin_trap();
        const std::string type = message->GetText("m");
        if (type == "action") {
            ++action_replies;
            if (message->Find("token") == nullptr) __builtin_trap();
            g_action_answered.Hit();
        } else if (type == "action_cancel") {
            ++cancel_replies;
            g_cancel_answered.Hit();
        }
    }
    void Close() override {}
    void SetTimeout(uint32_t) override {}
    int64_t GetLastSendTime() const override { return 0; }
    std::shared_ptr<ByteVector> GetPeerFingerprint() const override {
        return std::make_shared<ByteVector>(32, 0xAB);
    }
    SockAddr GetLocalAddress() const override { return SockAddr(); }
    SockAddr GetRemoteAddress() const override {
        bool ok = false;
        return SockAddr::Parse("127.0.0.1:8445", &ok);
    }
    size_t action_replies = 0;
    size_t cancel_replies = 0;
};

class ActionsConnector : public ManagementConnector {
public:
    std::unique_ptr<ManagementLink> Open(const ManagementLinkRequest&,
                                         ManagementLinkEvents*) override {
        auto link = std::make_unique<ActionsLink>();
        current = link.get();
        return link;
    }
    ActionsLink* current = nullptr;
};

// Takes every upload and name the server asks for, refuses to restart, and
// counts what it was asked.
class ActionsHost : public NullManagementActionHost {
public:
    bool SetDeviceName(const std::string& name) override {
        if (name.empty()) __builtin_trap();
        return true;
    }
    uint32_t RestartApplication() override {
        ++restarts;
        return 1;  // EPERM: this process never restarts
    }
    std::vector<std::string> GetMountedVolumes() override { return {"/"}; }
    bool StartLogsUpload(const ManagedLogsUpload&) override {
        if (!verified) __builtin_trap();
        ++uploads;
        g_upload_started.Hit();
        return true;
    }
    bool StartEventsLogsUpload(const ManagedEventsLogsUpload&) override {
        if (!verified) __builtin_trap();
        ++uploads;
        g_upload_started.Hit();
        return true;
    }
    bool verified = false;
    size_t restarts = 0;
    size_t uploads = 0;
};

class ActionsClientHost : public NullManagedClientHost {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool verified = (data[0] & 1) != 0;
    ++data;
    --size;
    auto connector = std::make_shared<ActionsConnector>();
    auto host = std::make_shared<ActionsHost>();
    host->verified = verified;
    auto actions = std::make_shared<ManagementActions>(std::weak_ptr<DiskIO>(), -1, host);
    ManagedClient::Services services;
    services.connector = connector;
    services.host = std::make_shared<ActionsClientHost>();
    services.receiver = std::make_shared<ManagementActionsReceiver>(actions, nullptr);
    int64_t now = 100;
    services.clock.steady = [&now] { return now; };
    services.clock.wall = [] { return int64_t{1700000000}; };
    services.clock.random = [] { return 7u; };
    auto client = std::make_shared<ManagedClient>(std::weak_ptr<RunContext>(), services);
    actions->SetClient(client);
    auto config = std::make_shared<ManagementServerConfig>();
    config->host = "127.0.0.1:8445";
    config->cert_authority_fingerprint = std::make_shared<ByteVector>(32, 0xAB);
    config->disable_cert_check = !verified;
    client->Init(nullptr, config);
    client->CheckConnection(true);
    if (connector->current == nullptr) __builtin_trap();
    ActionsLink* link = connector->current;
    client->OnLinkEstablished(link);
    if (client->IsConnectionVerified() != verified) __builtin_trap();

    size_t at = 0;
    size_t frames = 0;
    while (at < size && connector->current == link) {
        size_t length = 0;
        for (int i = 0; i < 4 && at < size; ++i) length = (length << 8) | data[at++];
        if (length > size - at) length = size - at;
        const std::string frame(reinterpret_cast<const char*>(data) + at, length);
        at += length;
        ++frames;
        client->OnLinkMessage(link, frame);
        // Each realtime session sends at most once a second.
        now += 1;
        client->OnSecondsTick(now);
        if (actions->GetRunningJobCount() > ManagementActions::kMaxRunningJobs + 1)
            __builtin_trap();
    }
    if (host->restarts > frames) __builtin_trap();
    if (connector->current == link && link->action_replies + link->cancel_replies > frames + 1) {
        __builtin_trap();
    }
    client->Stop();
    return 0;
}
