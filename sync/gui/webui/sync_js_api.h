// The program's API object: the base actions and the program's own ones
// (first run and the user terms, the web UI's login, language and theme,
// adding folders and making secrets), behind the user-terms gate: until the
// user has agreed, only the first-run actions run.
//
// Threads: as BaseJSApi. The removed-folder paths are guarded by the base's
// mutex.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sync/gui/webui/js_api.h"

// Answers the web UI's named requests: a handler reads its parameters from one dictionary, writes
// its answer into another and returns a status. To send files, ApiAddMasterJob makes a job with a
// fresh secret and replies with its id, ApiAddPathToJob fills that job, and ApiCommitMasterJob
// commits it and replies with the link that ApiAddSlaveJob opens on the receiving side. The job
// handlers look the job up by id on every call, under the core lock. There kOk means the request
// was handled, and a refusal may still sit under "value", so a page must read both.
class MasterFolderController;
class SyncMasterFolder;

// A handler that needs both the core lock and the base's mutex takes the core lock first, as
// ApiSetFileJobPath does; the opposite order in another handler could deadlock the two.
class SyncJSApi : public BaseJSApi {
public:
    // The version of the user terms this program shows.
    static constexpr int32_t kUserTermsVersion = 1;

    SyncJSApi(std::shared_ptr<UiCore> core, std::shared_ptr<UiFrontEnd> front_end);
    ~SyncJSApi() override;

    unsigned int Dispatch(const std::string& name, const BencodedDict& params, BencodedDict& reply,
                          SyncApiActionSource source) override;

