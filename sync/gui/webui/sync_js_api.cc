/*
 * Ties the action names a page sends to the SyncJSApi methods that carry them out, and holds the
 * actions for first run, login, language, theme, adding folders, storage paths and secrets. The
 * constructor registers the names; a request then enters through Dispatch, which lets only a short
 * list pass until the first-run flag is set, and goes on to BaseJSApi. The consent actions set
 * that flag, so they must stay on the list. Handlers that work with folders take CoreLock and
 * check for shutdown first. Errors found after the parameters are read often travel as a code
 * inside the reply while the action returns kOk.
 */
#include "sync/gui/webui/sync_js_api.h"

#include <sys/stat.h>

#include <cstring>
#include <utility>

#include "sync/core/add_folder_params.h"
#include "sync/core/core_lock.h"
#include "sync/core/folders_storage_path.h"
#include "sync/gui/ui_front_end.h"
#include "sync/gui/webui/ui_core.h"
#include "sync/gui/webui/webui_credentials.h"
#include "sync/http/webui_config_values.h"
#include "sync/http/webui_server_settings.h"
#include "sync/http/webui_settings.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/settings_file.h"
#include "sync/settings/sync_error.h"
#include "sync/transfer/base_transfer.h"
#include "sync/util/net/network_lock.h"
#include "sync/util/strfmt.h"
#include "sync/util/text_helpers.h"

namespace {

using P = SyncApiActionSource;

// These are what a page needs to show the terms and record the answer. Without setlicenseagreed
// here, Dispatch would refuse the one action that can lift its own block.
constexpr const char* kAllowedBeforeConsent[] = {"userlang",   "getsysteminfo", "version",
                                                 "getappinfo", "licenseagreed", "setlicenseagreed"};

// stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
// examined counts as no directory, just like one that does not exist.
bool IsDirectory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The name is copied while the network lock is held, so the caller gets a string of its own and
// needs no lock to use it.
std::string WebuiUserName(const WebuiSettings& webui) {
    NetworkLockHolder lock;
    return webui.username.Copy();
}

// A password can come from three places: either of the two hashes in the configuration, or the
// stored settings. One of them is enough.
bool WebuiPasswordInForce(const WebuiSettings& webui) {
    const WebuiConfigValues config = webui.GetConfigValues();
    return !config.crypt_password_hash.empty() || !config.unified_password_hash.empty() ||
           HasStoredWebuiPassword(webui);
}

// The number is written even on success, as "error" 0, so a page can test one field in both cases.
// The message is added only for a real error.
void WriteCodeReply(BencodedDict& out, SYNC_ERROR code,
                    const std::string& details = std::string()) {
    out.SetInt("error", static_cast<int32_t>(code));
    if (code != SE_NO_ERROR) out.SetText("message", SyncErrorToTextWithDetails(code, details));
}

// Used for consent given through the web UI, where a working login is part of the step; hence the
// credentials flag is set along with the terms version. Setting is_firstrun_window_shown opens
// Dispatch for the other actions, and SaveSettings comes last so that all four values are saved
// together.
void RecordConsent(GeneralSettings& general, int32_t campaign) {
    general.is_firstrun_window_shown.store(true);
    general.agreed_userterms_version.store(SyncJSApi::kUserTermsVersion);
    general.is_webui_credentials_set.store(true);
    general.campaign_code.store(campaign);
    SaveSettings();
}

}  // namespace

