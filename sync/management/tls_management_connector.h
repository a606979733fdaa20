// The management client's real connection: TCP to the server's host and port,
// TLS on top (checked against a pinned certificate digest, against the
// system's authorities when none is pinned, or not at all while the device
// registers), then the framed message stream. Runs on the core message thread.
#pragma once

#include <memory>

#include "sync/management/management_link.h"

struct DataPipeThreadConfig;
struct RunContext;

class TlsManagementConnector : public ManagementConnector {
public:
    TlsManagementConnector(std::shared_ptr<RunContext> context,
                           std::shared_ptr<DataPipeThreadConfig> config);
    std::unique_ptr<ManagementLink> Open(const ManagementLinkRequest& request,
                                         ManagementLinkEvents* events) override;

private:
    std::shared_ptr<RunContext> context_;
    std::shared_ptr<DataPipeThreadConfig> config_;
};
