// The desktop page's bridge and what stands around it: numbered UI events,
// the user-interface listener registry, the window descriptions and the
// window manager, with a page object and a window that record what the page
// would receive.
#include "sync/gui/page_bridge.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/gui/desktop_window_manager.h"
#include "sync/gui/html_ui_storage.h"
#include "sync/gui/sync_ui_listener.h"
#include "sync/gui/ui_events.h"
#include "sync/gui/webui/js_api.h"
#include "sync/gui/webui/webui_actions.h"
#include "sync/gui/window_info.h"
#include "sync/logging/pnlog.h"
#include "sync/util/benc_json.h"
#include "sync/util/byte_vector.h"
#include "tests/support/soft_assert.h"
#include "tests/support/temp_folder.h"

namespace {

// A page's argument object: named fields read by the bridge.
class PageObject : public IDispatchEx {
public:
    // The variant owns the string allocated here until the destructor clears it, so a page object
    // frees its own texts. Returning the object lets a test chain its fields in one statement.
    PageObject& Text(const char* name, const std::string& value) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(value.c_str());
        Put(name, v);
        return *this;
    }
    PageObject& Int(const char* name, int32_t value) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = value;
        Put(name, v);
        return *this;
    }
    // A variant holds a boolean as VARIANT_TRUE or VARIANT_FALSE, so the C++ value is mapped to
    // one of these rather than assigned.
    PageObject& Bool(const char* name, bool value) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BOOL;
        v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
        Put(name, v);
        return *this;
    }
    // Frees the strings that Text allocated; for numbers and booleans VariantClear only resets the
    // type.
    ~PageObject() override {
        for (auto& field : fields_) VariantClear(&field.second.value);
    }

    HRESULT QueryInterface(const void*, void**) override { return E_NOINTERFACE; }
    // The counts are constants because the tests keep page objects on the stack: a Release from
    // the bridge must not delete one. The object therefore has to outlive the call it is passed
    // to.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT GetTypeInfoCount(uint32_t*) override { return S_OK; }
    HRESULT GetTypeInfo(uint32_t, LCID, void**) override { return S_OK; }
    // One unknown name fails the whole lookup, but the loop goes on, so the known names still get
    // their ids. Unknown ones get 0, which Put never hands out.
    HRESULT GetIDsOfNames(const GUID*, const char* const* names, uint32_t count, LCID,
                          DISPID* ids) override {
        HRESULT result = S_OK;
        for (uint32_t n = 0; n < count; ++n) {
            auto it = fields_.find(names[n]);
            ids[n] = it == fields_.end() ? 0 : it->second.id;
            if (it == fields_.end()) result = DISP_E_UNKNOWNNAME;
        }
        return result;
    }
    HRESULT Invoke(DISPID id, const GUID*, LCID, uint16_t, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                   uint32_t*) override {
        for (auto& field : fields_) {
            if (field.second.id != id) continue;
            // The caller gets a copy of its own to clear, while the field keeps its value for the
            // destructor. Handing out the stored variant itself would free a string twice.
            return VariantCopy(result, &field.second.value);
        }
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT DeleteMemberByName(const char*, uint32_t) override { return S_OK; }
    HRESULT DeleteMemberByDispID(DISPID) override { return S_OK; }
    // The IDispatchEx lookups find nothing here and InvokeEx leaves its result alone, so a field
    // can be read only through GetIDsOfNames followed by Invoke.
    HRESULT GetDispID(const char*, uint32_t, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT GetMemberName(DISPID, BSTR*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT GetMemberProperties(DISPID, uint32_t, uint32_t*) override { return S_OK; }
    HRESULT GetNameSpaceParent(IUnknown**) override { return S_OK; }
    HRESULT GetNextDispID(uint32_t, DISPID, DISPID*) override { return S_FALSE; }
    HRESULT InvokeEx(DISPID, LCID, uint16_t, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                     IUnknown*) override {
        return S_OK;
    }

private:
    struct Field {
        DISPID id;
        VARIANT value;
    };
    // Takes over the variant, string included. Ids follow the order of insertion: with "type" put
    // first and "action" second they are 1 and 2. They stay distinct as long as each name is put
    // once per object.
    void Put(const char* name, VARIANT value) {
        const DISPID id = static_cast<DISPID>(fields_.size() + 1);
        fields_[name] = Field{id, value};
    }
    std::map<std::string, Field> fields_;
};

// The window: records the page calls it would queue.
class RecordingWindow : public JSSyncApiIDispatchDelegate {
public:
    void Close() override { ++closed; }
    std::string GetParameter() override { return "{\"route\":\"x\"}"; }
    void SetDebugTools(bool on) override { debug = on; }
    bool GetDebugTools() override { return debug; }
    // Asynchronous replies arrive here from a thread other than the test's, so the list is changed
    // under the lock. The notification wakes a test that sits in WaitForCalls.
    bool CallPageFunction(const std::string& function, int32_t event,
                          const std::string& value) override {
        std::lock_guard<std::mutex> hold(mutex);
        calls.push_back({function, event, value});
        changed.notify_all();
        return true;
    }
    struct Call {
        std::string function;
        int32_t event;
        std::string value;
    };
    // Returns a copy taken under the lock, so a test can index it while another thread appends.
    // Two calls to this method may therefore give lists of different length.
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> hold(mutex);
        return calls;
    }
    // Waits until at least `count` calls have been recorded in total, not `count` new ones. The
    // wait ends as soon as they are there; the 20 seconds only bound a failing test, which then
    // gets false.
    bool WaitForCalls(size_t count) {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, std::chrono::seconds(20),
                                [&] { return calls.size() >= count; });
    }

    int closed = 0;
    bool debug = false;
    // Guards `calls` only. `closed` and `debug` are plain fields that the tests read on the thread
    // that made the bridge call.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
};

