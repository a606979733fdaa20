// Numbered user-interface events: a small number, a JSON value and whether a
// receiver may hold the event until its page is ready. The same events go to
// the page of a desktop window (the page bridge) and to a browser's web UI
// session; both derive from SyncUIEventCallbackListener, which turns core
// events into them.
//
// Every value that carries a text from outside (a path, a name, an error
// text, a link) is written by the JSON writer, so a quote, a newline or an
// angle bracket in it stays inside its string.
//
// Threads: the overrides run where the core raises its events (the core
// message thread, core lock held); receivers deliver or keep an event without
// waiting for their page.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sync/core/sync_core_listener.h"

class BencodedDict;

namespace UIEvent {
enum : int32_t {
    kDragEnter = 0,
    kDragLeave = 1,
    kDrop = 2,
    kPaused = 3,
    kOpenLink = 4,
    kAccessRequest = 5,
    kRequestApproved = 6,
    kRequestRejected = 7,
    kRequestExpired = 8,
    kShowPreferences = 11,
    kMessage = 12,
    kDebugLogging = 13,
    kAccessRequestDeleted = 15,
    kDeviceFolderIdentity = 16,
    kDeviceFolderDisconnected = 17,
    kDeviceFound = 19,
    kDeviceFolderListChanged = 20,
    kDevicesLoaded = 21,
    kPeerError = 22,
    kEventNotification = 38,
    kLocalStorageLoaded = 41,
    kAddFolder = 42,
    kIdentityChanged = 43,
    kDeviceFolderConnectTimeout = 44,
    kDeviceFolderLoadStalled = 45,
    kConfirmQuit = 46,
    kDownloadStarted = 48,
    kLinkCopied = 49,
    kConfigLoaded = 53,
    kSettingsLoaded = 54,
    kAsyncReply = 55,
    kDeviceNameChanged = 56,
    kManagementState = 59,
    kListeningPort = 60,
    kNewVersion = 61,
};
}  // namespace UIEvent

// The JSON text of {"value": <text>} made by the JSON writer.
std::string UIEventTextValue(const std::string& text);
// The JSON text of a dictionary made by the JSON writer.
std::string UIEventJson(const BencodedDict& dict);

// What the events read of the core beyond the event's own arguments; each
// answer has a "none" default when the hook is unset.
struct UIEventSources {
    // The device folder's transfer id, 0 without one.
    std::function<uint64_t()> device_folder_id;
    // The device folder's secret in its text form; empty without one.
    std::function<std::string()> device_folder_secret;
    // Whether the core error of the code is active now.
    std::function<bool(int32_t code)> core_error_active;
    // The listening port in use.
    std::function<uint32_t()> listening_port;
};

class SyncUIEventCallbackListener : public SyncCoreListener {
public:
    // Delivers one event; true when the receiver took it (sent or kept).
    virtual bool Callback(int32_t event, const std::string& value, bool can_deferred) = 0;

    void SetEventSources(UIEventSources sources) { sources_ = std::move(sources); }

    void OnSyncPaused() override;
    void OnSyncResumed() override;
    void OnNewAccessRequest(const std::shared_ptr<AccessRequest>& request) override;
    void OnRequestStateChanged(const std::shared_ptr<AccessRequest>& request) override;
    void OnAccessRequestDeleted(const std::shared_ptr<AccessRequest>& request) override;
    void OnRequestApproved(BaseTransfer* transfer) override;
    void OnRequestRejected(BaseTransfer* transfer) override;
    void OnRequestExpired(BaseTransfer* transfer) override;
    void OnDebugLoggingChanged(bool enabled) override;
    void OnMasterFolderIdentityUpdated() override;
    void OnMasterFolderDisconnected() override;
    void OnMasterFolderDeviceConnected(const ByteVector& peer_id) override;
    void OnMasterFolderFoldersChanged() override;
    void OnMasterFolderDevicesLoaded() override;
    void OnMasterFolderStorageLoaded() override;
    void OnPeerError(BaseTransfer* transfer, int32_t error) override;
    void OnIdentityChanged() override;
    void OnConfigLoaded() override;
    void OnSettingsLoaded() override;
    void OnDeviceNameChanged(const std::string& name) override;
    void OnListenStateChanged() override;
    void OnNewVersionAvailable() override;
    // Event 38: {"value": the record's form}.
    void OnEventNotification(const ApiSerializable& record) override;
    void OnFolderError(BaseTransfer* transfer, int32_t error) override;
    void OnFileRenamedOnDisk(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnFileTooLarge(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnInvalidModificationTime(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnLowDiskSpace(BaseTransfer* transfer, uint64_t needed, uint64_t available) override;

protected:
    // Event 12: the localised message with its argument, under "value".
    void SendMessage(const char* format, const std::string& argument, bool can_deferred);
    void SendAccessRequest(int32_t event, const std::shared_ptr<AccessRequest>& request);
    void SendFolderEvent(int32_t event, BaseTransfer* transfer);

    UIEventSources sources_;
};