// An action is reached by the text registered here, so that text is the contract with the page and
// the method name is not. A new handler also needs its line here. Some of the methods, such as
// ApiSetSettings, are defined in settings_actions.cc.
SyncJSApi::SyncJSApi(std::shared_ptr<UiCore> core, std::shared_ptr<UiFrontEnd> front_end)
    : BaseJSApi(std::move(core), std::move(front_end)) {
    RegisterAction("userlang", &SyncJSApi::ApiUserLang);
    RegisterAction("usertheme", &SyncJSApi::ApiUserTheme);
    RegisterAction("licenseagreed", &SyncJSApi::ApiLicenseAgreed);
    RegisterAction("setlicenseagreed", &SyncJSApi::ApiSetLicenseAgreed);
    RegisterAction("setcredentials", &SyncJSApi::ApiSetCredentials);
    RegisterAction("setuserlang", &SyncJSApi::ApiSetUserLang);
    RegisterAction("setusertheme", &SyncJSApi::ApiSetUserTheme);
    RegisterAction("addsyncfolder", &SyncJSApi::ApiAddSyncFolder);
    RegisterAction("getsuggestedpath", &SyncJSApi::ApiGetSuggestedPath);
    RegisterAction("createtempfolder", &SyncJSApi::ApiCreateTempFolder);
    RegisterAction("getfoldersstoragepath", &SyncJSApi::ApiGetFoldersStoragePath);
    RegisterAction("setfoldersstoragepath", &SyncJSApi::ApiSetFoldersStoragePath);
    RegisterAction("secret", &SyncJSApi::ApiSecret);

    RegisterAction("getarchivefilepath", &SyncJSApi::ApiGetArchiveFilePath);
    RegisterAction("logpath", &SyncJSApi::ApiLogPath);
    RegisterAction("checkforupdate", &SyncJSApi::ApiCheckForUpdate);
    RegisterAction("deletepath", &SyncJSApi::ApiDeletePath);
    RegisterAction("setfilemode", &SyncJSApi::ApiSetFileMode);
    RegisterAction("setscheduler", &SyncJSApi::ApiSetScheduler);
    RegisterAction("isportfree", &SyncJSApi::ApiIsPortFree);
    RegisterAction("rescanfolder", &SyncJSApi::ApiRescanFolder);
    RegisterAction("removefolder", &SyncJSApi::ApiRemoveFolder);
    RegisterAction("folderpref", &SyncJSApi::ApiFolderPref);
    RegisterAction("setfolderpref", &SyncJSApi::ApiSetFolderPref);
    RegisterAction("setselectivesync", &SyncJSApi::ApiSetSelectiveSync);
    RegisterAction("knownhosts", &SyncJSApi::ApiKnownHosts);
    RegisterAction("setknownhosts", &SyncJSApi::ApiSetKnownHosts);
    RegisterAction("updatepath", &SyncJSApi::ApiUpdatePath);

    RegisterAction("setsettings", &SyncJSApi::ApiSetSettings);
    RegisterAction("proxysettings", &SyncJSApi::ApiProxySettings);
    RegisterAction("setproxysettings", &SyncJSApi::ApiSetProxySettings);
    RegisterAction("checknewversion", &SyncJSApi::ApiCheckNewVersion);
    RegisterAction("getnotifications", &SyncJSApi::ApiGetNotifications);
    RegisterAction("deletenotification", &SyncJSApi::ApiDeleteNotification);
    RegisterAction("sendfeedback", &SyncJSApi::ApiSendFeedback);
    RegisterAction("sendstat", &SyncJSApi::ApiSendStat);
    RegisterAction("setemail", &SyncJSApi::ApiSetEmail);
    RegisterAction("isemailset", &SyncJSApi::ApiIsEmailSet);
    RegisterAction("advancedsettings", &SyncJSApi::ApiAdvancedSettings);
    RegisterAction("setadvancedsettings", &SyncJSApi::ApiSetAdvancedSettings);

    RegisterAction("queue", &SyncJSApi::ApiQueue);
    RegisterAction("removepeer", &SyncJSApi::ApiRemovePeer);
    RegisterAction("getpeersstat", &SyncJSApi::ApiGetPeersStat);
    RegisterAction("getsessionstats", &SyncJSApi::ApiGetSessionStats);
    RegisterAction("resetsessionstats", &SyncJSApi::ApiResetSessionStats);
    RegisterAction("getchartdata", &SyncJSApi::ApiGetChartData);
    RegisterAction("getdisksinfo", &SyncJSApi::ApiGetDisksInfo);
    RegisterAction("getdiskchartdata", &SyncJSApi::ApiGetDiskChartData);

    RegisterAction("getsynclink", &SyncJSApi::ApiGetSyncLink);
    RegisterAction("parselink", &SyncJSApi::ApiParseLink);
    RegisterAction("addlink", &SyncJSApi::ApiAddLink);
    RegisterAction("onlinkadded", &SyncJSApi::ApiOnLinkAdded);
    RegisterAction("useridentity", &SyncJSApi::ApiUserIdentity);
    RegisterAction("setuseridentity", &SyncJSApi::ApiSetUserIdentity);
    RegisterAction("useridentities", &SyncJSApi::ApiUserIdentities);
    RegisterAction("setuserpermission", &SyncJSApi::ApiSetUserPermission);
    RegisterAction("getpendingrequests", &SyncJSApi::ApiGetPendingRequests);
    RegisterAction("setrequeststatus", &SyncJSApi::ApiSetRequestStatus);

    RegisterAction("getmasterfolder", &SyncJSApi::ApiGetMasterFolder);
    RegisterAction("setmfsecret", &SyncJSApi::ApiSetMfSecret);
    RegisterAction("disconnectmf", &SyncJSApi::ApiDisconnectMf);
    RegisterAction("connectdevicelink", &SyncJSApi::ApiConnectDeviceLink);
    RegisterAction("applyconnectdevicelink", &SyncJSApi::ApiApplyConnectDeviceLink);
    RegisterAction("getmfdevices", &SyncJSApi::ApiGetMfDevices);
    RegisterAction("renamedevice", &SyncJSApi::ApiRenameDevice);
    RegisterAction("getdisconnectedfolders", &SyncJSApi::ApiGetDisconnectedFolders);
    RegisterAction("adddisconnectedfolder", &SyncJSApi::ApiAddDisconnectedFolder);
    RegisterAction("defaultsynclevel", &SyncJSApi::ApiDefaultSyncLevel);
    RegisterAction("setdefaultsynclevel", &SyncJSApi::ApiSetDefaultSyncLevel);
    RegisterAction("mdlocalstorage", &SyncJSApi::ApiMdLocalStorage);
    RegisterAction("setmdlocalstorage", &SyncJSApi::ApiSetMdLocalStorage);
    RegisterAction("mdcommands", &SyncJSApi::ApiMdCommands);
    RegisterAction("setmdcommands", &SyncJSApi::ApiSetMdCommands);
    RegisterAction("runcommand", &SyncJSApi::ApiRunCommand);

    RegisterAction("addmasterjob", &SyncJSApi::ApiAddMasterJob);
    RegisterAction("addpathtojob", &SyncJSApi::ApiAddPathToJob);
    RegisterAction("commitmasterjob", &SyncJSApi::ApiCommitMasterJob);
    RegisterAction("addslavejob", &SyncJSApi::ApiAddSlaveJob);
    RegisterAction("createjoblink", &SyncJSApi::ApiCreateJobLink);
    RegisterAction("getsharedfiles", &SyncJSApi::ApiGetSharedFiles);
    RegisterAction("removejob", &SyncJSApi::ApiRemoveJob);
    RegisterAction("jobpref", &SyncJSApi::ApiJobPref);
    RegisterAction("setjobpref", &SyncJSApi::ApiSetJobPref);
    RegisterAction("setjobttl", &SyncJSApi::ApiSetJobTtl);
    RegisterAction("filejobpath", &SyncJSApi::ApiFileJobPath);
    RegisterAction("setfilejobpath", &SyncJSApi::ApiSetFileJobPath);
}