// Every action answered by echoing what it was given.
class EchoProxy : public BaseJSApiProxy {
public:
    int GetMode() override { return 1; }
    // The reply carries the action, its parameters and the source as a number, so a test can
    // compare the whole text. No status is set here: the "status":200 in the expected texts is
    // added after this method returns kOk.
    unsigned int HandleAction(const std::string& name, const BencodedDict& params,
                              BencodedDict& reply, SyncApiActionSource source) override {
        reply.SetText("action", name);
        reply.InsertCopy("params", params);
        reply.SetInt("source", static_cast<int32_t>(source));
        return BaseJSApi::kOk;
    }
    void SetHandler(Handler) override {}
};

// Sets up a bridge with an echoing API and a recording window, and wraps the variant packing each
// call needs. The lambdas given to the bridge capture `this`, so a fixture must stay where it was
// built.
struct BridgeFixture {
    // Without `with_api`, a bridge made before the core had its action table.
    explicit BridgeFixture(bool with_api = true) {
        api = std::make_shared<BaseJSApi>(nullptr, nullptr);
        api->SetProxy(std::make_shared<EchoProxy>());
        PageBridgeServices services;
        if (with_api) services.api = api;
        // Keeps the name of each entry the bridge registers with the core, so a test can check
        // that it registered once and under which name.
        services.core.add = [this](const CoreListenerEntry& entry) {
            registered.push_back(entry.GetName());
            return true;
        };
        services.core.remove = [this](SyncCoreListener*) {
            ++unregistered;
            return true;
        };
        bridge = new JSSyncApiIDispatch(&window, std::move(services));
    }
    // Detach comes first because the bridge holds a pointer to `window`, and after it no event is
    // delivered there. Release then gives back the reference that `new` started with. A test may
    // have called Detach already, so a second call has to be harmless.
    ~BridgeFixture() {
        bridge->Detach();
        bridge->Release();
    }
    // Passes the page object as the single positional argument, the way a page calls a member with
    // one object. The argument variant is not cleared, since it only points at the caller's object
    // and owns nothing.
    HRESULT Call(DISPID id, PageObject& page, VARIANT* result = nullptr) {
        VARIANT argument;
        VariantInit(&argument);
        argument.vt = VT_DISPATCH;
        argument.pdispVal = &page;
        DISPPARAMS params{&argument, nullptr, 1, 0};
        return bridge->InvokeEx(id, 0, DISPATCH_METHOD, &params, result, nullptr, nullptr);
    }
    // Runs "callapi" and returns its answer, or an empty text if the result is no string. The type
    // says how `params` is written: the tests use 4 for JSON and 1 for the query form. With
    // `async` the answer is only the acceptance or refusal; the reply comes later through the
    // window.
    std::string CallApi(const std::string& action, const std::string& params, bool async,
                        int32_t type = 4) {
        PageObject page;
        page.Int("type", type).Text("action", action).Text("params", params).Bool("async", async);
        VARIANT result;
        VariantInit(&result);
        EXPECT_EQ(Call(JSSyncApiIDispatch::kCallApi, page, &result), S_OK);
        // The text is copied out before VariantClear frees the string it came from.
        std::string text = result.vt == VT_BSTR ? result.bstrVal : "";
        VariantClear(&result);
        return text;
    }
    // Names the page function that is to receive events. An empty name takes the callback away
    // again, and with it the thread for asynchronous calls.
    void SetCallback(const std::string& name) {
        PageObject page;
        page.Text("functionname", name);
        EXPECT_EQ(Call(JSSyncApiIDispatch::kSetCallback, page), S_OK);
    }

    // The fixture's pointer is what keeps the API object alive. The bridge does not own it, which
    // is why a test can take the API away by resetting this pointer.
    std::shared_ptr<BaseJSApi> api;
    RecordingWindow window;
    std::vector<std::string> registered;
    int unregistered = 0;
    JSSyncApiIDispatch* bridge = nullptr;
};

TEST(PageBridgeTest, SynchronousCallAnswersWithTheRepliesJsonInBothParameterForms) {
    BridgeFixture f;
    EXPECT_EQ(f.registered, std::vector<std::string>{"JSSyncApiIDispatch"});
    // JSON parameters and the query form give the action the same text.
    const std::string json = f.CallApi("getsyncfolders", "{\"name\":\"a b\"}", false, 4);
    EXPECT_EQ(json,
              "{\"action\":\"getsyncfolders\",\"params\":{\"name\":\"a b\"},\"source\":1,"
              "\"status\":200}");
    // The query form needs unescaping: "%20" has to become the space in "a b" for the two replies
    // to match.
    EXPECT_EQ(f.CallApi("getsyncfolders", "name=a%20b", false, 1), json);
    // A parameter text that is no JSON object leaves the parameters empty.
    EXPECT_EQ(f.CallApi("version", "[1,2]", false, 4),
              "{\"action\":\"version\",\"params\":{},\"source\":1,\"status\":200}");
}

