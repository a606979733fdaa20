// The command-style version of the local API: a request to "/api" names a
// command in "method" and gives it its parameters as texts. The table maps
// each name (exact, byte by byte) to its handler; a handler reads its
// parameters, reads or changes the core and writes its JSON reply, or answers
// a result code that the connection turns into the error reply.
//
// One object serves every request of the local API: the table is built once
// and only read afterwards; everything the handlers change lives in the core.
//
// Threads: core message thread, core lock and network lock held (ChangesState
// on any thread).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/api/desktop/api_core.h"
#include "sync/api/desktop/net_speed_command.h"
#include "sync/api/desktop/sync_api_commands.h"
#include "sync/fs/tree/sync_tree.h"
#include "sync/util/benc_entity.h"

class BaseTransfer;
class SyncFileEntry;
class TransferJob;

class SyncApi : public SyncApiCommands {
public:
    // Result codes of a command.
    enum : int {
        kOk = 0,
        kNoSuchCommand = 1,
        kMissingParameter = 2,
        kInvalidParameter = 3,
        kDisabled = 4,
        kNotApplicable = 5,
        kTokenMismatch = 6,
    };

    explicit SyncApi(std::shared_ptr<ApiCore> core);

    int Dispatch(const std::string& name, BencodedDict& params, std::string* reply) override;
    std::string GetErrorMessage(int code, const std::string& name) const override;
    bool ChangesState(const std::string& name) const override;
    void StopCommands() override;
    // The commands this build offers, by name, and whether each changes
    // something.
    std::vector<std::pair<std::string, bool>> ListCommands() const;

    // ---- the shared conventions (exposed for the tests and the fuzzer) ----
    // A present value that is no text reads as "" (and 0 in the numbers).
    static bool Has(const BencodedDict& params, const char* key);
    static std::string Text(const BencodedDict& params, const char* key);
    // Leading blanks, a sign and decimal digits; 0 without digits.
    static int64_t Integer(const BencodedDict& params, const char* key, int64_t def);
    // The whole text with a base prefix; false when it is no number.
    static bool Id(const BencodedDict& params, const char* key, int64_t* out);
    static bool Unsigned(const BencodedDict& params, const char* key, uint64_t* out);
    // Decimal, clamped to 32 bits; false when it is no number.
    static bool Int32(const BencodedDict& params, const char* key, int32_t* out);
    static bool UInt32(const BencodedDict& params, const char* key, uint32_t* out);
    static const char* GetAccessTypeName(int32_t type);
    // "id" or "secret" is there.
    static bool HasSelector(const BencodedDict& params);
    // {"error": code}.
    static std::string ErrorReply(int64_t code);
    // A path inside a folder's tree: no ".." component and no NUL byte.
    static bool IsTreePath(const std::string& path);
    // Service folders and folders whose removal waits are no one's to list
    // or remove.
    static bool IsHidden(const BaseTransfer& transfer);

    BaseTransfer* FindFolder(const BencodedDict& params);
    BaseTransfer* FindTransferJob(const BencodedDict& params);
    BaseTransfer* FindFolderOrJob(const BencodedDict& params);
    // The id a version-1 client knows a folder or a job by: its transfer id.
    uint64_t TransferIdOf(const BaseTransfer& transfer);
    void WriteTransferRecord(BaseTransfer& transfer, BencodedDict& out);
    void WriteFolderRecord(BaseTransfer* folder, BencodedDict& out);
    std::string FolderToJson(BaseTransfer* folder);
    static void WriteFileRecord(const SyncNodeBase<SyncFileEntry>& node, BencodedDict& out,
                                bool with_children);

private:
    using Handler = int (SyncApi::*)(BencodedDict* params, std::string& out);
    struct Command {
        Handler handler;
        bool changes_state;
    };

