// The browser's way to the actions: a "/gui/?action=..." request, its token
// already checked by the web server, runs on the core message thread, through
// the API object's dispatch (and so its user-terms gate) or one of the
// browser's own actions (the login query, directory browsing and making, the
// folder settings, the in-memory log), and its JSON reply goes back with the
// action's result as the HTTP status. The log and event exports answer on
// their own. Each action and its reply are logged with secrets masked.
//
// Owned by the manager and handed to the web server as its action hook.
//
// Threads: PostAction on the network thread; the rest on the core message
// thread (which holds the core lock). Answers take the network lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "sync/core/core_message_thread.h"
#include "sync/gui/webui/js_api.h"
#include "sync/http/web_hooks.h"

class UiCore;
class WebuiSettings;

// A copy of the dictionary fit for the log: secrets, passwords, tokens and
// links are replaced by "[secret]", "[password]", "[token]", "[folder]" and
// "[url]", at any depth.
BencodedDict MaskSecretsForLog(const BencodedDict& dict);
// The query form: the values of "secret=", "folder=" and "password=" and
// "vtlsync://" links become the masks.
void MaskSecretsInUrl(std::string* text);
// "API: --> action(params)" and "API: <-- action(reply)", masked; nothing
// for "log", the name alone for "setlocalstorage", the number of lines for
// the reply of "getlog".
void LogWebuiAction(const std::string& action, const BencodedDict& params,
                    const BencodedDict& reply);

// The process log's lines as "getlog" answers them, its text as
// "downloadlog" sends it, and the name a downloaded log is saved under
// (local time, the process id).
BencodedList ReadLogLines();
std::string ReadLogText();
std::string LogDownloadName(time_t now, int pid);

bool IsWebuiExportAction(const std::string& action);
// After the settings were lost to damage, until the web UI's login is set
// again, only the first-run actions and "setcredentials" are served.
bool IsWebuiActionServedAfterSettingsReset(const WebuiSettings& webui, const std::string& action);

// The log lines of the actions a page repeats to follow the program
// ("getsyncfolders", "getstatuses", the statistics): no request line, and a
// reply only when it differs from the one last logged for the action (sizes
// of free space compared as their rounded text). Everything else is logged
// as LogWebuiAction does. One per dispatch; core message thread.
class PolledActionLog {
public:
    static bool IsPolled(const std::string& action);
    // Whether the masked reply text is new for the action (and remembers it).
    bool IsNewReply(const std::string& action, std::string text);
    void Log(const std::string& action, const BencodedDict& params, const BencodedDict& reply);

private:
    std::map<std::string, std::string> last_;
};

// Runs a browser action: false when the request is no action request (no
// "action", or "adddir" without "dir"); otherwise the reply and its status.
bool HandleWebuiAction(const BencodedDict& params, BencodedDict& reply, BaseJSApi& api,
                       UiCore& core, unsigned int* status);

class WebuiActionDispatch : public WebuiActions,
                            public std::enable_shared_from_this<WebuiActionDispatch> {
public:
    WebuiActionDispatch(std::weak_ptr<ZuveZoruzedOruruv> message_thread,
                        std::weak_ptr<BaseJSApi> api, std::shared_ptr<UiCore> core);

    void PostAction(std::shared_ptr<PendingWebRequest> request) override;
    // The API object the actions go to from now on (core lock held).
    void SetApi(std::weak_ptr<BaseJSApi> api) { api_ = std::move(api); }

    // Runs a posted request on the core message thread and answers it.
    void Run(const std::shared_ptr<PendingWebRequest>& request);

private:
    std::weak_ptr<ZuveZoruzedOruruv> message_thread_;
    std::weak_ptr<BaseJSApi> api_;
    std::shared_ptr<UiCore> core_;
    PolledActionLog log_;
};

// The message that carries one request to the core message thread; dropped
// unrun, it lets the request go (its connection closes).
class SyncProcessWebuiActionMessage : public DireVazazuDazirud {
public:
    SyncProcessWebuiActionMessage(std::shared_ptr<WebuiActionDispatch> dispatch,
                                  std::shared_ptr<PendingWebRequest> request)
        : dispatch_(std::move(dispatch)), request_(std::move(request)) {}
    void Run() override;

private:
    std::shared_ptr<WebuiActionDispatch> dispatch_;
    std::shared_ptr<PendingWebRequest> request_;
};