SyncJSApi::~SyncJSApi() {
    // The guard is local to the destructor's body and lets go before members and base are
    // destroyed, so the mutex is still there when it is released.
    std::lock_guard<std::recursive_mutex> hold(mutex());
    removed_paths_.clear();
}

std::shared_ptr<SyncJSApi> CreateSyncJSApi(std::shared_ptr<UiCore> core,
                                           std::shared_ptr<UiFrontEnd> front_end) {
    return std::make_shared<SyncJSApi>(std::move(core), std::move(front_end));
}

bool SyncJSApi::IsAllowedBeforeConsent(const std::string& name) {
    for (const char* allowed : kAllowedBeforeConsent) {
        // The lengths are compared first, so the whole name must match, in the same case:
        // "version" passes, "versions" and "Version" do not. It also keeps memcmp within both
        // strings.
        if (name.size() == strlen(allowed) && memcmp(name.data(), allowed, name.size()) == 0)
            return true;
    }
    return false;
}

// The block depends on the first-run flag alone. Terms version and web login are not looked at
// here; ApiLicenseAgreed reports on those, and the page has to act on its answer.
unsigned int SyncJSApi::Dispatch(const std::string& name, const BencodedDict& params,
                                 BencodedDict& reply, SyncApiActionSource source) {
    if (!core().GetGeneralSettings().is_firstrun_window_shown.load() &&
        !IsAllowedBeforeConsent(name))
        return Fail(reply, "Need to agree with the user terms");
    return BaseJSApi::Dispatch(name, params, reply, source);
}

