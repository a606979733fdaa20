/*
 * Drives the script bridge from inside real web pages. A page posts a message to the native
 * handler, the bridge passes the call to the core's thread through post_to_core, and the proxy's
 * answer comes back as the page's resolved promise or, for asynchronous calls, through the page's
 * callback. Window sets up this whole chain for a test, and the test's own thread must keep the
 * main loop running while it waits. The last two tests use a bare script engine instead, to check
 * how texts and values cross between the two languages.
 */
#include "sync/desktop/gtk/script_bridge_view.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "sync/desktop/gtk/js_values.h"
#include "sync/desktop/gtk/ui_scheme_handler.h"
#include "sync/desktop/script_bridge.h"
#include "sync/gui/html_ui_storage.h"
#include "sync/gui/webui/js_api.h"
#include "web_view_support.h"

namespace {

using web_view_test::Spin;

// The core's thread of the test: tasks run in order on a thread of their own,
// and the test sees which thread ran the page's calls.
class CoreThread {
public:
    // The thread starts running Loop at once, so thread_ is declared last: the mutex, the queue
    // and the flag are then already constructed.
    CoreThread() : thread_([this] { Loop(); }) {}
    // Blocks until the tasks still queued have run, since Loop leaves only when the queue is
    // empty.
    ~CoreThread() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void Post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_all();
    }
    std::thread::id id() const { return thread_.get_id(); }

private:
    // Takes one task at a time, in the order posted. It tests the queue rather than stop_ for its
    // exit: with stop_ set and two tasks left, both still run before the thread returns.
    void Loop() {
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            wake_.wait(hold, [this] { return stop_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            // The lock is released while the task runs, so that a task may call Post itself and
            // other threads need not wait for it.
            hold.unlock();
            task();
            hold.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    std::thread thread_;
};

// Every action answers where it ran besides its own answer.
class ThreadProxy : public BaseJSApiProxy {
public:
    explicit ThreadProxy(std::thread::id core) : core_(core) {}
    int GetMode() override { return 1; }
    // Echoes the action and its parameters so that a test can compare what arrived with what the
    // page sent, and adds on_core_thread, 1 when the calling thread is the core's. The one name
    // "nosuchaction" stands for an action the core does not know.
    unsigned int HandleAction(const std::string& name, const BencodedDict& params,
                              BencodedDict& reply, SyncApiActionSource) override {
        if (name == "nosuchaction") {
            reply.SetText("error", "unknown action");
            return BaseJSApi::kUnknown;
        }
        reply.SetText("action", name);
        reply.InsertCopy("params", params);
        reply.SetInt("on_core_thread", std::this_thread::get_id() == core_ ? 1 : 0);
        return BaseJSApi::kOk;
    }
    void SetHandler(Handler) override {}

private:
    std::thread::id core_;
};

// Runs an async function body in the page; its answer or its refusal as text.
std::string RunInPage(WebKitWebView* view, const std::string& body) {
    return web_view_test::RunScript(view, body, true);
}

// The page's call of the bridge with the message given as script source.
std::string Post(WebKitWebView* view, const std::string& message) {
    // The message is spliced in as source, not as a quoted string, so a case can use any script
    // expression. A string answer is returned as it is and anything else as JSON, so a null answer
    // reads "null". A rejected promise becomes "refused: " and its message, which lets a test tell
    // it from an answer.
    return RunInPage(view, "try { const answer = await window.webkit.messageHandlers." +
                               std::string(kScriptHandlerName) + ".postMessage(" + message +
                               "); return typeof answer === 'string' ? answer : "
                               "JSON.stringify(answer); } catch (e) { return 'refused: ' + "
                               "(e && e.message ? e.message : String(e)); }");
}

// The pages every window of these tests loads.
HtmlUIStorage& PageFiles() {
    // Static because each window's scheme handler is given its address; the files have to outlive
    // them all.
    static HtmlUIStorage files;
    return files;
}

// An offscreen web view with a bridge and a core thread of its own. Callbacks hold its address and
// that of loaded, so it must stay where it was constructed.
struct Window {
    // With no html the page is loaded from its address; otherwise the given text is shown as if it
    // had come from page_uri, which decides the origin the page has.
    explicit Window(const char* page_uri, const std::string& html = std::string()) {
        context = webkit_web_context_new_ephemeral();
        RegisterUiScheme(context, &PageFiles());
        window = gtk_offscreen_window_new();
        view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
        g_signal_connect(view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                             // WebKit reports this event after a failed load too, so loaded means
                             // that loading has ended, not that the page is the expected one.
                             if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                         }),
                         &loaded);
        api = std::make_shared<BaseJSApi>(nullptr, nullptr);
        // The proxy is told the core thread's id here, which is why core has to exist before this
        // body runs.
        api->SetProxy(std::make_shared<ThreadProxy>(core.id()));
        PageBridgeServices services;
        services.api = api;
        services.post_to_core = [this](std::function<void()> task) { core.Post(std::move(task)); };
        // The bridge is in place before the load starts, so the page finds the handler from its
        // first script on.
        bridge = std::make_unique<ScriptBridgeView>(view, std::move(services));
        if (html.empty())
            webkit_web_view_load_uri(view, page_uri);
        else
            webkit_web_view_load_html(view, html.c_str(), page_uri);
        EXPECT_TRUE(Spin([&] { return loaded; }));
    }
    ~Window() {
        // The bridge goes first, while the view it was built on still exists; destroying the
        // window then takes the view along.
        bridge.reset();
        gtk_widget_destroy(window);
        g_object_unref(context);
    }
    // Declared first and so destroyed last: the bridge can post to this thread for as long as it
    // exists.
    CoreThread core;
    std::shared_ptr<BaseJSApi> api;
    WebKitWebContext* context = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::unique_ptr<ScriptBridgeView> bridge;
    bool loaded = false;
};

ByteVector Bytes(const std::string& text) {
    return ByteVector(text.begin(), text.end());
}

// One engine for the tests that need no page, kept for the process: the
// engine's own teardown, run in this sanitized program, trips the sanitizer
// over the standard library's code it shares with it.
JSCContext* Engine() {
    // All users share its globals, so a test has to set up again whatever it relies on.
    static JSCContext* engine = jsc_context_new();
    return engine;
}

constexpr char kPage[] = "pnsyncui://sync/bridge-test/index.html";

// Has to be called before a Window loads kPage. The page's callback only records each event as a
// [name, params] pair in window.got, where a test can read it later.
void StorePage() {
    PageFiles().SetFile(
        "bridge-test/index.html",
        Bytes("<html><head><script>window.got = []; window.pnsync = {"
              "onCallback: function (name, params) { window.got.push([name, params]); }};"
              "</script></head><body>bridge</body></html>"));
}

TEST(ScriptBridgeViewTest, APageCallRunsOnTheCoreThreadAndResolvesThePagesPromise) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    StorePage();
    Window window(kPage);
    const std::string answer = Post(window.view,
                                    "{i: 7, m: 'callapi', t: 0, args: {type: 4, action: 'version',"
                                    " params: '{}', async: false}}");
    // Both texts come from ThreadProxy: the first shows that the call got there, the second that
    // it ran on the core's thread and not on the one running the page.
    EXPECT_NE(answer.find("\"action\":\"version\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"on_core_thread\":1"), std::string::npos) << answer;
    // The arguments' text crossed unchanged, quote and line separator included.
    EXPECT_EQ(RunInPage(window.view,
                        "const answer = await window.webkit.messageHandlers.jsToNativeHandler."
                        "postMessage({i: 1, m: 'callapi', t: 0, args: {type: 4, action: 'x', "
                        "params: JSON.stringify({a: 'x\\u2028\"y'}), async: false}});"
                        "return JSON.parse(answer).params.a === 'x\\u2028\"y' ? 'same' : answer;"),
              "same");
    // The core's own answer to an action it does not know is the page's answer.
    const std::string unknown = Post(window.view,
                                     "{i: 8, m: 'callapi', t: 0, args: {type: 4, action: "
                                     "'nosuchaction', params: '{}', async: false}}");
    EXPECT_NE(unknown.find("unknown action"), std::string::npos) << unknown;

