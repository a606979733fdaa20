// The native object the page of a desktop window talks to: one per window,
// made by the window with itself as delegate. Through it the page calls the
// platform's services (alerts, choosers, the clipboard, notifications, paths,
// links and windows), reads its window parameter, runs any action of the
// action table ("callapi": at once, or on the bridge's own thread with the
// reply sent later as UI event 55), and receives the numbered UI events
// through the page function it registers ("setcallback"); deferrable events
// that come before it are kept and handed over in order.
//
// Threads: member calls on the platform's main thread (the desktop posts
// them to the core message thread); UI events on the core message thread;
// asynchronous actions are posted by the bridge's thread to the core message
// thread, as the web UI's are, and their replies go out from the bridge's
// thread in the order of the calls. `mutex_`
// (recursive) guards the callback name, the pending events, the delegate, the
// queue and the log rules; it is never held while an action runs or while
// the thread is joined.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/gui/dispatch_base.h"
#include "sync/gui/sync_ui_listener.h"
#include "sync/gui/ui_events.h"
#include "sync/util/benc_entity.h"
#include "sync/util/posix/thrsync_posix.h"

class BaseJSApi;
class DesktopWindowManager;

// The window hosting the page.
class JSSyncApiIDispatchDelegate {
public:
    virtual ~JSSyncApiIDispatchDelegate() = default;
    virtual void Close() = 0;
    virtual std::string GetParameter() = 0;
    virtual void SetDebugTools(bool on) = 0;
    virtual bool GetDebugTools() = 0;
    // Queues the call of the page function with (event, value) on the main
    // thread; true when queued.
    virtual bool CallPageFunction(const std::string& function, int32_t event,
                                  const std::string& value) = 0;
};

// The platform services a page may ask for. The headless form shows nothing
// and answers empty.
class PagePlatform {
public:
    virtual ~PagePlatform() = default;
    virtual void ShowAlert(const std::string& title, const std::string& text) = 0;
    virtual std::string BrowseForFolder() = 0;
    virtual std::vector<std::string> BrowseForFile(const std::string& types, bool multiple) = 0;
    virtual void CopyToClipboard(const std::string& text) = 0;
    virtual void OpenUrl(const std::string& url) = 0;
    virtual void RevealInFinder(const std::string& path) = 0;
    virtual void OpenSystemPreferences(int32_t page) = 0;
};

class NullPagePlatform : public PagePlatform {
public:
    void ShowAlert(const std::string&, const std::string&) override {}
    std::string BrowseForFolder() override { return std::string(); }
    std::vector<std::string> BrowseForFile(const std::string&, bool) override { return {}; }
    void CopyToClipboard(const std::string&) override {}
    void OpenUrl(const std::string&) override {}
    void RevealInFinder(const std::string&) override {}
    void OpenSystemPreferences(int32_t) override {}
};

// What a bridge reaches of the program; the manager of the desktop front end
// fills it. Unset parts are "not available".
struct PageBridgeServices {
    std::weak_ptr<BaseJSApi> api;
    CoreListenerHooks core;
    // Runs the task on the core message thread; unset: at once.
    std::function<void(std::function<void()>)> post_to_core;
    // Shows the current folder errors to a page opened after them (once per
    // process: `errors_replayed` is shared by every bridge).
    std::function<void(SyncCoreListener&)> replay_folder_errors;
    std::shared_ptr<std::atomic<bool>> errors_replayed;
    DesktopWindowManager* windows = nullptr;
    std::shared_ptr<PagePlatform> platform;
    // The notification of a page: 0 none, 1 a path, 2 a URL, 3 a window.
    std::function<void(const std::string& title, const std::string& message, int32_t type,
                       const std::string& param)>
        show_notification;
    std::function<void(int32_t point)> performance_event;
    std::function<void(const std::string& agent)> performance_user_agent;
    // The core's seconds clock; unset: the wall clock.
    std::function<int64_t()> clock;
    // Actions the window answers itself, before the action table (true: the
    // reply is filled); unset: none.
    std::function<bool(const std::string& action, const BencodedDict& params, BencodedDict& reply)>
        window_action;
};