// ---------------------------------------------------------------------------
// First run, the user terms, the web UI's login, language and theme

unsigned int SyncJSApi::ApiUserLang(const BencodedDict&, BencodedDict& reply, P) {
    reply.SetText("value",
                  front_end().LanguageIdToCode(core().GetGeneralSettings().language.load()));
    return kOk;
}

unsigned int SyncJSApi::ApiUserTheme(const BencodedDict&, BencodedDict& reply, P) {
    reply.SetInt("value", core().GetGeneralSettings().theme.load());
    return kOk;
}

unsigned int SyncJSApi::ApiLicenseAgreed(const BencodedDict&, BencodedDict& reply, P source) {
    // The three values are read once into locals, so the computed answer and the single fields in
    // the reply agree even if a setting changes meanwhile.
    const GeneralSettings& general = core().GetGeneralSettings();
    const bool shown = general.is_firstrun_window_shown.load();
    const bool credentials = general.is_webui_credentials_set.load();
    const int32_t version = general.agreed_userterms_version.load();
    // Consent holds only for the current terms version, and the web UI also needs its credentials
    // step done. With the window shown, the version current and no credentials, a request from
    // another source gets true and one from the web UI gets false.
    const bool agreed = shown && version == kUserTermsVersion &&
                        (source != SyncApiActionSource::WebUI || credentials);
    BencodedDict value;
    value.SetBool("allowemptypassword", IsEmptyWebuiPasswordAllowed(core().GetWebuiSettings()));
    // Both keys carry the same value, so a page may read either one.
    value.SetBool("usertermsagreed", agreed);
    value.SetBool("licenseagreed", agreed);
    value.SetBool("passwordset", WebuiPasswordInForce(core().GetWebuiSettings()));
    value.SetBool("iswebuicredentialsset", credentials);
    value.SetBool("isfirstrunwindowshown", shown);
    value.SetBool("iswebui", source == SyncApiActionSource::WebUI);
    // Before the first-run window has been shown there is no consent to report, so the field is
    // left out.
    if (shown) value.SetInt("agreedusertermsversion", version);
    value.SetInt("currentusertermsversion", kUserTermsVersion);
    value.SetText("eulaurl", "https://www.vantrel.com/legal/eula");
    value.SetText("tosurl", "https://www.vantrel.com/legal/terms-of-service");
    value.SetText("privacypolicyurl", "https://www.vantrel.com/legal/privacy-policy");
    reply.Insert("value", value);
    return kOk;
}

