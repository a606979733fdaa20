// A core for the user's notifications whose answers the test sets: its own
// clock, folders with their error codes, identities, a device folder on disk
// in a temporary folder, and a record of what the listeners were told.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/api_serializable.h"
#include "sync/core/http/pooled_http_connection.h"
#include "sync/keys/user_identity.h"
#include "sync/mydevices/device_folder_core.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/notifications/event_notification.h"
#include "sync/notifications/notification_host.h"
#include "sync/notifications/notification_kinds.h"
#include "sync/transfer/base_transfer.h"
#include "sync/util/benc_entity.h"
#include "tests/keys/test_identities.h"
#include "tests/mocks/fake_folder.h"

namespace notifications_test {

// Stands in for the core around the notification code. FakeHost answers questions from public
// fields that a test sets, and counts or lists what the code asks it to do. NotificationsCore
// gives a device folder an identity and builds its stored records with the same host, so they
// follow the test's clock. The host does not own the device folder, folders or listeners it points
// to; the test must keep them alive while they are in use.
constexpr int64_t kInstall = 1700000000;
constexpr int64_t kDay = 86400;

class FakeHost : public NotificationHost {
public:
    // Both clocks read the one field, so moving now moves them together; time stands still until a
    // test changes it.
    int64_t Now() const override { return now; }
    int64_t CoreSeconds() const override { return now; }
    // Ids are "1", "2" and so on, because the counter is raised before it is used.
    std::string NewId() override { return std::to_string(++next_id); }
    // The record is serialised and its "id" text alone is kept, in the order of the calls.
    void Fire(const ApiSerializable& record) override {
        BencodedDict form;
        record.Serialize(form);
        fired.push_back(form.GetText("id"));
    }
    SyncMasterFolder* GetDeviceFolder() override { return device_folder; }
    bool HasSeveralDevices() override { return several_devices; }
    // Folders are looked up by address, so the test must register the very object it passes on.
    // When there is no entry, the code is left untouched.
    bool FindFolderError(const BaseTransfer* folder, int32_t* code) override {
        const auto it = folder_errors.find(folder);
        if (it == folder_errors.end()) return false;
        *code = it->second;
        return true;
    }
    bool FindIdentityName(const ByteVector& id, std::string* name) override {
        // The map's keys are the id's raw bytes, zero bytes included, not a hex form.
        const auto it = names.find(std::string(id.begin(), id.end()));
        if (it == names.end()) return false;
        *name = it->second;
        return true;
    }
    ByteVector GetOwnUserId() override { return own_id; }
    // The English text comes back unchanged, so tests can compare against it directly.
    std::string Localize(const char* english) override { return english; }
    bool IsStateLoaded() override { return loaded; }
    bool IsShuttingDown() override { return false; }
    int64_t GetInstallTime() override { return install; }
    size_t CountUserFolders() override { return user_folders; }
    std::vector<BaseTransfer*> GetFolders() override { return folders; }
    size_t CountPendingAccessRequests() override { return pending_requests; }
    // Repeats are kept: a listener added twice is listed twice and has to be removed twice.
    bool AddListener(SyncCoreListener* listener, const char* name) override {
        listeners.emplace_back(listener, name);
        return true;
    }
    void RemoveListener(SyncCoreListener* listener) override {
        for (auto it = listeners.begin(); it != listeners.end(); ++it)
            if (it->first == listener) {
                listeners.erase(it);
                // Leaving at once is needed, since the erase has made the iterator invalid for the
                // loop's next step.
                return;
            }
    }
    bool WasBannerShown() override { return banner_shown; }
    void SetBannerShown() override {
        banner_shown = true;
        // Counts the calls that would save the setting, so a test can tell one call from several.
        ++settings_saved;
    }
    std::shared_ptr<EventNotification> GetActiveFeedback() override { return feedback; }
    bool GetMessageFetchFacts(MessageFetchFacts* out) override {
        *out = facts;
        return true;
    }
    std::shared_ptr<PooledHttpConnection> NewServerConnection() override {
        // Counted before the client is looked at, so an ask that gets null is seen too.
        ++connections_asked;
        return http_client ? CreateHttpClientConnection(http_client) : nullptr;
    }
    std::string GetUILanguage() override { return language; }
    void RequestSave() override { ++saves_requested; }

    // Looks a listener up by the name it was added under, not by its address.
    bool Registered(const std::string& name) const {
        for (const auto& [listener, held] : listeners)
            if (held == name) return true;
        return false;
    }

    // Starts one day after the install time, at 1700086400.
    int64_t now = kInstall + kDay;
    int64_t install = kInstall;
    int next_id = 0;
    std::vector<std::string> fired;
    SyncMasterFolder* device_folder = nullptr;
    bool several_devices = false;
    std::map<const BaseTransfer*, int32_t> folder_errors;
    std::map<std::string, std::string> names;
    ByteVector own_id;
    bool loaded = true;
    size_t user_folders = 0;
    std::vector<BaseTransfer*> folders;
    size_t pending_requests = 0;
    std::vector<std::pair<SyncCoreListener*, std::string>> listeners;
    // Set: the banner's two records stay out of the tests of other things.
    bool banner_shown = true;
    int settings_saved = 0;
    std::shared_ptr<EventNotification> feedback;
    MessageFetchFacts facts;
    // Null unless a test sets it, and until then each request for a server connection fails.
    std::shared_ptr<HttpClient> http_client;
    int connections_asked = 0;
    std::string language = "en";
    int saves_requested = 0;
};

// The device folder's core: loaded, with an identity, building this
// device's kinds of records.
class NotificationsCore : public NullDeviceFolderCore {
public:
    explicit NotificationsCore(std::shared_ptr<NotificationHost> host) : host_(std::move(host)) {}
    bool IsStateLoaded() const override { return true; }
    std::shared_ptr<UserIdentity> GetIdentity() const override { return SharedTestIdentity(0); }
    // Stored records get the test's host, so their expiry follows its clock.
    std::shared_ptr<MdEventNotification> MakeNotification(const BencodedDict& stored) override {
        return CreateEventNotificationFromRecord(host_, stored);
    }
    // Expiry is judged when the record is offered; one that runs out later has to be noticed
    // elsewhere.
    bool AcceptsNotification(const MdEventNotification& notification) override {
        return !notification.IsExpired();
    }

private:
    // Shared ownership keeps the host alive for as long as this core may build records with it.
    std::shared_ptr<NotificationHost> host_;
};

// A folder with an id, a name and a selective switch.
class NamedFolder : public FakeFolder {
public:
    NamedFolder(uint64_t id, std::string folder_name) : FakeFolder(std::move(folder_name)) {
        // The base takes just the name, so the id is set here before a test can use the folder.
        SetTransferId(id);
    }
    bool IsSelectiveSync() const override { return selective; }

    bool selective = false;
};

}  // namespace notifications_test
