// What the management client needs of the core that runs it: the device's
// facts for its registration, the core's state, and a way to tell the core's
// listeners. The core gives one when it makes the client.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "sync/util/benc_entity.h"

class BaseTransfer;

struct ManagedDeviceFacts {
    std::string peer_id_base32;
    std::string device_name;
    std::string version;     // "%d.%d.%d" of the build
    std::string ui_version;  // "%d.%d.%d" of the application
    std::string os;
    std::string os_version;
    std::string hostname;
    std::string os_user;
    std::string cpu_model;
    std::string storage;
    int32_t bind_port = 0;
    bool can_restart = false;
    BencodedList tags;
    std::map<std::string, std::string> macros;
};

class ManagedClientHost {
public:
    virtual ~ManagedClientHost() = default;
    virtual ManagedDeviceFacts DescribeDevice() = 0;
    virtual bool IsShuttingDown() = 0;
    // The settings file can be neither read nor written.
    virtual bool HasSettingsAccessError() = 0;
    // Tells the core's listeners of a new state of the client.
    virtual void NotifyClientState(int32_t state, const std::string& reason) = 0;
    // Tells the core's listeners that the connection ended with an error.
    virtual void NotifyConnectionError(int32_t code, const std::string& text) = 0;
    // The id a transfer is reported by; empty for one never reported (a
    // service folder, an expired job).
    virtual std::string TransferId(BaseTransfer* transfer) = 0;
    // The ids of every transfer the core reports, in one pass: a report
    // asks for all of them at once (a lookup each made 1,000 folders cost a
    // million).
    virtual std::set<std::string> ListTransferIds() = 0;
    // The status report's "shares" (every reported transfer, or those of
    // `only`), "paused", "total" and "errors".
    virtual void WriteStatus(const std::set<std::string>* only, BencodedDict* report) = 0;
    // The resources report: memory, load, uptime.
    virtual void WriteResources(BencodedDict* report) = 0;
    // The statistics over the last `seconds`; false when there are none.
    virtual bool WriteStats(int64_t seconds, BencodedDict* stats) = 0;
};

// A host with no device and no listeners: every answer is empty.
class NullManagedClientHost : public ManagedClientHost {
public:
    ManagedDeviceFacts DescribeDevice() override { return ManagedDeviceFacts(); }
    bool IsShuttingDown() override { return false; }
    bool HasSettingsAccessError() override { return false; }
    void NotifyClientState(int32_t, const std::string&) override {}
    void NotifyConnectionError(int32_t, const std::string&) override {}
    std::string TransferId(BaseTransfer*) override { return std::string(); }
    std::set<std::string> ListTransferIds() override { return {}; }
    void WriteStatus(const std::set<std::string>*, BencodedDict*) override {}
    void WriteResources(BencodedDict*) override {}
    bool WriteStats(int64_t, BencodedDict*) override { return false; }
};
