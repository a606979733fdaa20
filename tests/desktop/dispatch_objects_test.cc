/*
 * Checks the two-way conversion between script values (PageValue) and dispatch variants, and the
 * dispatch objects built on it. Values go out through ObjectToVariant or ArrayToDispParams and
 * come back through VariantToObject or DispParamsToArray, where the tests compare them. The bridge
 * test goes further: NativeObjectForPage calls JSSyncApiIDispatch, which reaches the window
 * delegate and the API's proxy. References are handled by hand, so a dispatch object made with new
 * is given up with Release, and a bridge is detached first.
 */
#include "sync/desktop/dispatch_objects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/gui/page_bridge.h"
#include "sync/gui/webui/js_api.h"

namespace {

PageValue Object(std::vector<PageField> fields) {
    PageValue value;
    value.kind = PageValue::Kind::Object;
    value.fields = std::move(fields);
    return value;
}

PageValue Array(std::vector<PageValue> items) {
    PageValue value;
    value.kind = PageValue::Kind::Array;
    value.items = std::move(items);
    return value;
}

// The caller gets a raw pointer and gives it up with Release; the field values live in the shared
// PageCallObject behind it.
PageObjectDispatch* NewPageObject(PageValue fields) {
    auto object = std::make_shared<PageCallObject>();
    object->fields = std::move(fields);
    return new PageObjectDispatch(std::move(object));
}

TEST(PageObjectDispatchTest, NamesGetStableIdsAndAnUnknownOneFailsAlone) {
    PageObjectDispatch* page = NewPageObject(
        Object({{"action", PageValue::Text("version")}, {"type", PageValue::Number(4)}}));
    const char* names[] = {"type", "missing", "action"};
    DISPID ids[3] = {};
    // One unknown name makes the whole call return an error, yet the other ids are still filled
    // in. A caller has to look at the single ids, where -1 marks the name that failed.
    EXPECT_EQ(page->GetIDsOfNames(nullptr, names, 3, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_GT(ids[0], 0);
    EXPECT_EQ(ids[1], -1);
    EXPECT_GT(ids[2], 0);
    DISPID again = 0;
    // Asking again for a single name must give the id from the first lookup, since script may keep
    // an id between calls.
    EXPECT_EQ(page->GetIDsOfNames(nullptr, &names[0], 1, 0, &again), S_OK);
    EXPECT_EQ(again, ids[0]);

    VARIANT value;
    VariantInit(&value);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    ASSERT_EQ(
        page->Invoke(ids[2], nullptr, 0, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr),
        S_OK);
    ASSERT_EQ(value.vt, VT_BSTR);
    EXPECT_STREQ(value.bstrVal, "version");
    VariantClear(&value);
    // The id -1 of a failed lookup and an id that was not handed out, 99, are refused with
    // different codes.
    EXPECT_EQ(page->Invoke(-1, nullptr, 0, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr),
              DISP_E_PARAMNOTFOUND);
    EXPECT_EQ(page->Invoke(99, nullptr, 0, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    // Calling the object itself has no form here: a refusal.
    EXPECT_EQ(page->Invoke(0, nullptr, 0, DISPATCH_METHOD, &none, &value, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    page->Release();
}

TEST(DispatchConversionTest, ScriptValuesBecomeVariantsByKind) {
    struct Case {
        PageValue value;
        VARTYPE type;
        int32_t whole;
    };
    // Numbers become 32-bit integers: the fraction is cut toward zero (2.7 gives 2, -2.7 gives
    // -2), and values out of range stop at the nearest limit, so 1e12 gives 2147483647. True is
    // stored as 1. The lowest limit is written as a subtraction because 2147483648 does not fit an
    // int.
    const Case cases[] = {
        {PageValue::Bool(true), VT_BOOL, 1},
        {PageValue::Bool(false), VT_BOOL, 0},
        {PageValue::Number(2.7), VT_I4, 2},
        {PageValue::Number(-2.7), VT_I4, -2},
        {PageValue::Number(1e12), VT_I4, 2147483647},
        {PageValue::Number(-1e12), VT_I4, -2147483647 - 1},
        {PageValue::Undefined(), VT_EMPTY, 0},
        {PageValue::Null(), VT_NULL, 0},
    };
    for (const Case& c : cases) {
        VARIANT v;
        VariantInit(&v);
        ObjectToVariant(c.value, &v);
        EXPECT_EQ(v.vt, c.type);
        if (c.type == VT_BOOL) {
            EXPECT_EQ(v.boolVal, c.whole);
        }
        if (c.type == VT_I4) {
            EXPECT_EQ(v.lVal, c.whole);
        }
        VariantClear(&v);
    }
}

TEST(DispatchConversionTest, ArraysObjectsAndTextsMakeTheRoundTrip) {
    // Covers UTF-8 beyond ASCII, quotes, an empty text, an object and a nested array in one value.
    const PageValue value =
        Array({PageValue::Text("caf\xC3\xA9 \"q\""), PageValue::Text(""),
               Object({{"k", PageValue::Text("v")}}), Array({PageValue::Bool(true)})});
    VARIANT v;
    VariantInit(&v);
    ObjectToVariant(value, &v);
    EXPECT_EQ(v.vt, VT_ARRAY | VT_VARIANT);
    // A page object handed back is the page's own object.
    EXPECT_EQ(VariantToObject(v, "x"), value);
    VariantClear(&v);
    // A dispatch text has no length of its own: it ends at its first NUL.
    ObjectToVariant(PageValue::Text(std::string("a\0b", 3)), &v);
    // The text went in as three bytes, with a NUL in the middle; the explicit length in its
    // constructor keeps the b, so the cut seen here comes from the conversion.
    EXPECT_EQ(VariantToObject(v, "x"), PageValue::Text("a"));
    VariantClear(&v);
}

// Dispatch calls carry their arguments last first. Here rgvarg[0] holds the boolean and rgvarg[2]
// the text "first", and converting back restores the order of the script.
TEST(DispatchConversionTest, ParametersAreReversedBothWays) {
    const std::vector<PageValue> values = {PageValue::Text("first"), PageValue::Number(2),
                                           PageValue::Bool(true)};
    DISPPARAMS* params = ArrayToDispParams(values);
    ASSERT_EQ(params->cArgs, 3u);
    EXPECT_EQ(params->rgvarg[0].vt, VT_BOOL);
    EXPECT_EQ(params->rgvarg[2].vt, VT_BSTR);
    EXPECT_EQ(DispParamsToArray(*params), values);
    FreeDispParams(params);
    // An empty list still gives a parameter block, which has to be freed like a full one.
    DISPPARAMS* empty = ArrayToDispParams({});
    EXPECT_EQ(empty->cArgs, 0u);
    EXPECT_TRUE(DispParamsToArray(*empty).empty());
    FreeDispParams(empty);
}

// The same variant is retyped by hand between checks. None of the values put in it owns memory, so
// no VariantClear is needed.
TEST(DispatchConversionTest, VariantsBecomeScriptValuesByType) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I8;
    // Below the 32-bit range, so a conversion that went through int32_t would change the number.
    v.llVal = -5000000000LL;
    EXPECT_EQ(VariantToObject(v, "x"), PageValue::Number(-5e9));
    v.vt = VT_UI1;
    v.bVal = 200;
    EXPECT_EQ(VariantToObject(v, "x"), PageValue::Number(200));
    v.vt = VT_R8;
    v.dblVal = 0.25;
    EXPECT_EQ(VariantToObject(v, "x"), PageValue::Number(0.25));
    v.vt = VT_BOOL;
    v.boolVal = VARIANT_TRUE;
    EXPECT_EQ(VariantToObject(v, "x"), PageValue::Bool(true));
    // Undefined goes out as VT_EMPTY but VT_EMPTY comes back as null, so undefined does not
    // survive a round trip.
    v.vt = VT_EMPTY;
    EXPECT_EQ(VariantToObject(v, "x"), PageValue::Null());
    v.vt = VT_UNKNOWN;
    EXPECT_EQ(VariantToObject(v, "x"), PageValue::Undefined());
    v.vt = VT_ARRAY | VT_VARIANT;
    // An array type with no array behind it must give undefined and not be read through the null
    // pointer.
    v.parray = nullptr;
    EXPECT_EQ(VariantToObject(v, "x"), PageValue::Undefined());
}

class NullWindow : public JSSyncApiIDispatchDelegate {
public:
    void Close() override {}
    std::string GetParameter() override { return "the parameter"; }
    void SetDebugTools(bool on) override { tools = on; }
    bool GetDebugTools() override { return tools; }
    bool CallPageFunction(const std::string&, int32_t, const std::string&) override { return true; }
    bool tools = false;
};

// Puts the action's name into the reply, so a test can see in the answer's JSON that its call got
// as far as the proxy.
class EchoProxy : public BaseJSApiProxy {
public:
    int GetMode() override { return 1; }
    unsigned int HandleAction(const std::string& name, const BencodedDict&, BencodedDict& reply,
                              SyncApiActionSource) override {
        reply.SetText("action", name);
        return BaseJSApi::kOk;
    }
    void SetHandler(Handler) override {}
};

// The page bridge through the page's side: methods with a page object,
// properties read and written, unknown names refused with their code.
TEST(NativeObjectForPageTest, ThePageBridgeAnswersThroughScriptValues) {
    auto api = std::make_shared<BaseJSApi>(nullptr, nullptr);
    api->SetProxy(std::make_shared<EchoProxy>());
    NullWindow window;
    PageBridgeServices services;
    services.api = api;
    auto* bridge = new JSSyncApiIDispatch(&window, std::move(services));
    {
        // This scope destroys the page-side object before the bridge is detached and released.
        NativeObjectForPage object(bridge, "pnsync");
        HRESULT status = S_OK;
        const PageValue call = Object({{"type", PageValue::Number(4)},
                                       {"action", PageValue::Text("version")},
                                       {"params", PageValue::Text("{}")},
                                       {"async", PageValue::Bool(false)}});
        const PageValue answer = object.Invoke("callapi", {call}, &status);
        EXPECT_EQ(status, S_OK);
        ASSERT_EQ(answer.kind, PageValue::Kind::Text);
        EXPECT_NE(answer.text.find("\"action\":\"version\""), std::string::npos) << answer.text;

        // A call object with just an action, lacking type, params and async, is refused with the
        // parameter count code although one argument was passed.
        object.Invoke("callapi", {Object({{"action", PageValue::Text("x")}})}, &status);
        EXPECT_EQ(status, DISP_E_BADPARAMCOUNT);
        object.Invoke("nosuchmember", {}, &status);
        EXPECT_EQ(status, DISP_E_UNKNOWNNAME);

        EXPECT_EQ(object.GetValue("parameter", &status), PageValue::Text("the parameter"));
        EXPECT_EQ(object.SetValue("debugtools", PageValue::Bool(true)), S_OK);
        EXPECT_TRUE(window.tools);
        EXPECT_EQ(object.GetValue("debugtools", &status), PageValue::Bool(true));
        // The property takes a boolean; a text is refused and not converted.
        EXPECT_EQ(object.SetValue("debugtools", PageValue::Text("yes")), DISP_E_BADPARAMCOUNT);
        object.GetValue("nosuchproperty", &status);
        EXPECT_EQ(status, DISP_E_UNKNOWNNAME);
    }
    // Detach comes while the test still holds its reference and the window on the stack is alive.
    bridge->Detach();
    bridge->Release();
}

// A dispatch object answered to the page that is no page object is wrapped
// under the member's path name.
TEST(NativeObjectForPageTest, AnAnsweredDispatchObjectIsWrappedUnderItsPathName) {
    auto api = std::make_shared<BaseJSApi>(nullptr, nullptr);
    NullWindow window;
    PageBridgeServices services;
    services.api = api;
    auto* bridge = new JSSyncApiIDispatch(&window, std::move(services));
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    // The pointer is lent to the variant without adding a reference, so this variant must not be
    // cleared: that would release a reference it does not own.
    v.pdispVal = bridge;
    const PageValue value = VariantToObject(v, "pnsync_window");
    ASSERT_EQ(value.kind, PageValue::Kind::Native);
    EXPECT_EQ(value.native->path_name(), "pnsync_window");
    EXPECT_EQ(value.native->dispatch(), bridge);
    bridge->Detach();
    bridge->Release();
}

}  // namespace