// The core message thread of the bridge tests: posted tasks run in order on
// a thread of their own; a closed thread drops what is posted to it unrun.
class BridgeCoreThread {
public:
    // The thread starts inside this constructor and uses the mutex, the condition and the task
    // list at once. It works because `thread_` is declared last, so the other members are built
    // before it; keep it last.
    BridgeCoreThread() : thread_([this] { Loop(); }) {}
    // Close has to come before join, because Loop returns only once it is closed and would
    // otherwise wait for ever.
    ~BridgeCoreThread() {
        Close();
        thread_.join();
    }
    // Whether the thread is closed is checked under the same lock that Close takes, so a task is
    // either queued before the close and will run, or is dropped.
    void Post(std::function<void()> task) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!closed_) tasks_.push_back(std::move(task));
        wake_.notify_all();
    }
    void Close() {
        std::lock_guard<std::mutex> hold(mutex_);
        closed_ = true;
        wake_.notify_all();
    }
    std::thread::id id() const { return thread_.get_id(); }

private:
    void Loop() {
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            // The condition is checked again on each wake-up, so a spurious wake-up, or a
            // notification sent while a task was running, does no harm.
            wake_.wait(hold, [this] { return closed_ || !tasks_.empty(); });
            // The wait also ends when closed, so an empty list here means closed with nothing
            // left. Tasks queued before Close are still run first, since the list is then not
            // empty.
            if (tasks_.empty()) return;
            std::function<void()> task = std::move(tasks_.front());
            tasks_.erase(tasks_.begin());
            // The lock is dropped while the task runs, so the task itself or another thread can
            // call Post or Close without a deadlock. The task was moved out of the list
            // beforehand, so later changes to the list do not touch it.
            hold.unlock();
            task();
            hold.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::function<void()>> tasks_;
    bool closed_ = false;
    // Declared last so that it starts after the members Loop uses have been built.
    std::thread thread_;
};

// Answers which thread ran the action, besides its name.
class CoreThreadProxy : public BaseJSApiProxy {
public:
    // Takes the id of the core thread up front, so that HandleAction can compare it with the
    // thread it finds itself on.
    explicit CoreThreadProxy(std::thread::id core) : core_(core) {}
    int GetMode() override { return 1; }
    unsigned int HandleAction(const std::string& name, const BencodedDict&, BencodedDict& reply,
                              SyncApiActionSource) override {
        reply.SetText("action", name);
        // Written as 1 or 0 so the test can look for the plain text "on_core":1 in the reply.
        reply.SetInt("on_core", std::this_thread::get_id() == core_ ? 1 : 0);
        return BaseJSApi::kOk;
    }
    void SetHandler(Handler) override {}

private:
    std::thread::id core_;
};

TEST(PageBridgeTest, AsynchronousActionsRunOnTheCoreThreadAndAnswerInTheirOrder) {
    // Declared before the bridge and its services because the posting lambda holds a reference to
    // it; it is destroyed, and its thread joined, after they are done.
    BridgeCoreThread core;
    auto api = std::make_shared<BaseJSApi>(nullptr, nullptr);
    api->SetProxy(std::make_shared<CoreThreadProxy>(core.id()));
    RecordingWindow window;
    PageBridgeServices services;
    services.api = api;
    services.core.add = [](const CoreListenerEntry&) { return true; };
    services.core.remove = [](SyncCoreListener*) { return true; };
    // This is what the fixture leaves unset, and the reason this test builds its own bridge: with
    // it, asynchronous actions are handed to the core thread.
    services.post_to_core = [&core](std::function<void()> task) { core.Post(std::move(task)); };
    auto* bridge = new JSSyncApiIDispatch(&window, std::move(services));
    // Same packing as the fixture's CallApi, with JSON parameters and `async` set. It returns the
    // immediate answer, not the action's reply.
    auto call_api = [bridge](const std::string& action) {
        PageObject page;
        page.Int("type", 4).Text("action", action).Text("params", "{}").Bool("async", true);
        VARIANT argument;
        VariantInit(&argument);
        argument.vt = VT_DISPATCH;
        argument.pdispVal = &page;
        DISPPARAMS params{&argument, nullptr, 1, 0};
        VARIANT result;
        VariantInit(&result);
        bridge->InvokeEx(JSSyncApiIDispatch::kCallApi, 0, DISPATCH_METHOD, &params, &result,
                         nullptr, nullptr);
        std::string text = result.vt == VT_BSTR ? result.bstrVal : "";
        VariantClear(&result);
        return text;
    };
    {
        // The callback has to be set before the first asynchronous call, which would otherwise be
        // refused with status 500.
        PageObject page;
        page.Text("functionname", "onEvent");
        VARIANT argument;
        VariantInit(&argument);
        argument.vt = VT_DISPATCH;
        argument.pdispVal = &page;
        DISPPARAMS params{&argument, nullptr, 1, 0};
        ASSERT_EQ(bridge->InvokeEx(JSSyncApiIDispatch::kSetCallback, 0, DISPATCH_METHOD, &params,
                                   nullptr, nullptr, nullptr),
                  S_OK);
    }
    const char* const actions[] = {"version", "getsyncfolders", "getstatuses"};
    for (const char* action : actions)
        EXPECT_EQ(call_api(action).compare(0, 20, "{\"status\":200,\"id\":\""), 0) << action;
    // The replies come from another thread, so the list may be read only after all three have
    // arrived.
    ASSERT_TRUE(window.WaitForCalls(3));
    // The i-th recorded call must answer the i-th action, which is the check on order. Only parts
    // of the text are compared, because each reply also holds an id not known beforehand.
    for (size_t i = 0; i < 3; ++i) {
        const RecordingWindow::Call call = window.Calls()[i];
        EXPECT_EQ(call.event, UIEvent::kAsyncReply);
        EXPECT_NE(call.value.find(std::string("\"action\":\"") + actions[i] + "\""),
                  std::string::npos)
            << i << " " << call.value;
        EXPECT_NE(call.value.find("\"on_core\":1"), std::string::npos) << call.value;
    }

    // A core that no longer runs what is posted (it is stopping): the call is
    // answered as one without the action table, and the bridge still stops.
    core.Close();
    call_api("version");
    // Four in total: the three replies above plus the one for the call made after the close.
    ASSERT_TRUE(window.WaitForCalls(4));
    EXPECT_NE(window.Calls()[3].value.find("\"error\":\"No API handler\""), std::string::npos)
        << window.Calls()[3].value;
    // Detach while `window` still exists, then give up the only reference.
    bridge->Detach();
    bridge->Release();
}