    // Folders.
    int GetFolders(BencodedDict* params, std::string& out);
    int AddFolder(BencodedDict* params, std::string& out);
    int AddFolderPath(BencodedDict* params, std::string& out);
    int RemoveFolder(BencodedDict* params, std::string& out);
    int SetFolderPath(BencodedDict* params, std::string& out);
    int CleanFolder(BencodedDict* params, std::string& out);
    int GetSecrets(BencodedDict* params, std::string& out);
    int GenerateLink(BencodedDict* params, std::string& out);
    // Folder settings.
    int GetFolderHosts(BencodedDict* params, std::string& out);
    int SetFolderHosts(BencodedDict* params, std::string& out);
    int GetFolderPrefs(BencodedDict* params, std::string& out);
    int SetFolderPrefs(BencodedDict* params, std::string& out);
    // Files and peers.
    int GetFiles(BencodedDict* params, std::string& out);
    int SetFilePrefs(BencodedDict* params, std::string& out);
    int CancelDownloading(BencodedDict* params, std::string& out);
    int SetStubExtForFile(BencodedDict* params, std::string& out);
    int GetFolderPeers(BencodedDict* params, std::string& out);
    // Users and access requests.
    int GetFolderUsers(BencodedDict* params, std::string& out);
    int SetUserPrefs(BencodedDict* params, std::string& out);
    int GetRequests(BencodedDict* params, std::string& out);
    int ApproveRequest(BencodedDict* params, std::string& out);
    // The client.
    int GetOs(BencodedDict* params, std::string& out);
    int GetVersion(BencodedDict* params, std::string& out);
    int GetSpeed(BencodedDict* params, std::string& out);
    int Shutdown(BencodedDict* params, std::string& out);
    int SetPrefs(BencodedDict* params, std::string& out);
    int GetPrefs(BencodedDict* params, std::string& out);
    int GetNumActiveTorrents(BencodedDict* params, std::string& out);
    int SetDebugOptions(BencodedDict* params, std::string& out);
    int GetPeerId(BencodedDict* params, std::string& out);
    int SetSpeedLimits(BencodedDict* params, std::string& out);
    // Identity, device folder and notifications.
    int GetIdentity(BencodedDict* params, std::string& out);
    int SetIdentity(BencodedDict* params, std::string& out);
    int ConnectMyDevices(BencodedDict* params, std::string& out);
    int DisconnectMyDevices(BencodedDict* params, std::string& out);
    int GetMyDevices(BencodedDict* params, std::string& out);
    int SetMyDevices(BencodedDict* params, std::string& out);
    int AddToDevice(BencodedDict* params, std::string& out);
    int RemoveFromDevice(BencodedDict* params, std::string& out);
    int SetRemoteDeviceName(BencodedDict* params, std::string& out);
    int SetLocalStorage(BencodedDict* params, std::string& out);
    int GetLocalStorage(BencodedDict* params, std::string& out);
    int SetMdCommands(BencodedDict* params, std::string& out);
    int GetMdCommands(BencodedDict* params, std::string& out);
    int GetNotifications(BencodedDict* params, std::string& out);
    int DeleteNotification(BencodedDict* params, std::string& out);
    int DebugCreateMarketingNotifications(BencodedDict* params, std::string& out);
    // The network speed test.
    int TestNetworkSpeed(BencodedDict* params, std::string& out);
    // Status, diagnostics, path removal and cloud credentials.
    int IsSyncing(BencodedDict* params, std::string& out);
    int GetMaxEventId(BencodedDict* params, std::string& out);
    int SimulateUnhandledException(BencodedDict* params, std::string& out);
    int RemovePath(BencodedDict* params, std::string& out);
    int SetCloudCredentials(BencodedDict* params, std::string& out);
    // Transfer jobs.
    TransferJob* FindJob(const BencodedDict& params);
    int GetTransfers(BencodedDict* params, std::string& out);
    int AddTransfer(BencodedDict* params, std::string& out);
    int RemoveTransfer(BencodedDict* params, std::string& out);
    int AddTransferPath(BencodedDict* params, std::string& out);
    int SetTransferCommand(BencodedDict* params, std::string& out);
    int SetTransferCompleted(BencodedDict* params, std::string& out);
    int SetTransferTtl(BencodedDict* params, std::string& out);
    // Commands this build does not offer yet.
    int NotAvailable(BencodedDict* params, std::string& out);

    void WriteFolderPrefs(BaseTransfer& transfer, BencodedDict& out);
    int SetStorage(BencodedDict* params, std::string& out, int which);
    int GetStorage(std::string& out, int which);

    std::shared_ptr<ApiCore> core_;
    std::map<std::string, Command> commands_;
    // One speed test for the whole program.
    NetSpeedCommand net_speed_;
};

// The reply's JSON text.
std::string ToJson(const BencEntity& entity);