    // Properties: written, then read back.
    EXPECT_EQ(Post(window.view, "{i: 9, m: 'debugtools', t: 1, args: true}"), "");
    // In these messages t is 0 for a call, 1 to write a property and 2 to read it.
    EXPECT_EQ(Post(window.view, "{i: 10, m: 'debugtools', t: 2, args: null}"), "true");
    EXPECT_EQ(Post(window.view, "{i: 11, m: 'parameter', t: 2, args: null}"), "");
}

TEST(ScriptBridgeViewTest, AnAsynchronousCallsAnswerComesThroughThePagesCallback) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    StorePage();
    Window window(kPage);
    // A method that answers nothing resolves with null.
    EXPECT_EQ(Post(window.view, "{i: 1, m: 'setcallback', t: 0, args: {functionname: 'onApi'}}"),
              "null");
    // With async true the promise resolves with a status only; the action's reply follows as an
    // event.
    const std::string queued = Post(window.view,
                                    "{i: 2, m: 'callapi', t: 0, args: {type: 4, action: 'ostype',"
                                    " params: '{}', async: true}}");
    ASSERT_NE(queued.find("\"status\":200"), std::string::npos) << queued;
    std::string got;
    // Asks the page again on each round until an event has been recorded. The last text read stays
    // in got, so the checks below show it if none came.
    Spin([&] {
        got = RunInPage(window.view, "return JSON.stringify(window.got);");
        return got != "[]";
    });
    // The event names the page's function and carries [event, reply].
    EXPECT_EQ(got.rfind("[[\"onApi\",[55,", 0), 0u) << got;
    EXPECT_NE(got.find("ostype"), std::string::npos) << got;
}