TEST(PageBridgeTest, AsynchronousCallsNeedTheCallbackAndAnswerLaterAsEvent55) {
    BridgeFixture f;
    // The refusal is the direct answer to the call, and nothing is sent to the window.
    EXPECT_EQ(f.CallApi("version", "{}", true),
              "{\"status\":500,\"error\":\"No callback function\"}");
    EXPECT_TRUE(f.window.Calls().empty());

    f.SetCallback("onEvent");
    EXPECT_TRUE(f.bridge->thread_running());
    const std::string accepted = f.CallApi("version", "{\"k\":\"v\"}", true);
    // The compared start is exactly 20 characters long, from the opening brace to the quote before
    // the id.
    ASSERT_EQ(accepted.compare(0, 20, "{\"status\":200,\"id\":\""), 0) << accepted;
    // Cuts off the 20 leading characters and the closing quote and brace. For an id of "7" the
    // answer has 23 characters, and 23 - 22 leaves the one digit.
    const std::string id = accepted.substr(20, accepted.size() - 22);
    ASSERT_FALSE(id.empty());
    // The cast is needed because isdigit is undefined for negative values, which a plain char can
    // hold.
    for (char c : id) EXPECT_TRUE(isdigit(static_cast<unsigned char>(c))) << accepted;
    ASSERT_TRUE(f.window.WaitForCalls(1));
    const RecordingWindow::Call call = f.window.Calls()[0];
    EXPECT_EQ(call.function, "onEvent");
    EXPECT_EQ(call.event, UIEvent::kAsyncReply);
    // The later event repeats the id from the acceptance, which is how a page matches a reply to
    // its call. The reply itself sits whole under "response".
    EXPECT_EQ(call.value, "{\"id\":\"" + id +
                              "\",\"response\":{\"action\":\"version\",\"params\":{\"k\":\"v\"},"
                              "\"source\":1,\"status\":200}}");

    // An empty name stops the thread; a name again starts a new one.
    f.SetCallback("");
    EXPECT_FALSE(f.bridge->thread_running());
    EXPECT_EQ(f.CallApi("version", "{}", true),
              "{\"status\":500,\"error\":\"No callback function\"}");
    f.SetCallback("again");
    EXPECT_TRUE(f.bridge->thread_running());
    f.CallApi("version", "{}", true);
    // The refused call in between recorded nothing, so the second entry belongs to the new
    // callback name.
    ASSERT_TRUE(f.window.WaitForCalls(2));
    EXPECT_EQ(f.window.Calls()[1].function, "again");
}

TEST(PageBridgeTest, WithoutAnApiObjectEveryCallAnswersNoApiHandler) {
    BridgeFixture f;
    // Drops the owning pointer while the bridge is running, so the next call finds the API gone.
    f.api.reset();
    EXPECT_EQ(f.CallApi("version", "{}", false), "{\"error\":\"No API handler\",\"status\":500}");
}

// A desktop window opened before its core was ready: its bridge answers the
// same, and is no fault (a failed soft assertion fails the test).
TEST(PageBridgeTest, ABridgeMadeBeforeTheCoreHadItsActionsAnswersNoApiHandler) {
    BridgeFixture f(false);
    EXPECT_EQ(f.CallApi("version", "{}", false), "{\"error\":\"No API handler\",\"status\":500}");
}

TEST(PageBridgeTest, DeferrableEventsWaitForTheCallbackInOrderAndOthersAreDropped) {
    BridgeFixture f;
    // True means kept for later: with no callback yet, only events whose last argument allows
    // deferring are queued.
    EXPECT_TRUE(f.bridge->Callback(12, "{\"value\":\"first\"}", true));
    EXPECT_FALSE(f.bridge->Callback(20, "", false));
    // The core's own events: a pause is not deferrable.
    f.bridge->OnSyncPaused();
    EXPECT_TRUE(f.bridge->Callback(48, "{\"value\":{\"id\":1}}", true));
    EXPECT_TRUE(f.window.Calls().empty());
    f.SetCallback("page");
    // Read without waiting: the queued events have to be delivered by the time SetCallback
    // returns. Only 12 and 48 are left; event 20 and the pause were not deferrable.
    const auto calls = f.window.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].event, 12);
    EXPECT_EQ(calls[0].value, "{\"value\":\"first\"}");
    EXPECT_EQ(calls[1].event, 48);
    // Once the page listens, a pause reaches it with its exact value.
    f.bridge->OnSyncPaused();
    f.bridge->OnSyncResumed();
    // Again no wait, since events reach the window during the call that raises them.
    const auto after = f.window.Calls();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[2].event, UIEvent::kPaused);
    EXPECT_EQ(after[2].value, "{ \"value\": true}");
    EXPECT_EQ(after[3].value, "{ \"value\": false}");
    // Detached, events are dropped.
    f.bridge->Detach();
    // Deferrable or not makes no difference after Detach: the event is refused, not queued.
    EXPECT_FALSE(f.bridge->Callback(12, "{}", true));
}

