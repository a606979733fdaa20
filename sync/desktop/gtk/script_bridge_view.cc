/*
 * Connects a page's script messages to the program and carries answers and events back. OnMessage
 * checks and converts a message, files its reply under a serial number in waiting, and posts the
 * call through post_to_core; the answer returns to the main thread, where Answer finds the reply
 * by that serial. Tasks crossing threads hold State weakly, so they do nothing once it is gone.
 * The waiting calls and the web view are touched on the main thread, which is why work from
 * elsewhere goes through OnMainThread.
 */
#include "sync/desktop/gtk/script_bridge_view.h"

#include <functional>
#include <map>
#include <string>

#include "sync/desktop/gtk/js_values.h"
#include "sync/desktop/script_bridge.h"
#include "sync/desktop/ui_scheme.h"
#include "sync/logging/pnlog.h"

namespace {

// Runs the task on the main thread, unless the bridge is gone by then.
void OnMainThread(std::function<void()> task) {
    // Held on the heap because GLib carries a single pointer; the destroy function frees it when
    // the source goes. The test for a live bridge lies in the tasks, which lock a weak pointer.
    auto* held = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool IsInterfacePage(WebKitWebView* view) {
    const gchar* uri = webkit_web_view_get_uri(view);
    // The slash after the host is part of the prefix, so a host that merely begins with "sync"
    // does not match.
    return uri != nullptr && std::string(uri).rfind(std::string(kUiScheme) + "://sync/", 0) == 0;
}

}  // namespace

// Must be owned by a shared_ptr, since the methods rely on weak_from_this.
struct ScriptBridgeView::State : JSSyncApiIDispatchDelegate,
                                 std::enable_shared_from_this<ScriptBridgeView::State> {
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* manager = nullptr;
    gulong handler = 0;
    std::function<void(std::function<void()>)> post_to_core;
    JSSyncApiIDispatch* bridge = nullptr;
    std::shared_ptr<NativeObjectForPage> native;
    // Serials are not reused, so a late answer cannot reach a newer call.
    uint64_t next_call = 1;
    struct Waiting {
        // Both are references held until Answer releases them; the context is needed to build the
        // value for the page.
        WebKitScriptMessageReply* reply;
        JSCContext* context;
    };
    std::map<uint64_t, Waiting> waiting;
    bool debug_tools = false;
    uint64_t refusals = 0;

    std::string parameter;
    std::function<void()> close;

    // From any thread.
    void Close() override {
        // The locked pointer keeps State, and with it the running function, alive should close
        // destroy the ScriptBridgeView.
        std::weak_ptr<State> self = weak_from_this();
        OnMainThread([self] {
            std::shared_ptr<State> live = self.lock();
            if (live && live->close) live->close();
        });
    }
    std::string GetParameter() override { return parameter; }
    void SetDebugTools(bool on) override {
        std::weak_ptr<State> self = weak_from_this();
        OnMainThread([self, on] {
            std::shared_ptr<State> live = self.lock();
            if (!live) return;
            live->debug_tools = on;
            WebKitSettings* settings = webkit_web_view_get_settings(live->view);
            webkit_settings_set_enable_developer_extras(settings, on);
        });
    }
    bool GetDebugTools() override { return debug_tools; }
    // From any thread: the event goes to the page as JSON literals.
    bool CallPageFunction(const std::string& function, int32_t event,
                          const std::string& value) override {
        std::weak_ptr<State> self = weak_from_this();
        OnMainThread([self, script = PageCallbackScript(function, event, value)] {
            std::shared_ptr<State> live = self.lock();
            // Tested when the task runs, as the view may have moved to another page since the
            // event was queued.
            if (!live || !IsInterfacePage(live->view)) return;
            webkit_web_view_evaluate_javascript(live->view, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        });
        // The event is queued, which does not mean that the page has run it.
        return true;
    }

    void Answer(uint64_t serial, const PageAnswer& answer) {
        auto found = waiting.find(serial);
        // Answered already, as the destructor does for calls still waiting.
        if (found == waiting.end()) return;
        Waiting call = found->second;
        // Taken out before replying, so a call is answered once.
        waiting.erase(found);
        if (answer.ok) {
            JSCValue* value = PageValueToJs(call.context, answer.value);
            webkit_script_message_reply_return_value(call.reply, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(call.reply, answer.refusal.c_str());
        }
        webkit_script_message_reply_unref(call.reply);
        g_object_unref(call.context);
    }

    // The page hears every refusal; the log only the first ones and then one
    // in a thousand, so a page calling in a loop cannot fill it.
    void Refuse(WebKitScriptMessageReply* reply, const std::string& refusal) {
        ++refusals;
        // Refusals 1 to 20 are logged, then 1000, 2000 and so on.
        if (refusals <= 20 || refusals % 1000 == 0)
            LogMessage(LOG_API, "Desktop: a page call refused (%Lu so far): %s", refusals,
                       refusal.c_str());
        webkit_script_message_reply_return_error_message(reply, refusal.c_str());
    }

    gboolean OnMessage(JSCValue* message, WebKitScriptMessageReply* reply) {
        if (!IsInterfacePage(view)) {
            Refuse(reply, "Only the interface's own pages reach the program");
            return TRUE;
        }
        PageValue body;
        std::string refusal;
        PageCall call;
        if (!JsToPageValue(message, &body, &refusal) || !ReadPageCall(body, &call, &refusal)) {
            Refuse(reply, refusal);
            return TRUE;
        }
        // With 256 waiting, the next is refused without taking a serial.
        if (waiting.size() >= kMaxWaitingCalls) {
            Refuse(reply, "Too many page calls are waiting for the program");
            return TRUE;
        }
        const uint64_t serial = next_call++;
        // Filed before the call is posted, so the answer finds its entry.
        waiting[serial] = {webkit_script_message_reply_ref(reply),
                           JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
        std::weak_ptr<State> self = weak_from_this();
        // The copy of native keeps the page object alive while the call is queued, even after the
        // destructor has reset its own; State itself is held weakly.
        auto run = [self, serial, native = native, call = std::move(call)] {
            auto answer = std::make_shared<PageAnswer>(AnswerPageCall(*native, call));
            OnMainThread([self, serial, answer] {
                std::shared_ptr<State> live = self.lock();
                if (live) live->Answer(serial, *answer);
            });
        };
        // Without a way to post to the core, the call runs here at once, yet its answer still
        // arrives through the main loop after this handler returns.
        if (post_to_core)
            post_to_core(std::move(run));
        else
            run();
        return TRUE;
    }
};

ScriptBridgeView::ScriptBridgeView(WebKitWebView* view, PageBridgeServices services,
                                   std::string parameter, std::function<void()> close)
    : state_(std::make_shared<State>()) {
    state_->parameter = std::move(parameter);
    state_->close = std::move(close);
    state_->view = WEBKIT_WEB_VIEW(g_object_ref(view));
    // Copied before services is moved from on the next line.
    state_->post_to_core = services.post_to_core;
    // The bridge gets a plain pointer to State as its delegate, so the destructor detaches it
    // while State still exists.
    state_->bridge = new JSSyncApiIDispatch(state_.get(), std::move(services));
    state_->native = std::make_shared<NativeObjectForPage>(state_->bridge, "pnsync");
    state_->manager = webkit_web_view_get_user_content_manager(view);
    g_object_ref(state_->manager);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        state_->manager, kScriptHandlerName, nullptr);
    const std::string signal =
        std::string("script-message-with-reply-received::") + kScriptHandlerName;
    state_->handler = g_signal_connect(
        state_->manager, signal.c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                       WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
            return static_cast<State*>(data)->OnMessage(message, reply);
        }),
        state_.get());
}

bool ScriptBridgeView::SendEvent(int32_t event, const std::string& value) {
    return state_->bridge->Callback(event, value, true);
}

void ScriptBridgeView::SendDragEvent(int32_t kind, const std::vector<std::string>& folders,
                                     const std::vector<std::string>& files) {
    state_->bridge->SendDragEvent(kind, folders, files);
}

ScriptBridgeView::~ScriptBridgeView() {
    // Disconnected first, so no new call is filed while the waiting ones are refused.
    g_signal_handler_disconnect(state_->manager, state_->handler);
    webkit_user_content_manager_unregister_script_message_handler(state_->manager,
                                                                  kScriptHandlerName);
    state_->bridge->Detach();
    PageAnswer gone;
    gone.refusal = "The window closed";
    while (!state_->waiting.empty()) state_->Answer(state_->waiting.begin()->first, gone);
    // Calls still queued for the core hold the page bridge until they ran.
    state_->native.reset();
    state_->bridge->Release();
    g_object_unref(state_->manager);
    g_object_unref(state_->view);
}