    // The actions that run before the user has agreed to the user terms.
    static bool IsAllowedBeforeConsent(const std::string& name);

private:
    unsigned int ApiUserLang(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiUserTheme(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiLicenseAgreed(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSetLicenseAgreed(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSetCredentials(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSetUserLang(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSetUserTheme(const BencodedDict&, BencodedDict&, SyncApiActionSource);

    unsigned int ApiAddSyncFolder(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetSuggestedPath(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiCreateTempFolder(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetFoldersStoragePath(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSetFoldersStoragePath(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSecret(const BencodedDict&, BencodedDict&, SyncApiActionSource);

    // Folder pages (folder_actions.cc).
    unsigned int ApiGetArchiveFilePath(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiLogPath(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiCheckForUpdate(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiDeletePath(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSetFileMode(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSetScheduler(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiIsPortFree(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiRescanFolder(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiRemoveFolder(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiFolderPref(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSetFolderPref(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSetSelectiveSync(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiKnownHosts(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSetKnownHosts(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiUpdatePath(const BencodedDict&, BencodedDict&, SyncApiActionSource);

    // Preferences (settings_actions.cc).
    unsigned int ApiSetSettings(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiProxySettings(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSetProxySettings(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiCheckNewVersion(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetNotifications(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiDeleteNotification(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiAdvancedSettings(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    // The user's problem report and the mailing list (feedback_actions.cc).
    unsigned int ApiSendFeedback(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSetEmail(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSendStat(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiIsEmailSet(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSetAdvancedSettings(const BencodedDict&, BencodedDict&, SyncApiActionSource);

    // Peers, the transfer queue and statistics (peer_actions.cc).
    unsigned int ApiQueue(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiRemovePeer(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetPeersStat(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetSessionStats(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiResetSessionStats(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetChartData(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetDisksInfo(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetDiskChartData(const BencodedDict&, BencodedDict&, SyncApiActionSource);

    // Share links, identities and access (link_actions.cc).
    unsigned int ApiGetSyncLink(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiParseLink(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiAddLink(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiOnLinkAdded(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiUserIdentity(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSetUserIdentity(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiUserIdentities(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSetUserPermission(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetPendingRequests(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSetRequestStatus(const BencodedDict&, BencodedDict&, SyncApiActionSource);

    // The device folder (device_folder_actions.cc).
    unsigned int ApiGetMasterFolder(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSetMfSecret(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiDisconnectMf(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiConnectDeviceLink(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiApplyConnectDeviceLink(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetMfDevices(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiRenameDevice(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetDisconnectedFolders(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiAddDisconnectedFolder(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiDefaultSyncLevel(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSetDefaultSyncLevel(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiMdLocalStorage(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSetMdLocalStorage(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiMdCommands(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSetMdCommands(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiRunCommand(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    // Sending files by link (transfer_job_actions.cc).
    unsigned int ApiAddMasterJob(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    // A path outside the allowed area still returns kOk, with result 0 under "value", while a
    // missing path, an unknown job or a receiving job fails outright. Only a directory gets a
    // name, its last component without trailing slashes: "/home/u/photos/" gives "photos". A file,
    // a relative path, a symbolic link or "/" itself passes an empty name to AddPath.
    unsigned int ApiAddPathToJob(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    // Commits before building the link, which gets an empty name here. A missing or empty "way"
    // becomes "app-menu"; it and "bulk" go only to the statistics event, which is skipped when the
    // core has no Stat object.
    unsigned int ApiCommitMasterJob(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    // The link's type and key are checked before the core lock is taken, and the download folder
    // before the job is made, since that check may create the directory. A bad link fails the
    // call, but a refused folder or a failed creation returns kOk with an error code and message
    // under "value". If no job came back and the code is still 0, SE_UNKNOWN_ERROR is reported, so
    // an error is never 0.
    unsigned int ApiAddSlaveJob(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    // Works for sending and receiving jobs alike and commits nothing. The name is optional:
    // without one the link is built with an empty name, as on commit.
    unsigned int ApiCreateJobLink(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetSharedFiles(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    // Lookup and removal share one hold of the core lock, so the raw job pointer isn't used after
    // another holder of that lock could have removed the job. Success adds nothing to the reply.
    unsigned int ApiRemoveJob(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiJobPref(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    // Replies with no values on success; ApiJobPref reads the resulting switches back.
    unsigned int ApiSetJobPref(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    // Accepts sending jobs only. "3600s" reads as 3600, while "-5", " 60" and an empty text read
    // as 0. The limit is tested before each multiplication, so a long number sticks at INT64_MAX
    // instead of overflowing: once the value passes 922337203685477579, any further digit
    // saturates it. The reply carries what GetExpiration returns afterwards, not the parsed
    // number.
    unsigned int ApiSetJobTtl(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiFileJobPath(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    // Both parameters are optional, and "show_always" is handled first, so it applies whatever
    // becomes of the path. Answers go at the top level of the reply, not under "value" as in
    // ApiFileJobPath. The folder check strips trailing slashes before lstat, because "/home/u/dl/"
    // would make it follow a link named dl and miss that it is one. The path is stored and saved
    // only after the check passes, in normalized form.
    unsigned int ApiSetFileJobPath(const BencodedDict&, BencodedDict&, SyncApiActionSource);

    // Reads or replaces one of the device folder's shared storages.
    unsigned int StorageAction(const BencodedDict& params, BencodedDict& reply, bool local,
                               bool write);
    // Null without them.
    MasterFolderController* DeviceFolders();
    SyncMasterFolder* AttachedDeviceFolder();

    // The preference switches folders and jobs share; the caller holds the
    // core lock.
    void ReadFolderPrefs(BaseTransfer& transfer, BencodedDict& out);
    // ApiSetJobPref passes the whole request, so the switches are read from the same dictionary as
    // the job's "id"; a new switch can't use that key.
    void ApplyFolderPrefs(BaseTransfer& transfer, const BencodedDict& params);

    // The key a folder made from an origin folder gets for the permission;
    // null with the refusal written when there is none.
    std::shared_ptr<FolderKey> KeyFromOrigin(BaseTransfer& origin, int64_t permission,
                                             BencodedDict& reply);

    // Paths of the folders removed since the program started.
    std::vector<std::string> removed_paths_;
};

// Makes the program's one API object.
std::shared_ptr<SyncJSApi> CreateSyncJSApi(std::shared_ptr<UiCore> core,
                                           std::shared_ptr<UiFrontEnd> front_end);