TEST(PageBridgeTest, TenThousandEventsBeforeThePageListensStayBounded) {
    BridgeFixture f;
    // Each event carries its own number, so the texts show later which ones were kept.
    for (int i = 0; i < 10000; ++i)
        f.bridge->Callback(12, "{\"value\":\"" + std::to_string(i) + "\"}", true);
    EXPECT_EQ(f.bridge->pending_event_count(), JSSyncApiIDispatch::kMaxPendingEvents);
    f.SetCallback("page");
    const auto calls = f.window.Calls();
    ASSERT_EQ(calls.size(), JSSyncApiIDispatch::kMaxPendingEvents);
    // The newest are kept, still in order.
    EXPECT_EQ(calls.back().value, "{\"value\":\"9999\"}");
    // The numbers run from 0 to 9999, so the oldest one kept is 10000 minus the limit. With a
    // limit of 100 that would be 9900.
    EXPECT_EQ(
        calls.front().value,
        "{\"value\":\"" + std::to_string(10000 - JSSyncApiIDispatch::kMaxPendingEvents) + "\"}");
}

TEST(PageBridgeTest, MembersCheckTheirAccessAndArguments) {
    BridgeFixture f;
    VARIANT result;
    VariantInit(&result);
    // No arguments at all, shared by the property reads and the calls that take none.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // "alert" read as a property, or with two arguments.
    EXPECT_EQ(f.bridge->InvokeEx(JSSyncApiIDispatch::kAlert, 0, DISPATCH_PROPERTYGET, &none,
                                 &result, nullptr, nullptr),
              DISP_E_WRONG_ACCESS);
    VARIANT two[2];
    VariantInit(&two[0]);
    VariantInit(&two[1]);
    DISPPARAMS pair{two, nullptr, 2, 0};
    EXPECT_EQ(f.bridge->InvokeEx(JSSyncApiIDispatch::kAlert, 0, DISPATCH_METHOD, &pair, &result,
                                 nullptr, nullptr),
              DISP_E_BADPARAMCOUNT);
    // "closewindow" with an argument closes nothing; without one it closes.
    PageObject page;
    // The fixture's Call passes one argument each time, which is one too many for this member.
    EXPECT_EQ(f.Call(JSSyncApiIDispatch::kCloseWindow, page), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(f.window.closed, 0);
    EXPECT_EQ(f.bridge->InvokeEx(JSSyncApiIDispatch::kCloseWindow, 0, DISPATCH_METHOD, &none,
                                 nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(f.window.closed, 1);
    // The parameter, read as a property.
    EXPECT_EQ(f.bridge->InvokeEx(JSSyncApiIDispatch::kParameter, 0, DISPATCH_PROPERTYGET, &none,
                                 &result, nullptr, nullptr),
              S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_STREQ(result.bstrVal, "{\"route\":\"x\"}");
    // Frees the string before the variant is used again below.
    VariantClear(&result);
    // A field of the right name but the wrong type.
    PageObject wrong;
    wrong.Int("type", 4).Int("action", 3).Text("params", "").Bool("async", false);
    // A field of the wrong type is reported with the same code as a wrong number of arguments.
    EXPECT_EQ(f.Call(JSSyncApiIDispatch::kCallApi, wrong, &result), DISP_E_BADPARAMCOUNT);
    // An id outside the member table gives a bare -1, not one of the DISP_E codes.
    EXPECT_EQ(f.bridge->InvokeEx(9999, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), -1);
}

TEST(PageBridgeTest, DispatchLookupsFollowTheMemberTable) {
    BridgeFixture f;
    const char* names[] = {"callapi", "CallApi"};
    // Filled with 7 so that the checks below show both entries were written, the unknown one
    // included.
    DISPID ids[2] = {7, 7};
    // Names are matched with their case: "callapi" is found and "CallApi" is not. One unknown name
    // fails the call, yet the other id is still filled in.
    EXPECT_EQ(f.bridge->GetIDsOfNames(nullptr, names, 2, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], JSSyncApiIDispatch::kCallApi);
    EXPECT_EQ(ids[1], 0);
    std::vector<DISPID> walk;
    // Enumeration starts from -1, and each id returned is the starting point for the next step
    // until the call stops giving S_OK.
    DISPID id = -1;
    while (f.bridge->GetNextDispID(fdexEnumAll, id, &id) == S_OK) walk.push_back(id);
    ASSERT_EQ(walk.size(), 17u);
    EXPECT_EQ(walk.front(), JSSyncApiIDispatch::kAlert);
    EXPECT_EQ(walk[2], JSSyncApiIDispatch::kChooseFile);
    EXPECT_EQ(walk.back(), JSSyncApiIDispatch::kOpenSysPreferences);
    void* object = nullptr;
    EXPECT_EQ(f.bridge->QueryInterface(&IID_SyncDispatch, &object), S_OK);
    // The cast gives the address of that base within the bridge, which need not equal the address
    // of the bridge itself; comparing without it could fail.
    EXPECT_EQ(object, static_cast<IDispatchExBase*>(f.bridge));
    // Gives back the reference that the successful QueryInterface added. Without it the fixture's
    // single Release would not free the bridge.
    f.bridge->Release();
    const GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    // Set to null again so the last check shows that a refused query hands out no pointer.
    object = nullptr;
    EXPECT_EQ(f.bridge->QueryInterface(&other, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
}

TEST(PageBridgeTest, LoggedEventValuesMaskFoldersAndSecrets) {
    EXPECT_EQ(MaskEventValueForLog("{\"folder\":\"1234\"}"), "{\"folder\":\"[secret]\"}");
    EXPECT_EQ(
        MaskEventValueForLog("{\"value\":{\"secret\":\"AXYZ\",\"folder\":\"9\",\"n\":\"x\"}}"),
        "{\"value\":{\"secret\":\"[secret]\",\"folder\":\"[secret]\",\"n\":\"x\"}}");
    // A value cut off in the middle of a secret is masked as well: what was there of it is
    // replaced and the quote closed, while the brace stays absent.
    EXPECT_EQ(MaskEventValueForLog("{\"secret\":\"cut"), "{\"secret\":\"[secret]\"");
    // The same key appears twice, once with a large number and once with a small one. The large
    // one must no longer show its digits, and the 5 must still read as 5.
    std::string sizes = "{\"available_space\":1000000000,\"x\":1,\"available_space\":5}";
    HumanizeJsonSizes(&sizes, "available_space");
    EXPECT_EQ(sizes.find("1000000000"), std::string::npos) << sizes;
    EXPECT_NE(sizes.find("\"available_space\":5}"), std::string::npos) << sizes;
}

TEST(PolledActionLogTest, ARepeatedReplyIsLoggedOnce) {
    PolledActionLog log;
    // What the open pages ask again and again; never what changes something.
    for (const char* polled : {"getsyncfolders", "getpendingrequests", "queue", "history"})
        EXPECT_TRUE(PolledActionLog::IsPolled(polled)) << polled;
    for (const char* acting : {"addsyncfolder", "setrequeststatus", "removepeer"})
        EXPECT_FALSE(PolledActionLog::IsPolled(acting)) << acting;
    const std::string reply = "{\"folders\":[{\"available_space\":1000000000,\"size\":5}]}";
    // The first reply to an action counts as new; the same text again does not.
    EXPECT_TRUE(log.IsNewReply("getsyncfolders", reply));
    EXPECT_FALSE(log.IsNewReply("getsyncfolders", reply));
    // Free space that moves by a byte reads the same.
    EXPECT_FALSE(log.IsNewReply("getsyncfolders",
                                "{\"folders\":[{\"available_space\":1000000001,\"size\":5}]}"));
    // New because "size" went from 5 to 6; the free space alone, one byte more, was not enough in
    // the check before.
    EXPECT_TRUE(log.IsNewReply("getsyncfolders",
                               "{\"folders\":[{\"available_space\":1000000001,\"size\":6}]}"));
    // Each action keeps its own last reply.
    EXPECT_TRUE(log.IsNewReply("getstatuses", reply));
}

// ---------------------------------------------------------------------------
// Numbered events: values stay valid JSON whatever the names hold.

class RecordingListener : public SyncUIEventCallbackListener {
public:
    // The listener's On... methods end up here with the event number and the value already built
    // as text, so the tests see exactly what a page would be sent. True reports the event as
    // delivered.
    bool Callback(int32_t event, const std::string& value, bool can_deferred) override {
        events.push_back({event, value, can_deferred});
        return true;
    }
    struct Event {
        int32_t event;
        std::string value;
        bool can_deferred;
    };
    std::vector<Event> events;
};

TEST(UIEventsTest, NamesWithQuotesMarkupNewlinesAndRtlMarksStayTextInValidJson) {
    const std::vector<std::string> names = {"plain",
                                            "a \"quoted\" name",
                                            "<b>bold</b> & <i>",
                                            "two\nlines\r\tand tab",
                                            "rtl \u202egnp.exe",
                                            "back\\slash"};
    for (const std::string& name : names) {
        RecordingListener listener;
        listener.OnDeviceNameChanged(name);
        ASSERT_EQ(listener.events.size(), 1u);
        EXPECT_EQ(listener.events[0].event, UIEvent::kDeviceNameChanged);
        // Parsing the value and reading the name back tests more than a search in the text: a
        // missing escape would fail the parse or change the name.
        BencJson json(listener.events[0].value.c_str(), listener.events[0].value.size());
        ASSERT_TRUE(json.Succeeded()) << listener.events[0].value;
        ASSERT_NE(json.GetResultDict(), nullptr);
        EXPECT_EQ(json.GetResultDict()->GetText("value"), name);
        EXPECT_EQ(UIEventTextValue(name), listener.events[0].value);
    }
}

TEST(UIEventsTest, FixedValuesKeepTheirExactText) {
    RecordingListener listener;
    listener.OnSyncPaused();
    listener.OnSyncResumed();
    listener.OnDebugLoggingChanged(true);
    listener.OnMasterFolderDisconnected();
    ASSERT_EQ(listener.events.size(), 4u);
    // The space after the brace is part of the expected text; these values are compared character
    // by character.
    EXPECT_EQ(listener.events[0].value, "{ \"value\": true}");
    EXPECT_EQ(listener.events[1].value, "{ \"value\": false}");
    EXPECT_EQ(listener.events[2].event, UIEvent::kDebugLogging);
    EXPECT_EQ(listener.events[3].event, UIEvent::kDeviceFolderDisconnected);
    // This event has no value at all, not even an empty JSON object.
    EXPECT_EQ(listener.events[3].value, "");
    // Not deferrable, so a bridge drops these events as long as its page has set no callback.
    for (const auto& event : listener.events) EXPECT_FALSE(event.can_deferred);
}

// ---------------------------------------------------------------------------
// The listener registry.

class UiListener : public SyncUIListener {
public:
    void ShowNotification(const std::shared_ptr<SyncNotification>&) override { ++shown; }
    void OnSettingValueChanged(const std::string&) override { ++settings; }
    int shown = 0;
    int settings = 0;
};

TEST(SyncUIListenerControllerTest, ListenersRegisterOnceAndNotificationsFollowTheSwitch) {
    std::vector<std::string> core;
    int removed = 0;
    SyncUIListenerController registry;
    // Attach takes the two functions that add to and remove from the core. The registry registers
    // itself there under its own name, as the check below shows.
    registry.Attach({[&](const CoreListenerEntry& entry) {
                         core.push_back(entry.GetName());
                         return true;
                     },
                     [&](SyncCoreListener*) {
                         ++removed;
                         return true;
                     }});
    EXPECT_EQ(core, std::vector<std::string>{"SyncUIListenerController"});
    UiListener a;
    UiListener b;
    EXPECT_TRUE(registry.AddListener(UIListenerEntry(&a, "a")));
    // A listener is known by its pointer, not by its name, so a second name for the same one is
    // refused.
    EXPECT_FALSE(registry.AddListener(UIListenerEntry(&a, "other name")));
    EXPECT_FALSE(registry.AddListener(UIListenerEntry(nullptr, "none")));
    EXPECT_TRUE(registry.AddListener(UIListenerEntry(&b, "b")));
    EXPECT_EQ(registry.GetListenerCount(), 2u);

    // Off: no notification reaches a listener.
    registry.ShowNotification(nullptr);
    EXPECT_EQ(a.shown + b.shown, 0);
    registry.EnableUserNotifications(true);
    // Switching on twice must count once: the switch adds one entry, so two listeners become three
    // and not four.
    registry.EnableUserNotifications(true);
    EXPECT_EQ(registry.GetListenerCount(), 3u);
    registry.ShowNotification(nullptr);
    EXPECT_EQ(a.shown, 1);
    EXPECT_EQ(b.shown, 1);
    registry.EnableUserNotifications(false);
    EXPECT_EQ(registry.GetListenerCount(), 2u);
    registry.EnableUserNotifications(false);

    registry.OnSettingValueChanged("x");
    EXPECT_EQ(a.settings, 1);
    // Earlier steps may have removed entries from the core too, so only the difference is checked.
    const int before = removed;
    UiListener never;
    EXPECT_FALSE(registry.RemoveListener(&never));
    EXPECT_EQ(removed, before + 1) << "the core is asked to drop it all the same";
    EXPECT_TRUE(registry.RemoveListener(&a));
    EXPECT_TRUE(registry.RemoveListener(&b));
}

// ---------------------------------------------------------------------------
// Window descriptions.

TEST(WindowInfoParserTest, DescriptionFiles) {
    // `windows` is the expected number of descriptions and is compared only when `ok` is set.
    struct Case {
        const char* text;
        bool ok;
        size_t windows;
    };
    // Comments and nested lists are accepted, the lists being flattened: one window beside two
    // lists of one gives three. Equal ids are both kept. Refused are a top level that is no list,
    // values of the wrong type, the key "resizable" (the known one is "resizeable"), an unfinished
    // list, text after the end and an empty file.
    const Case cases[] = {
        {"[]", true, 0},
        {"[{\"id\":\"main\",\"html\":\"index.html\",\"width\":800,\"height\":600}]", true, 1},
        {"/* c */ [ // line\n {\"id\":\"a\"}, [{\"id\":\"b\"}], [{\"id\":\"c\"}]]", true, 3},
        {"[{\"id\":\"a\"},{\"id\":\"a\"}]", true, 2},
        {"{\"id\":\"main\"}", false, 0},
        {"[{\"id\":\"main\",\"width\":\"800\"}]", false, 0},
        {"[{\"id\":\"main\",\"resizable\":true}]", false, 0},
        {"[{\"id\":\"main\",\"html\":null}]", false, 0},
        {"[{\"id\":\"main\",\"width\":{}}]", false, 0},
        {"[{\"id\":\"main\"}", false, 0},
        {"[] trailing", false, 0},
        {"", false, 0},
    };
    // A new parser for each case, so no result carries over from the case before.
    for (const Case& c : cases) {
        WindowInfoParser parser;
        EXPECT_EQ(parser.Parse(c.text), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(parser.windows().size(), c.windows) << c.text;
        }
    }
    WindowInfoParser parser;
    ASSERT_TRUE(
        parser.Parse("[{\"id\":\"main\",\"width\":800.7,\"height\":1e3,\"min-height\":-1,"
                     "\"topmost\":true,\"resizeable\":false}]"));
    const WindowInfo& info = parser.windows()[0];
    // Numbers are read up to the first character that is no digit: 800.7 gives 800, and 1e3 gives
    // 1 rather than 1000.
    EXPECT_EQ(info.width, 800);
    EXPECT_EQ(info.height, 1);
    // No minimum width was given, so it takes the width of 800. The minimum height of -1 is not
    // kept either and ends up equal to the height, which is 1.
    EXPECT_EQ(info.min_width, 800);
    EXPECT_EQ(info.min_height, 1);
    EXPECT_TRUE(info.topmost);
    EXPECT_FALSE(info.resizeable);
}

// ---------------------------------------------------------------------------
// The window manager over a platform that records its windows.

class FakeWindow : public DesktopUIWindow {
public:
    void BringToFront() override { ++fronted; }
    SyncUIEventCallbackListener* GetJSApi() override { return &page; }
    void Close() override { ++closed; }
    // The size packs two numbers into one: 600 in the upper 32 bits and 800 in the lower. The 600
    // has to be 64 bits wide before the shift, as shifting a 32-bit value by 32 is undefined.
    void GetFrame(uint64_t* origin, uint64_t* size) override {
        *origin = 0;
        *size = (uint64_t{600} << 32) | 800;
    }
    void SetAppearance(int32_t theme) override { appearance = theme; }
    RecordingListener page;
    int fronted = 0;
    int closed = 0;
    int32_t appearance = 0;
};

// Makes fake windows on request and keeps both the descriptions and the windows, so a test can
// check what was asked for and what then happened to it.
class FakeFactory : public DesktopWindowFactory {
public:
    DesktopUIWindow* CreateDesktopWindow(DesktopWindowManager& manager,
                                         const WindowInfo& info) override {
        made.push_back(info);
        windows.push_back(std::make_unique<FakeWindow>());
        // The manager is told of the window before the creating call returns, so its records are
        // complete by the time it gets the pointer back.
        manager.OnWindowCreated(info, windows.back().get());
        return windows.back().get();
    }
    std::vector<WindowInfo> made;
    // Held by pointer so that a window's address stays the same when the list grows; the manager
    // and the tests keep such addresses. Closed windows stay in the list too.
    std::vector<std::unique_ptr<FakeWindow>> windows;
};

// Gives each test a manager that has loaded a description file with a "main" and an "error" window
// from a temporary folder.
class WindowManagerTest : public TempFolderTest {
protected:
    void SetUp() override {
        // Has to run first, because the base class prepares the folder that `dir_` names.
        TempFolderTest::SetUp();
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before SetUIPath reads it.
        std::ofstream(dir_ + "/config.json")
            << "[{\"id\":\"main\",\"html\":\"index.html\",\"width\":900,\"height\":600},"
               "{\"id\":\"error\",\"html\":\"error.html\",\"width\":400,\"height\":200}]";
        manager_.SetUIPath(dir_);
        ASSERT_TRUE(manager_.loaded());
    }
    FakeFactory factory_;
    DesktopWindowHooks hooks_;
    HtmlUIStorage files_;
    // Declared last because it is built from the three members above: they exist before it and are
    // destroyed after it.
    DesktopWindowManager manager_{true, files_, factory_, hooks_};
};

TEST_F(WindowManagerTest, ShowRouteKeepsOneErrorWindowPerCode) {
    EXPECT_TRUE(manager_.ShowRoute(603, "", ""));
    // The same code brings the open window to the front instead of making a second one; the new
    // folder text is not used.
    EXPECT_TRUE(manager_.ShowRoute(603, "ignored", ""));
    ASSERT_EQ(factory_.made.size(), 1u);
    EXPECT_EQ(factory_.windows[0]->fronted, 1);
    // An empty folder and file are left out of the parameter altogether, so only the route
    // remains.
    EXPECT_EQ(factory_.made[0].parameter, "{\"route\":\"error/603\"}");
    // The description says just "error.html"; the manager puts the UI folder in front of it.
    EXPECT_EQ(factory_.made[0].html, dir_ + "/error.html");
    EXPECT_TRUE(manager_.ShowRoute(401, "/a \"b\"", "f"));
    // With both given, folder and file join the route, and the quotes in the folder name are
    // escaped.
    EXPECT_EQ(factory_.made[1].parameter,
              "{\"file\":\"f\",\"folder\":\"/a \\\"b\\\"\",\"route\":\"error/401\"}");
    EXPECT_EQ(manager_.error_window_count(), 2u);
    // Closed, the code may open a window again.
    manager_.OnWindowClosed(factory_.windows[0].get());
    EXPECT_EQ(manager_.error_window_count(), 1u);
    EXPECT_TRUE(manager_.ShowRoute(603, "", ""));
    // Three made in all: 603, 401 and 603 again after its first window had closed.
    EXPECT_EQ(factory_.made.size(), 3u);
    // With only error windows open, closing all closes nothing.
    EXPECT_FALSE(manager_.CloseAllWindows());
}

TEST_F(WindowManagerTest, EventsWaitForTheMainWindowAndTheLastOneWins) {
    // Without a main window an event that cannot wait is refused, and no window is opened for it.
    EXPECT_FALSE(manager_.SendEvent(12, "{}", false));
    // An event that can wait opens the main window and is then passed to its page, so one call
    // leads to one window and one event.
    EXPECT_TRUE(manager_.SendEvent(11, "", true));
    ASSERT_EQ(factory_.windows.size(), 1u);
    // The reference stays valid for the whole test, since the factory keeps its windows to the
    // end.
    FakeWindow& main = *factory_.windows[0];
    ASSERT_EQ(main.page.events.size(), 1u);
    EXPECT_EQ(main.page.events[0].event, 11);
    EXPECT_TRUE(main.page.events[0].can_deferred);
    // A link is escaped like any other text.
    EXPECT_TRUE(manager_.OpenLink("https://x/?f=a\"b"));
    ASSERT_EQ(main.page.events.size(), 2u);
    // The quote inside the link would end the string early if it were not escaped, and the parse
    // would then fail.
    BencJson json(main.page.events[1].value.c_str(), main.page.events[1].value.size());
    EXPECT_TRUE(json.Succeeded()) << main.page.events[1].value;
    // The same kind of event that was refused at the start now goes through, because the main
    // window is open.
    EXPECT_TRUE(manager_.SendEvent(12, "{\"value\":1}", false));
    EXPECT_FALSE(main.page.events.back().can_deferred);
    // True this time, because a window that is no error window was open to be closed.
    EXPECT_TRUE(manager_.CloseAllWindows());
    EXPECT_EQ(main.closed, 1);
}

}  // namespace