// The logged copy of an event value: each string field "folder" and
// "secret" becomes "[secret]".
std::string MaskEventValueForLog(const std::string& value);
// Writes the unsigned numbers of every `key` field followed by a comma as a
// byte size with its unit, in double quotes.
void HumanizeJsonSizes(std::string* json, const std::string& key);

class JSSyncApiIDispatch : public IDispatchExBase,
                           public SyncUIEventCallbackListener,
                           public AlertableThread {
public:
    enum : DISPID {
        kAlert = 256,
        kChooseFolder = 257,
        kCloseWindow = 258,
        kOpenNewWindow = 259,
        kCopyToClipboard = 260,
        kParameter = 261,
        kShowNotification = 262,
        kDebugTools = 263,
        kCallApi = 264,
        kSetCallback = 265,
        kOpenPath = 266,
        kOpenUrl = 267,
        kPerformanceEvent = 268,
        kPerformanceUserAgent = 269,
        kChooseFile = 270,
        kGetUIFile = 271,
        kOpenSysPreferences = 272,
    };

    // Deferrable events kept for a page that has not registered its
    // function yet; the oldest go first beyond this, so a page that never
    // comes costs no more.
    static constexpr size_t kMaxPendingEvents = 256;

    struct ApiCallData {
        uint64_t id = 0;
        std::string action;
        BencodedDict params;
    };

    // The creator holds the first reference and gives it back with Release
    // after Detach.
    JSSyncApiIDispatch(JSSyncApiIDispatchDelegate* delegate, PageBridgeServices services);

    HRESULT Invoke(DISPID id, const GUID* riid, LCID locale, uint16_t flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* exception, uint32_t* arg_error) override;
    virtual HRESULT InvokeMember(DISPID id, uint16_t flags, DISPPARAMS* params, VARIANT* result);

    bool Callback(int32_t event, const std::string& value, bool can_deferred) override;
    int Run() override;

    void SetUpListener();
    void Detach();
    void StopThread();
    void SendDragEvent(int32_t kind, const std::vector<std::string>& folders,
                       const std::vector<std::string>& files);

    uint64_t QueueAsyncCall(const std::string& action, const BencodedDict& params);
    void CallAction(const std::string& action, const BencodedDict& params, BencodedDict& reply);
    void LogResponse(const std::string& action, const std::string& reply, bool async);

    // For tests.
    size_t pending_event_count();
    bool thread_running();

protected:
    ~JSSyncApiIDispatch() override;

private:
    HRESULT CallApi(DISPPARAMS* params, VARIANT* result);
    HRESULT SetCallback(DISPPARAMS* params);
    HRESULT OpenPath(DISPPARAMS* params, VARIANT* result);
    HRESULT ShowNotificationMember(DISPPARAMS* params);
    // CallAction run by the core message thread (at once without one); the
    // calling thread waits for the reply.
    void CallActionOnCore(const std::string& action, const BencodedDict& params,
                          BencodedDict& reply);

    PageBridgeServices services_;
    std::recursive_mutex mutex_;
    struct PendingEvent {
        int32_t event;
        std::string value;
    };
    std::vector<PendingEvent> pending_events_;
    JSSyncApiIDispatchDelegate* delegate_;
    std::string callback_name_;
    std::string last_response_;
    struct LogRule {
        std::string last_text;
        int64_t last_time = 0;
        int64_t interval = 0;
    };
    std::map<std::string, LogRule> response_log_rules_;
    std::vector<std::string> quiet_response_actions_;
    std::deque<std::shared_ptr<ApiCallData>> async_calls_;
    std::unique_ptr<ThreadHandle> thread_record_;
};