unsigned int SyncJSApi::ApiSetLicenseAgreed(const BencodedDict& params, BencodedDict& reply,
                                            P source) {
    const bool web = source == SyncApiActionSource::WebUI;
    GeneralSettings& general = core().GetGeneralSettings();
    // A repeated consent is refused only if nothing is left to do. Accepting a newer terms version
    // may go on, and so may a web request after consent was given elsewhere without web
    // credentials. UI debug mode lifts the refusal, so the first run can be repeated.
    if (general.is_firstrun_window_shown.load() &&
        (!web || general.is_webui_credentials_set.load()) && !core().IsUiDebugOn() &&
        general.agreed_userterms_version.load() == kUserTermsVersion)
        return Fail(reply, "User has already agreed to the user terms");
    if (!JSApiParams::Has(params, "value")) return Fail(reply, "'value' parameter is required");
    const bool agreed = JSApiParams::GetBool(params, "value", false);
    int64_t campaign = 0;
    // Without a usable "cc" the stored campaign code is taken, so that RecordConsent writes back
    // the old value instead of 0.
    if (JSApiParams::GetInt64(params, "cc", &campaign) != 1)
        campaign = general.campaign_code.load();
    if (web && agreed) {
        std::string user;
        BencodedDict value;
        // With a user name, consent depends on the login being accepted: RecordConsent runs only
        // on SE_NO_ERROR. Otherwise the reply carries the code, nothing is recorded, and the page
        // can ask again.
        if (JSApiParams::GetText(params, "username", &user)) {
            std::string old_password, new_password;
            JSApiParams::GetText(params, "oldpwd", &old_password);
            JSApiParams::GetText(params, "newpwd", &new_password);
            const SYNC_ERROR code =
                SetWebUICredentials(core().GetWebuiSettings(), user, old_password, new_password);
            WriteCodeReply(value, code);
            if (code == SE_NO_ERROR) RecordConsent(general, static_cast<int32_t>(campaign));
        } else if (!WebuiUserName(core().GetWebuiSettings()).empty() &&
                   (HasStoredWebuiPassword(core().GetWebuiSettings()) ||
                    IsEmptyWebuiPasswordAllowed(core().GetWebuiSettings()))) {
            // Reached without a user name only when a login already exists: a stored name, plus
            // either a stored password or leave to have none. Consent is then recorded with that
            // login unchanged.
            value.SetInt("error", 0);
            RecordConsent(general, static_cast<int32_t>(campaign));
        } else
            return Fail(reply, "'username' parameter is required");
        reply.Insert("value", value);
    } else if (!web) {
        BencodedDict value;
        value.SetInt("error", 0);
        reply.Insert("value", value);
        // The answer itself is stored, so a refusal clears the flag and Dispatch blocks the other
        // actions again. RecordConsent is not used, because it would also mark the web credentials
        // as set, which this path never asked for.
        general.is_firstrun_window_shown.store(agreed);
        general.agreed_userterms_version.store(kUserTermsVersion);
        SaveSettings();
    }
    if (agreed) return kOk;
    // Declining ends the program, except in UI debug mode. This holds for both sources, though a
    // refusal from the web UI stores nothing beforehand.
    if (!core().IsUiDebugOn()) core().Quit(std::string());
    reply.SetText("error", "User doesn't agree with the user terms");
    return kOk;
}

unsigned int SyncJSApi::ApiSetCredentials(const BencodedDict& params, BencodedDict& reply,
                                          P source) {
    // The action belongs to the web UI's own login, so requests from other sources are turned away
    // before a parameter is read.
    if (source != SyncApiActionSource::WebUI) return Fail(reply, "Action is not available");
    std::string user, old_password, new_password;
    if (!JSApiParams::GetText(params, "username", &user))
        return Fail(reply, "'username' parameter is required");
    // Both passwords may be missing and then stay empty; SetWebUICredentials decides whether that
    // will do. Its code goes into "value", so a refused login still returns kOk.
    JSApiParams::GetText(params, "oldpwd", &old_password);
    JSApiParams::GetText(params, "newpwd", &new_password);
    BencodedDict value;
    WriteCodeReply(
        value, SetWebUICredentials(core().GetWebuiSettings(), user, old_password, new_password));
    reply.Insert("value", value);
    return kOk;
}

