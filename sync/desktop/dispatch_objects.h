// Between the page's script values and the dispatch objects of the program.
// The page bridge speaks VARIANT and IDispatchEx; a page speaks script values.
// `PageValue` is a script value copied out of the page's engine, so that the
// conversion and the calls need no engine and may run on the core's thread:
// only the copy crosses threads, never an engine object.
//
// - `NativeObjectForPage` exposes a dispatch object (the page bridge) to the
//   page: method calls, property reads and writes by name.
// - `PageCallObject` is the page object of one call: its identifier and its
//   argument fields; `PageObjectDispatch` exposes it to the core as a
//   dispatch object whose properties are those fields.
//
// Threads: everything runs on the caller's thread. A `PageObjectDispatch`'s
// count is atomic because the page bridge may keep one for its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/gui/dispatch_base.h"

class NativeObjectForPage;
struct PageField;

struct PageValue {
    enum class Kind { Undefined, Null, Bool, Number, Text, Array, Object, Native };
    Kind kind = Kind::Undefined;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<PageValue> items;
    std::vector<PageField> fields;
    // A dispatch object of the program handed to the page.
    std::shared_ptr<NativeObjectForPage> native;

    static PageValue Undefined();
    static PageValue Null();
    static PageValue Bool(bool value);
    static PageValue Number(double value);
    static PageValue Text(std::string value);
    // The field's value, or null when the object has no such field.
    const PageValue* Field(const std::string& name) const;
};

struct PageField {
    std::string first;
    PageValue second;
};

bool operator==(const PageValue& a, const PageValue& b);
bool operator==(const PageField& a, const PageField& b);

// The program's own id for a page object.
extern const GUID IID_PageObjectDispatch;
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003);
constexpr HRESULT DISP_E_PARAMNOTFOUND = static_cast<HRESULT>(0x80020004);
// The dispatch member lookup: implicit, case-insensitive.
constexpr uint32_t kPageLookupFlags = 12;

struct PageCallObject {
    PageValue id;
    // An object value; its fields are what the core reads.
    PageValue fields;
};

class PageObjectDispatch final : public IDispatchEx {
public:
    explicit PageObjectDispatch(std::shared_ptr<const PageCallObject> object);

    const std::shared_ptr<const PageCallObject>& object() const { return object_; }

    HRESULT QueryInterface(const void* interface_id, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    HRESULT GetTypeInfoCount(uint32_t* count) override;
    HRESULT GetTypeInfo(uint32_t index, LCID locale, void** info) override;
    HRESULT GetIDsOfNames(const GUID* riid, const char* const* names, uint32_t count, LCID locale,
                          DISPID* ids) override;
    HRESULT Invoke(DISPID id, const GUID* riid, LCID locale, uint16_t flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* exception, uint32_t* arg_error) override;
    HRESULT DeleteMemberByName(const char* name, uint32_t flags) override;
    HRESULT DeleteMemberByDispID(DISPID id) override;
    HRESULT GetDispID(const char* name, uint32_t flags, DISPID* id) override;
    HRESULT GetMemberName(DISPID id, BSTR* name) override;
    HRESULT GetMemberProperties(DISPID id, uint32_t fetch, uint32_t* properties) override;
    HRESULT GetNameSpaceParent(IUnknown** parent) override;
    HRESULT GetNextDispID(uint32_t flags, DISPID id, DISPID* next) override;
    HRESULT InvokeEx(DISPID id, LCID locale, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                     EXCEPINFO* exception, IUnknown* caller) override;

private:
    ~PageObjectDispatch() override = default;

    std::atomic<int32_t> ref_count_{1};
    std::shared_ptr<const PageCallObject> object_;
    // A member's id is its index + 1, stable for the object's life.
    std::vector<std::string> names_;
};

// The result is emptied first. Numbers cross as whole 32-bit numbers (a
// fraction is cut off, beyond the range they are held at its ends); arrays
// as arrays of VARIANT; objects as a page object without identifier; texts
// as dispatch texts, which end at their first NUL.
void ObjectToVariant(const PageValue& value, VARIANT* result);
// `name` names a dispatch object the answer wraps.
PageValue VariantToObject(const VARIANT& value, const std::string& name);
// The last element becomes the first VARIANT, as dispatch calls order them.
DISPPARAMS* ArrayToDispParams(const std::vector<PageValue>& values);
std::vector<PageValue> DispParamsToArray(const DISPPARAMS& params);
void FreeDispParams(DISPPARAMS* params);
// Null pointer or a failing bound: an undefined value.
PageValue SafeArrayToArray(SAFEARRAY* array);
HRESULT GetDispIdOfName(const std::string& name, DISPID* id, IDispatchEx* object);

class NativeObjectForPage {
public:
    // Holds a reference to `object` until destroyed.
    NativeObjectForPage(IDispatchEx* object, std::string path_name);
    ~NativeObjectForPage();
    NativeObjectForPage(const NativeObjectForPage&) = delete;
    NativeObjectForPage& operator=(const NativeObjectForPage&) = delete;

    const std::string& path_name() const { return path_name_; }
    IDispatchEx* dispatch() const { return object_; }

    // The method's answer; a failed call (an unknown name included) sets
    // `status` to its result code and answers undefined.
    PageValue Invoke(const std::string& method, const std::vector<PageValue>& arguments,
                     HRESULT* status);
    HRESULT SetValue(const std::string& name, const PageValue& value);
    PageValue GetValue(const std::string& name, HRESULT* status);

private:
    IDispatchEx* object_;
    std::string path_name_;
};
