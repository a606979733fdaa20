// What the user's notifications read of the core they belong to: the
// notification clock, the device folder, the folders and their errors, the
// identities, the listeners that hear of a change, and the few settings the
// makers keep. The manager answers it; tests answer it with a clock of their
// own. The null form answers as a core that has nothing: no state, no device
// folder, no folder, no listener.
//
// Threads: under the core lock, except `Fire`, which takes it itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/util/byte_vector.h"

class ApiSerializable;
class PooledHttpConnection;
class BaseTransfer;
class EventNotification;
class SyncCoreListener;
class SyncMasterFolder;

// What the maker's message fetch sends (see MarketingNotificationController).
struct MessageFetchFacts {
    // The maker's base address (the update server's); empty: none.
    std::string server;
    // The usage statistics' common parameters, joined as a query.
    std::string common_query;
    int32_t campaign_code = 0;
    std::string client_id;
    // The statistics' first data transfer (wall clock); 0: none yet.
    int64_t first_engagement = 0;
    // The user folders, their files, all transfers but service folders, the
    // distinct peers of those transfers, and the referred peers.
    uint64_t folders = 0;
    uint64_t files = 0;
    uint64_t transfers = 0;
    uint64_t peers = 0;
    uint64_t referred_peers = 0;
    // Seconds since installation (core clock).
    uint64_t since_install = 0;
    // The first 8 bytes of the user's id, little-endian; only with an
    // identity.
    bool has_user = false;
    uint64_t user = 0;
};

class NotificationHost {
public:
    virtual ~NotificationHost() = default;

    // The notification clock, in seconds (the log's adjustable clock).
    virtual int64_t Now() const = 0;
    // The core's own clock, for the log.
    virtual int64_t CoreSeconds() const = 0;
    // A new record's id: the decimal text of 8 random bytes.
    virtual std::string NewId() = 0;
    // Tells every core listener, in registration order, under the core lock.
    virtual void Fire(const ApiSerializable& record) = 0;

    virtual SyncMasterFolder* GetDeviceFolder() = 0;
    // The device folder lists more than one device.
    virtual bool HasSeveralDevices() = 0;
    // Whether the folder is still in the core's list (compared by identity,
    // never dereferenced otherwise) and, when it is, its current error code.
    virtual bool FindFolderError(const BaseTransfer* folder, int32_t* code) = 0;
    // The name of the identity with the id; false without an identity
    // database or without that identity.
    virtual bool FindIdentityName(const ByteVector& id, std::string* name) = 0;
    // The user id of the core's identity; empty without one.
    virtual ByteVector GetOwnUserId() = 0;
    // The English text in the user's language.
    virtual std::string Localize(const char* english) = 0;

    virtual bool IsStateLoaded() = 0;
    virtual bool IsShuttingDown() = 0;
    virtual int64_t GetInstallTime() = 0;
    virtual size_t CountUserFolders() = 0;
    virtual std::vector<BaseTransfer*> GetFolders() = 0;
    virtual size_t CountPendingAccessRequests() = 0;
    // Registration with the core's listeners; false when refused.
    virtual bool AddListener(SyncCoreListener* listener, const char* name) = 0;
    virtual void RemoveListener(SyncCoreListener* listener) = 0;

    // "new_sync_banner_was_shown"; setting it saves the settings.
    virtual bool WasBannerShown() = 0;
    virtual void SetBannerShown() = 0;

    // The live progress record of the problem report being sent, or null.
    virtual std::shared_ptr<EventNotification> GetActiveFeedback() = 0;

    // The message fetch's facts; false when the core cannot ask.
    virtual bool GetMessageFetchFacts(MessageFetchFacts* facts) = 0;
    // A new connection of the core's HTTP client; null without one.
    virtual std::shared_ptr<PooledHttpConnection> NewServerConnection() = 0;
    // The user interface's language code ("en", "de", ...).
    virtual std::string GetUILanguage() = 0;
    // The core state is saved soon.
    virtual void RequestSave() = 0;
};

class NullNotificationHost : public NotificationHost {
public:
    int64_t Now() const override { return 0; }
    int64_t CoreSeconds() const override { return 0; }
    std::string NewId() override { return "0"; }
    void Fire(const ApiSerializable&) override {}
    SyncMasterFolder* GetDeviceFolder() override { return nullptr; }
    bool HasSeveralDevices() override { return false; }
    bool FindFolderError(const BaseTransfer*, int32_t*) override { return false; }
    bool FindIdentityName(const ByteVector&, std::string*) override { return false; }
    ByteVector GetOwnUserId() override { return ByteVector(); }
    std::string Localize(const char* english) override { return english; }
    bool IsStateLoaded() override { return false; }
    bool IsShuttingDown() override { return true; }
    int64_t GetInstallTime() override { return 0; }
    size_t CountUserFolders() override { return 0; }
    std::vector<BaseTransfer*> GetFolders() override { return {}; }
    size_t CountPendingAccessRequests() override { return 0; }
    bool AddListener(SyncCoreListener*, const char*) override { return false; }
    void RemoveListener(SyncCoreListener*) override {}
    bool WasBannerShown() override { return false; }
    void SetBannerShown() override {}
    std::shared_ptr<EventNotification> GetActiveFeedback() override { return nullptr; }
    bool GetMessageFetchFacts(MessageFetchFacts*) override { return false; }
    std::shared_ptr<PooledHttpConnection> NewServerConnection() override { return nullptr; }
    std::string GetUILanguage() override { return "en"; }
    void RequestSave() override {}
};
