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