unsigned int SyncJSApi::ApiSetUserLang(const BencodedDict& params, BencodedDict& reply, P) {
    std::string text;
    if (!JSApiParams::GetText(params, "value", &text))
        return Fail(reply, "'value' parameter is required");
    int32_t id = 0;
    // The value may be a numeric id or a language code, told apart by its first character: "3" is
    // taken as id 3, while "de" is looked up. An empty text goes to the lookup as well.
    if (!text.empty() && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9')))
        id = static_cast<int32_t>(ParseUInt32(text.c_str()));
    else
        id = front_end().LanguageCodeToId(text);
    core().GetGeneralSettings().language.store(id);
    front_end().LoadLanguage(id);
    return kOk;
}

unsigned int SyncJSApi::ApiSetUserTheme(const BencodedDict& params, BencodedDict& reply, P) {
    std::string text;
    if (!JSApiParams::GetText(params, "value", &text))
        return Fail(reply, "'value' parameter is required");
    bool ok = false;
    const uint32_t theme = ParseUInt32(text.c_str(), &ok);
    // c_str() ends at the first zero byte for the parser, so a text of "1", a zero byte and more
    // characters would read as 1. The search over the whole string refuses it.
    if (!ok || text.find('\0') != std::string::npos)
        return Fail(reply, "Theme must be an integer value");
    core().GetGeneralSettings().theme.store(static_cast<int32_t>(theme));
    front_end().SetTheme(static_cast<int32_t>(theme));
    return kOk;
}

// ---------------------------------------------------------------------------
// Adding folders and secrets

std::shared_ptr<FolderKey> SyncJSApi::KeyFromOrigin(BaseTransfer& origin, int64_t permission,
                                                    BencodedDict& reply) {
    // Makes the key for a new folder from an existing one, with rights no wider than the origin's.
    // On failure it has already put the error text into the reply and returns null, so the caller
    // only needs to return kFailed.
    std::shared_ptr<FolderKey> key = origin.GetSharedFolderKey();
    if (!key || !key->IsValid() || key->IsInvitation()) {
        reply.SetText("error", "Origin folder doesn't have a key");
        return nullptr;
    }
    // Write access cannot be made from a read-only key, so this is settled before the key kinds
    // part ways. The secret branch below relies on it when it clones the key for permission 3.
    if (permission == 3 && !key->CanWrite()) {
        reply.SetText("error", "Can't get RW key from RO folder");
        return nullptr;
    }
    if (key->GetKeyType() == 1) {
        if (permission == 5) {
            reply.SetText("error", "Encryption is not supported for managed folders");
            return nullptr;
        }
        // The work goes on with a clone because SetForceReadOnly changes the key it is called on;
        // the limit belongs to the new folder, not to the origin.
        std::shared_ptr<FolderKey> copy = key->Clone();
        auto* managed = dynamic_cast<ManagedFolderKey*>(copy.get());
        if (managed == nullptr) {
            reply.SetText("error", "Unsupported key");
            return nullptr;
        }
        if (permission == 2) managed->SetForceReadOnly(true);
        if (permission == 3 && !copy->CanWrite()) {
            reply.SetText("error", "Origin folder doesn't have RW permissions");
            return nullptr;
        }
        return copy;
    }
    if (key->GetKeyType() != 0 || !key->GetSecret()) {
        SOFT_ASSERT(!"folder key of an unknown kind");
        reply.SetText("error", "Unsupported key");
        return nullptr;
    }
    std::shared_ptr<SyncSecret> secret = key->GetSecret();
    switch (permission) {
        // Read-only access is derived from a read/write secret, or copied if the origin is itself
        // read-only. A secret with some other access type can give neither, hence the error.
        case 2:
            if (secret->GetAccessType() == ACCESS_READ_WRITE)
                return FolderKey::CreateFromSecret(secret->GetReadOnlySecretText());
            if (secret->GetAccessType() == ACCESS_READ_ONLY) return key->Clone();
            reply.SetText("error", "Can't get RO secret of origin folder");
            return nullptr;
        case 3:
            return key->Clone();
        // ApiAddSyncFolder passes only 2, 3 or 5, so this is the case of 5, the encrypted one. A
        // new permission value let through there would land here too and needs its own case.
        default:
            if (secret->CanEncrypt())
                return FolderKey::CreateFromSecret(secret->GetEncryptedSecretText());
            reply.SetText("error", "Folder doesn't support encrypted peers");
            return nullptr;
    }
}

unsigned int SyncJSApi::ApiAddSyncFolder(const BencodedDict& params, BencodedDict& reply, P) {
    AddFolderParams request;
    if (!JSApiParams::GetText(params, "path", &request.path))
        return Fail(reply, "'path' parameter is required");
    std::string secret;
    // Whether a secret was sent is kept apart from its text, since an empty secret asks for a new
    // one to be made, while a missing one reaches SetFolderSource as null.
    const bool has_secret = JSApiParams::GetText(params, "secret", &secret);
    request.force = JSApiParams::GetBool(params, "force", false);
    request.selective_sync = JSApiParams::GetBool(params, "selectivesync", false);
    const bool has_encrypted = JSApiParams::Has(params, "encrypted");
    bool encrypted = false;

    // The origin found below is a raw pointer that is used until AddFolder returns, and the lock
    // is held over that whole stretch.
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    if (!JSApiParams::Has(params, "origin_id")) {
        encrypted = JSApiParams::GetBool(params, "encrypted", false);
        if (has_secret && secret.empty() && encrypted) {
            // A new folder of the encrypted family: its secret is made here,
            // as the core makes a plain one for an empty secret.
            request.secret = SyncSecret::GenerateD();
        } else {
            SetFolderSource(request, nullptr, has_secret ? &secret : nullptr, LinkInSecret::kHttp);
        }
    } else {
        uint64_t origin_id = 0;
        BaseTransfer* origin = nullptr;
        // An origin_id that is malformed, 0 or unknown leaves origin null, and all three end in
        // the same error.
        if (JSApiParams::GetUInt64(params, "origin_id", &origin_id) == 1 && origin_id != 0)
            origin = core().FindFolderById(origin_id);
        if (origin == nullptr) return Fail(reply, "Can't find folder by origin_id");
        // The starting value makes read-only the choice when no permission is given. A malformed
        // value is caught by the negative result, and other numbers by the list of 2, 3 and 5.
        int64_t permission = 2;
        const int given = JSApiParams::GetInt64(params, "permissions", &permission);
        if (given < 0 || (permission != 2 && permission != 3 && permission != 5))
            return Fail(reply,
                        "'permissions' parameter is invalid (must be 2 for read only, 3 for "
                        "read/write or 5 for encrypted)");
        request.key = KeyFromOrigin(*origin, permission, reply);
        if (!request.key) return kFailed;
        request.source_folder = origin;
    }
    // The request holds only a pointer to this string, so it must live until AddFolder has
    // returned. Its text then becomes the detail of the error message.
    std::string refusal;
    request.refusal = &refusal;
    SYNC_ERROR code = SE_NO_ERROR;
    BaseTransfer* folder = core().AddFolder(request, &code);
    BencodedDict value;
    value.SetText("path", request.path);
    if (has_secret) value.SetText("secret", secret);
    if (folder != nullptr && code == SE_NO_ERROR) {
        value.SetText(
            "folderid",
            Strfmt_String("%Lu", static_cast<unsigned long long>(folder->GetTransferId())));
        const FolderKey* key = folder->GetFolderKey();
        // Only a key of type 0 that has a secret can be shown to the page as secrets; for a folder
        // with another kind of key the reply holds just the id and the path.
        if (key != nullptr && key->GetKeyType() == 0 && key->GetSecret())
            WriteSecretFields(value, key->GetSecret()->GetSecretText());
    } else {
        // No folder and no error code would otherwise reach the page as "error" 0, which reads as
        // success.
        if (code == SE_NO_ERROR) code = SE_UNKNOWN_ERROR;
        WriteCodeReply(value, code, refusal);
        if (has_encrypted) value.SetBool("canencrypt", encrypted);
    }
    reply.Insert("value", value);
    return kOk;
}

unsigned int SyncJSApi::ApiGetSuggestedPath(const BencodedDict& params, BencodedDict& reply, P) {
    std::string name;
    if (!JSApiParams::GetText(params, "foldername", &name))
        return Fail(reply, "'foldername' parameter is required");
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    const std::string base = GetDefaultFoldersStoragePath(core().GetGeneralSettings()) + "/" + name;
    std::string candidate = base;
    // Tries the plain name first, then numbered ones: if Photos and Photos (1) are directories,
    // the answer is Photos (2). Only directories count as taken, and the folder is not created
    // here, so the name is a proposal and not a reservation.
    for (int counter = 1; IsDirectory(candidate); ++counter) {
        // Bounds the search. It gives up once the name ending in (999999) is found taken as well.
        if (counter >= 1000000) {
            WriteCodeReply(reply, SE_FS_FOLDER_EXISTS);
            return kOk;
        }
        candidate = Strfmt_String("%s (%d)", base.c_str(), counter);
    }
    std::string canonical;
    if (!core().IsPathAllowed(candidate, 2, &canonical)) {
        WriteCodeReply(reply, SE_FS_RESTRICTED_AREA);
        return kOk;
    }
    reply.SetText("path", candidate);
    reply.SetInt64("available_space", GetAvailableSpace(candidate));
    return kOk;
}

unsigned int SyncJSApi::ApiCreateTempFolder(const BencodedDict& params, BencodedDict& reply, P) {
    std::string name;
    if (!JSApiParams::GetText(params, "name", &name))
        return Fail(reply, "'name' parameter is required");
    std::string path = front_end().GetTempDirectory();
    // The name is appended directly, so the directory has to end in exactly one added slash at
    // most; an empty one becomes "/".
    if (path.empty() || path.back() != '/') path += '/';
    // Only a plain name inside the temporary folder: the page asks for one
    // folder there, never a place elsewhere.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return Fail(reply, "'name' parameter is required");
    path += name;
    // mkdir leaves a folder that is already there as it is, so asking twice for one name gives the
    // same path. The mode is narrowed by the process's umask.
    mkdir(path.c_str(), 0777);
    reply.SetText("value", path);
    return kOk;
}

unsigned int SyncJSApi::ApiGetFoldersStoragePath(const BencodedDict&, BencodedDict& reply, P) {
    const std::string path = GetDefaultFoldersStoragePath(core().GetGeneralSettings());
    reply.SetText("value", path);
    reply.SetInt64("available_space", GetAvailableSpace(path));
    return kOk;
}

unsigned int SyncJSApi::ApiSetFoldersStoragePath(const BencodedDict& params, BencodedDict& reply,
                                                 P) {
    std::string path;
    if (!JSApiParams::GetText(params, "path", &path)) return Fail(reply, "path is needed");
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    // A zero byte is ruled out first, since C file functions would stop at it and look at a
    // shorter path than the one given.
    const SYNC_ERROR code = path.find('\0') != std::string::npos
                                ? SE_FS_NO_FOLDER
                                : BaseTransfer::CheckStoragePath(path, nullptr);
    if (code != SE_NO_ERROR) {
        WriteCodeReply(reply, code);
        return kOk;
    }
    // New folders are proposed there: a place the directory root refuses
    // would only be refused again at each add.
    std::string canonical;
    if (!core().IsPathAllowed(path, 0, &canonical) || canonical.empty()) {
        WriteCodeReply(reply, SE_FS_RESTRICTED_AREA);
        return kOk;
    }
    // The canonical form from IsPathAllowed is stored instead of the text the page sent, and the
    // reply returns the same form. The setting changes only after both checks have passed; a
    // refused path leaves the old one in force.
    core().GetGeneralSettings().folders_storage_path.Set(canonical);
    SaveSettings();
    reply.SetText("path", canonical);
    return kOk;
}

unsigned int SyncJSApi::ApiSecret(const BencodedDict& params, BencodedDict& reply, P) {
    std::string text;
    if (JSApiParams::GetText(params, "secret", &text)) {
        // A secret that is sent but empty is an error here, unlike in ApiAddSyncFolder, where it
        // asks for a new one. To have one made, the page leaves the parameter out.
        if (text.empty()) return Fail(reply, "Invalid 'secret' parameter");
    } else {
        int64_t type = 0;
        const int given = JSApiParams::GetInt64(params, "type", &type);
        // The type may be missing, in which case it stays 0 and GenerateA makes the secret; type 1
        // uses GenerateD. A malformed value or another number is refused.
        if (given < 0 || (given > 0 && type != 0 && type != 1))
            return Fail(reply, "'type' parameter must be 0 or 1");
        text = type == 1 ? SyncSecret::GenerateD() : SyncSecret::GenerateA();
        if (text.empty()) return Fail(reply, "Unable to generate a secret key");
    }
    std::shared_ptr<SyncSecret> secret = SyncSecret::Create(text);
    BencodedDict value;
    // Given and newly made secrets pass the same checks. The fields are collected in a local
    // dictionary, so a failure in WriteSecretFields leaves no partial "value" in the reply.
    if (!secret || !secret->IsValid() || !WriteSecretFields(value, text))
        return Fail(reply, "'Invalid secret key");
    reply.Insert("value", value);
    return kOk;
}