TEST(ScriptBridgeViewTest, AHostilePageCallGetsARefusalAndTheBridgeKeepsAnswering) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    StorePage();
    Window window(kPage);
    // The message is script source, as Post takes it, and refusal is a piece of the text the page
    // must get back.
    struct Case {
        const char* message;
        const char* refusal;
    };
    // The cases go from the outside in: the message's own shape, its missing fields, the member's
    // name, the value of t, an unknown member, arguments of the wrong type, and last the size of
    // the arguments. Those are a text of 2 << 20, or 2097152, characters, an array of 20000 values
    // and an object nested 100 levels deep.
    const Case cases[] = {
        {"'a text'", "is an object"},
        {"{i: 1, m: 'callapi', t: 0}", "needs"},
        {"{m: 'callapi', t: 0, args: {}}", "needs"},
        {"{i: 1, m: 42, t: 0, args: {}}", "names no member"},
        {"{i: 1, m: 'call api();', t: 0, args: {}}", "names no member"},
        {"{i: 1, m: 'callapi', t: 9, args: {}}", "0, 1 or 2"},
        {"{i: 1, m: 'callapi', t: '0', args: {}}", "0, 1 or 2"},
        {"{i: 1, m: 'nosuchmember', t: 0, args: {}}", "has no member"},
        {"{i: 1, m: 'callapi', t: 0, args: {action: 5}}", "refused \"callapi\""},
        {"{i: 1, m: 'callapi', t: 0, args: {type: 4, action: 'version', params: 'x'.repeat(2 << "
         "20), async: false}}",
         "too large"},
        {"{i: 1, m: 'callapi', t: 0, args: Array(20000).fill(1)}", "too many values"},
        {"{i: 1, m: 'callapi', t: 0, args: (() => { let o = {}; for (let n = 0; n < 100; n++) o "
         "= {o}; return o; })()}",
         "too deeply"},
    };
    // All cases go through the same window, so a bridge stuck after one refusal would fail the
    // next case.
    for (const Case& c : cases) {
        const std::string answer = Post(window.view, c.message);
        EXPECT_EQ(answer.rfind("refused: ", 0), 0u) << c.message << " -> " << answer;
        EXPECT_NE(answer.find(c.refusal), std::string::npos) << c.message << " -> " << answer;
    }
    const std::string answer = Post(window.view,
                                    "{i: 2, m: 'callapi', t: 0, args: {type: 4, action: "
                                    "'version', params: '{}', async: false}}");
    EXPECT_NE(answer.find("\"action\":\"version\""), std::string::npos) << answer;
}

TEST(ScriptBridgeViewTest, APageOfAnotherOriginReachesNothing) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    // The text is handed over directly, so nothing is fetched from this host; it only gives the
    // page a foreign origin. The page can still post, and the bridge answers it with a refusal.
    Window window("https://example.invalid/", "<html><body>elsewhere</body></html>");
    const std::string answer = Post(window.view,
                                    "{i: 1, m: 'callapi', t: 0, args: {type: 4, action: "
                                    "'version', params: '{}', async: false}}");
    EXPECT_NE(answer.find("Only the interface's own pages"), std::string::npos) << answer;
}

