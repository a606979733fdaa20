// The user interface's named actions: a table from the action's exact name to
// its handler, the dispatch of a call by name, and the base actions every API
// object has (the application, its folders and jobs with their peers,
// statuses, warnings, errors, history and settings). An action fills a reply
// dictionary and returns its result: 200, 500 with "error", or 400 from the
// dispatch for a name the table does not hold ("Unknown action").
//
// The object is made through a shared pointer and owned by the manager (the
// run context reaches it); the page bridge and the browser path keep weak
// references. A proxy may take every call over or call in through a handler.
//
// Threads: Dispatch from the core message thread (browser) and from page
// bridge threads at once; the table never changes after construction. Most
// handlers take the core lock themselves; `mutex_` guards the proxy and the
// writing of the shutting-down flag. Lock order: the core lock, then `mutex_`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sync/util/benc_entity.h"

class BaseTransfer;
class FolderKey;
class UiCore;
class UiFrontEnd;

enum class SyncApiActionSource : int32_t {
    WebUI = 0,
    Desktop = 1,
};

using ApiActionHandler =
    std::function<unsigned int(const BencodedDict&, BencodedDict&, SyncApiActionSource)>;

// An integrator's stand-in in front of the table.
class BaseJSApiProxy {
public:
    using Handler = std::function<unsigned int(const std::string&, const BencodedDict&,
                                               BencodedDict&, SyncApiActionSource)>;
    virtual ~BaseJSApiProxy() = default;
    // 1: the proxy answers every action itself; 0: it wants a handler that
    // calls this API; other values: neither.
    virtual int GetMode() = 0;
    virtual unsigned int HandleAction(const std::string& name, const BencodedDict& params,
                                      BencodedDict& reply, SyncApiActionSource source) = 0;
    virtual void SetHandler(Handler handler) = 0;
};

// Reading of action parameters: a parameter is there only as a text.
namespace JSApiParams {
// The text, when the parameter is a byte string.
bool GetText(const BencodedDict& params, const char* name, std::string* out);
bool Has(const BencodedDict& params, const char* name);
// "true" in any case, or a whole number other than 0.
bool GetBool(const BencodedDict& params, const char* name, bool def);
// 1 read, 0 missing, -1 present but no whole number.
int GetInt64(const BencodedDict& params, const char* name, int64_t* out);
int GetUInt64(const BencodedDict& params, const char* name, uint64_t* out);
}  // namespace JSApiParams

// The secret fields of a reply ("secret", "secrettype", "readonlysecret",
// "canencrypt", "encryptedsecret") for a secret text; false when the text
// is no secret.
bool WriteSecretFields(BencodedDict& out, const std::string& secret_text);

// Free bytes of the volume that holds the path's nearest existing ancestor
// (the largest signed value for a cloud path); 0 when none can be read.
int64_t GetAvailableSpace(const std::string& path);

class BaseJSApi : public std::enable_shared_from_this<BaseJSApi> {
public:
    static constexpr unsigned int kOk = 200;
    static constexpr unsigned int kFailed = 500;
    static constexpr unsigned int kUnknown = 400;
    // The longest "sleep" an action may ask: the calling thread (the core's
    // own, for the browser) is held that long.
    static constexpr uint64_t kMaxSleepMs = 5000;

    // Null core or front end: their null forms.
    BaseJSApi(std::shared_ptr<UiCore> core, std::shared_ptr<UiFrontEnd> front_end);
    virtual ~BaseJSApi();
    BaseJSApi(const BaseJSApi&) = delete;
    BaseJSApi& operator=(const BaseJSApi&) = delete;

    virtual void SetShuttingDown();
    virtual void SetProxy(std::shared_ptr<BaseJSApiProxy> proxy);
    virtual unsigned int Dispatch(const std::string& name, const BencodedDict& params,
                                  BencodedDict& reply, SyncApiActionSource source);

    bool IsShuttingDown() const { return shutting_down_.load(); }
    bool HasAction(const std::string& name) const { return actions_.count(name) != 0; }
    size_t ActionCount() const { return actions_.size(); }

    // The page's stored text, kept in its core's general settings
    // ("webui_local_storage") and so shared by every API object of the core.
    std::string GetLocalStorage() const;

protected:
    template <typename T>
    void RegisterAction(const std::string& name,
                        unsigned int (T::*member)(const BencodedDict&, BencodedDict&,
                                                  SyncApiActionSource)) {
        T* self = static_cast<T*>(this);
        actions_[name] = [self, member](const BencodedDict& params, BencodedDict& reply,
                                        SyncApiActionSource source) {
            return (self->*member)(params, reply, source);
        };
    }

    // Writes the failure's message; returns 500.
    static unsigned int Fail(BencodedDict& reply, const char* message) {
        reply.SetText("error", message);
        return kFailed;
    }
    // Writes the shutting-down refusal; true when the caller must return 500.
    bool RefuseWhenShuttingDown(BencodedDict& reply) const;
    // The folder or job a per-folder action names by "id" (and "isfolder").
    BaseTransfer* FindTransferForAction(const BencodedDict& params);
    // The folder dictionary of a folder or job.
    void WriteFolderDict(BaseTransfer& transfer, BencodedDict& out);

    UiCore& core() { return *core_; }
    UiFrontEnd& front_end() { return *front_end_; }
    std::recursive_mutex& mutex() { return mutex_; }

private:
    void RegisterBaseActions();

    unsigned int ApiGetSystemInfo(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiVersion(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetAppInfo(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiPause(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSetPause(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetSyncFolders(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetStatuses(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSettings(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiOsType(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiHistory(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiLocalStorage(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSetLocalStorage(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetLockedFiles(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiLog(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiDebugMode(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSetDebugMode(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiSleep(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetWebuiContext(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetDriveInfo(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetFilesList(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetScheduler(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiShutdown(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetSyncJobs(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetWarnings(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetWarningInfo(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiIgnoreWarning(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiOpenJobLocation(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiRecheckLockedFiles(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiBuildNoSourceWarningTree(const BencodedDict&, BencodedDict&,
                                             SyncApiActionSource);
    unsigned int ApiGetNoSourceWarningTree(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetCoreErrors(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetPerformanceWarnings(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiGetInvalidatedFilesWarningTree(const BencodedDict&, BencodedDict&,
                                                   SyncApiActionSource);
    unsigned int ApiFixInvalidatedFiles(const BencodedDict&, BencodedDict&, SyncApiActionSource);
    unsigned int ApiIgnoreInvalidatedFiles(const BencodedDict&, BencodedDict&, SyncApiActionSource);

    // The two warning trees: the no-source one ("branch") or the
    // invalidated files' ("path").
    unsigned int WarningTree(const BencodedDict& params, BencodedDict& reply, bool invalidated);
    // The per-folder prologue of the warning actions: the transfer, then
    // "warning_id"; false (reply written) when one is missing or bad.
    bool FindWarningTarget(const BencodedDict& params, BencodedDict& reply, BaseTransfer** transfer,
                           uint64_t* warning_id);

    std::recursive_mutex mutex_;
    std::atomic<bool> shutting_down_{false};
    std::shared_ptr<BaseJSApiProxy> proxy_;
    std::map<std::string, ApiActionHandler> actions_;
    std::shared_ptr<UiCore> core_;
    std::shared_ptr<UiFrontEnd> front_end_;
};
