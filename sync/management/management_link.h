// The management client's connection to its server, as the client sees it:
// one framed message stream over TLS. The connector opens one; the link
// reports to its events object on the core message thread. A test gives the
// client a connector of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/util/byte_vector.h"
#include "sync/util/net/sock_addr.h"

class ManagementLink;

class ManagementLinkEvents {
public:
    virtual ~ManagementLinkEvents() = default;
    // The TLS handshake is done.
    virtual void OnLinkEstablished(ManagementLink* link) = 0;
    // One whole frame's payload.
    virtual void OnLinkMessage(ManagementLink* link, const std::string& payload) = 0;
    // Told once, for any end but the owner's Close.
    virtual void OnLinkClosed(ManagementLink* link, int32_t code, const std::string& text) = 0;
};

class ManagementLink {
public:
    virtual ~ManagementLink() = default;
    // One frame; sent once the connection is up.
    virtual void Send(const std::string& payload) = 0;
    // Ends the connection; no event follows.
    virtual void Close() = 0;
    // Seconds without traffic after which the connection ends.
    virtual void SetTimeout(uint32_t seconds) = 0;
    // Cached steady seconds of the last frame handed to Send.
    virtual int64_t GetLastSendTime() const = 0;
    // The SHA-256 digest of the server's certificate; null before the
    // handshake or when there is none.
    virtual std::shared_ptr<ByteVector> GetPeerFingerprint() const = 0;
    virtual SockAddr GetLocalAddress() const = 0;
    virtual SockAddr GetRemoteAddress() const = 0;
};

struct ManagementLinkRequest {
    std::string host;
    uint16_t port = 0;
    // False: any server certificate is taken.
    bool check_certificate = true;
    // The certificate the server must show when checked; without one the
    // chain is verified against the system's authorities and the host name.
    std::shared_ptr<ByteVector> pinned_fingerprint;
};

class ManagementConnector {
public:
    virtual ~ManagementConnector() = default;
    // Null when no connection can be started now.
    virtual std::unique_ptr<ManagementLink> Open(const ManagementLinkRequest& request,
                                                 ManagementLinkEvents* events) = 0;
};

// Opens nothing: a core without networking.
class NullManagementConnector : public ManagementConnector {
public:
    std::unique_ptr<ManagementLink> Open(const ManagementLinkRequest&,
                                         ManagementLinkEvents*) override {
        return nullptr;
    }
};