// The event's script, run by the engine itself, hands the page exactly the
// texts it was made of, whatever they hold.
TEST(ScriptBridgeViewTest, AnEventsScriptGivesThePageItsTextsUnchanged) {
    // Each text would end or break a string literal if copied in raw. The fifth, for example,
    // closes the quote and the call and then sets window.hit to 1, which the check below would
    // notice. The third holds U+2028 and U+2029, which older script engines take for line ends
    // inside a string.
    const std::string texts[] = {
        "plain",
        "quote \" and backslash \\",
        "line\xE2\x80\xA8sep\xE2\x80\xA9para",
        "</script><script>window.hit=1</script>",
        "\"); window.hit = 1; (\"",
        "ctl\x01\x1f\n",
    };
    for (const std::string& text : texts) {
        JSCContext* context = Engine();
        // Builds window afresh for each text, so neither hit nor a recorded name is left over from
        // the round before.
        JSCValue* setup = jsc_context_evaluate(
            context,
            "var window = {hit: 0, pnsync: {onCallback: function (n, p) { window.name = n; "
            "window.params = p; }}};",
            -1);
        g_object_unref(setup);
        // The same text serves as function name and as payload, since both are written into the
        // script.
        const std::string script = PageCallbackScript(text, 55, text);
        JSCValue* ran =
            jsc_context_evaluate(context, script.c_str(), static_cast<gssize>(script.size()));
        g_object_unref(ran);
        // A script that does not parse leaves its exception on the context, so this catches a
        // broken literal even before the values are compared.
        EXPECT_EQ(jsc_context_get_exception(context), nullptr) << script;
        JSCValue* check = jsc_context_evaluate(
            context, "window.hit === 0 && window.params[0] === 55 ? 'ok' : 'bad'", -1);
        gchar* verdict = jsc_value_to_string(check);
        EXPECT_STREQ(verdict, "ok") << script;
        g_free(verdict);
        g_object_unref(check);
        for (const char* field : {"window.name", "window.params[1]"}) {
            JSCValue* value = jsc_context_evaluate(context, field, -1);
            PageValue copy;
            std::string refusal;
            ASSERT_TRUE(JsToPageValue(value, &copy, &refusal)) << refusal;
            EXPECT_EQ(copy, PageValue::Text(text)) << field << " of " << script;
            g_object_unref(value);
        }
    }
}

// Values copied out of the engine and back keep their kinds and contents.
TEST(ScriptBridgeViewTest, ScriptValuesCrossBothWays) {
    JSCContext* context = Engine();
    // The parentheses make the braces an object expression; without them the engine would read a
    // block.
    JSCValue* value = jsc_context_evaluate(
        context, "({n: 2.5, b: true, s: 'x\\u0000y', a: [1, null, 'z'], o: {u: undefined}})", -1);
    PageValue copy;
    std::string refusal;
    ASSERT_TRUE(JsToPageValue(value, &copy, &refusal)) << refusal;
    ASSERT_NE(copy.Field("s"), nullptr);
    // The length is given because the text holds a zero byte, at which the plain constructor would
    // stop after "x".
    EXPECT_EQ(copy.Field("s")->text, std::string("x\0y", 3));
    EXPECT_EQ(*copy.Field("n"), PageValue::Number(2.5));
    EXPECT_EQ(*copy.Field("b"), PageValue::Bool(true));
    ASSERT_EQ(copy.Field("a")->items.size(), 3u);
    EXPECT_EQ(copy.Field("a")->items[1], PageValue::Null());
    JSCValue* back = PageValueToJs(context, copy);
    // Stored as a global so that the comparison can be made in script, by the engine's own rules
    // for types.
    jsc_context_set_value(context, "back", back);
    // The last condition asks for the key only: a field whose value was undefined must still be
    // there after the round trip, whatever it then holds.
    JSCValue* same = jsc_context_evaluate(
        context,
        "back.n === 2.5 && back.b === true && back.s === 'x\\u0000y' && back.a[2] === 'z' && "
        "back.a[1] === null && 'u' in back.o",
        -1);
    EXPECT_TRUE(jsc_value_to_boolean(same));
    g_object_unref(same);
    g_object_unref(back);
    g_object_unref(value);
}

}  // namespace
