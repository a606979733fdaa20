/*
 * Copies script values into VARIANTs and back, and carries calls over IDispatchEx in both
 * directions. For a call from the page, NativeObjectForPage looks up the member's id by name,
 * packs the arguments into DISPPARAMS, calls InvokeEx and converts the answer. The other way
 * round, an object value becomes a reference-counted PageObjectDispatch, whose callers first ask
 * for the id of a name and then read the field by that id. Both conversions recurse through nested
 * arrays. A page object that comes back is unpacked into its own fields instead of being wrapped.
 */
#include "sync/desktop/dispatch_objects.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "sync/logging/pnlog.h"

const GUID IID_PageObjectDispatch = {
    0x7C76F74B, 0xBD9D, 0x4A74, {0xB6, 0x35, 0x7C, 0x9E, 0x0A, 0xD3, 0xA3, 0x89}};

namespace {

bool SameGuid(const GUID& a, const GUID& b) {
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
           memcmp(a.data4, b.data4, sizeof(a.data4)) == 0;
}

// Casting a double outside the range of int32_t is undefined in C++, so NaN and both ends are
// dealt with before the cast: 3e9 gives 2147483647 and -2.7 gives -2.
int32_t WholeNumber(double value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

}  // namespace

PageValue PageValue::Undefined() {
    return PageValue();
}

PageValue PageValue::Null() {
    PageValue value;
    value.kind = Kind::Null;
    return value;
}

PageValue PageValue::Bool(bool flag) {
    PageValue value;
    value.kind = Kind::Bool;
    value.boolean = flag;
    return value;
}

PageValue PageValue::Number(double number) {
    PageValue value;
    value.kind = Kind::Number;
    value.number = number;
    return value;
}

PageValue PageValue::Text(std::string text) {
    PageValue value;
    value.kind = Kind::Text;
    value.text = std::move(text);
    return value;
}

// The first of several fields with the same name wins. The pointer leads into this value's own
// vector, so it must not be kept once the fields change or the value is gone.
const PageValue* PageValue::Field(const std::string& name) const {
    if (kind != Kind::Object) return nullptr;
    for (const auto& field : fields)
        if (field.first == name) return &field.second;
    return nullptr;
}

// Compares just the member that belongs to the kind. Fields count in their order, so {a, b}
// differs from {b, a}; a NaN differs from itself; native values are equal when they share one
// wrapper, not when two wrappers hold the same dispatch object.
bool operator==(const PageValue& a, const PageValue& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case PageValue::Kind::Undefined:
        case PageValue::Kind::Null:
            return true;
        case PageValue::Kind::Bool:
            return a.boolean == b.boolean;
        case PageValue::Kind::Number:
            return a.number == b.number;
        case PageValue::Kind::Text:
            return a.text == b.text;
        case PageValue::Kind::Array:
            return a.items == b.items;
        case PageValue::Kind::Object:
            return a.fields == b.fields;
        case PageValue::Kind::Native:
            return a.native == b.native;
    }
    return false;
}

bool operator==(const PageField& a, const PageField& b) {
    return a.first == b.first && a.second == b.second;
}

PageObjectDispatch::PageObjectDispatch(std::shared_ptr<const PageCallObject> object)
    : object_(std::move(object)) {}

HRESULT PageObjectDispatch::QueryInterface(const void* interface_id, void** object) {
    if (interface_id == nullptr || object == nullptr) return E_NOINTERFACE;
    const GUID& id = *static_cast<const GUID*>(interface_id);
    // The program's own id is accepted besides the standard ones, so that DispatchToObject can
    // recognise a page object and reach its fields.
    if (!SameGuid(id, IID_IUnknown) && !SameGuid(id, IID_IDispatch) &&
        !SameGuid(id, IID_IDispatchEx) && !SameGuid(id, IID_PageObjectDispatch))
        return E_NOINTERFACE;
    *object = this;
    // The caller owns this reference and must release it.
    AddRef();
    return S_OK;
}

uint32_t PageObjectDispatch::AddRef() {
    return static_cast<uint32_t>(ref_count_.fetch_add(1) + 1);
}

// The count starts at 1 for the creator. Since fetch_sub returns the value before the subtraction,
// just one caller sees zero and deletes, even when two threads release at once. The object must
// therefore come from new.
uint32_t PageObjectDispatch::Release() {
    const int32_t left = ref_count_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return static_cast<uint32_t>(left);
}

// The members a page object does not have answer as the dispatch base does:
// nothing, and no output a caller may read.
HRESULT PageObjectDispatch::GetTypeInfoCount(uint32_t* count) {
    if (count != nullptr) *count = 0;
    return S_OK;
}
HRESULT PageObjectDispatch::GetTypeInfo(uint32_t, LCID, void**) {
    return S_OK;
}
HRESULT PageObjectDispatch::DeleteMemberByName(const char*, uint32_t) {
    return S_OK;
}
HRESULT PageObjectDispatch::DeleteMemberByDispID(DISPID) {
    return S_OK;
}
// Shares the name table with GetIDsOfNames, so a name has the same id whichever way it is asked
// for.
HRESULT PageObjectDispatch::GetDispID(const char* name, uint32_t, DISPID* id) {
    return GetIDsOfNames(nullptr, &name, 1, 0, id);
}
HRESULT PageObjectDispatch::GetMemberName(DISPID id, BSTR* name) {
    if (name == nullptr) return E_INVALIDARG;
    *name = nullptr;
    // Only ids already given out by a name lookup can be turned back into a name; a field nobody
    // has asked for has none yet.
    if (id < 1 || static_cast<size_t>(id) > names_.size()) return DISP_E_MEMBERNOTFOUND;
    *name = SysAllocString(names_[static_cast<size_t>(id) - 1].c_str());
    return S_OK;
}
HRESULT PageObjectDispatch::GetMemberProperties(DISPID, uint32_t, uint32_t* properties) {
    if (properties != nullptr) *properties = fdexPropCanGet;
    return S_OK;
}
HRESULT PageObjectDispatch::GetNameSpaceParent(IUnknown** parent) {
    if (parent != nullptr) *parent = nullptr;
    return S_OK;
}
// No walk over a page object's members: the core reads them by name.
HRESULT PageObjectDispatch::GetNextDispID(uint32_t, DISPID, DISPID*) {
    return S_FALSE;
}
HRESULT PageObjectDispatch::InvokeEx(DISPID id, LCID locale, uint16_t flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* exception, IUnknown*) {
    return Invoke(id, nullptr, locale, flags, params, result, exception, nullptr);
}

// Ids are given out on demand: the first known name asked for gets 1, the next new one 2, whatever
// their order among the fields. Entries of names_ must never be removed or reordered, as callers
// keep the ids. One unknown name makes the whole call report failure, yet its slot holds -1 and
// the other names still get their ids.
HRESULT PageObjectDispatch::GetIDsOfNames(const GUID*, const char* const* names, uint32_t count,
                                          LCID, DISPID* ids) {
    if (names == nullptr || ids == nullptr) return E_INVALIDARG;
    HRESULT status = S_OK;
    for (uint32_t n = 0; n < count; ++n) {
        const std::string name = names[n] != nullptr ? names[n] : "";
        ids[n] = -1;
        for (size_t i = 0; i < names_.size(); ++i)
            if (names_[i] == name) ids[n] = static_cast<DISPID>(i + 1);
        if (ids[n] != -1) continue;
        if (object_->fields.Field(name) != nullptr) {
            names_.push_back(name);
            ids[n] = static_cast<DISPID>(names_.size());
        } else {
            status = DISP_E_UNKNOWNNAME;
        }
    }
    return status;
}

HRESULT PageObjectDispatch::Invoke(DISPID id, const GUID*, LCID, uint16_t flags, DISPPARAMS*,
                                   VARIANT* result, EXCEPINFO*, uint32_t*) {
    // Calling the object itself needs the page's own call helper, which this
    // page object does not carry.
    if (id == 0 && (flags & DISPATCH_METHOD) != 0) return DISP_E_MEMBERNOTFOUND;
    // This is the id GetIDsOfNames leaves for an unknown name. It has to be tested before the
    // range check, which would answer with the other code.
    if (id == -1) return DISP_E_PARAMNOTFOUND;
    if (id < 1 || static_cast<size_t>(id) > names_.size()) return DISP_E_MEMBERNOTFOUND;
    const PageValue* value = object_->fields.Field(names_[static_cast<size_t>(id) - 1]);
    if (result != nullptr) ObjectToVariant(value != nullptr ? *value : PageValue(), result);
    return S_OK;
}

// The result must already be a valid VARIANT, because clearing it releases whatever it holds.
// Undefined needs nothing more, since a cleared VARIANT is empty. Afterwards the VARIANT owns its
// text, array or object reference, and the caller has to clear it.
void ObjectToVariant(const PageValue& value, VARIANT* result) {
    VariantClear(result);
    switch (value.kind) {
        case PageValue::Kind::Undefined:
            return;
        case PageValue::Kind::Null:
            result->vt = VT_NULL;
            return;
        case PageValue::Kind::Bool:
            result->vt = VT_BOOL;
            result->boolVal = value.boolean ? 1 : 0;
            return;
        case PageValue::Kind::Number:
            result->vt = VT_I4;
            result->lVal = WholeNumber(value.number);
            return;
        case PageValue::Kind::Text:
            result->vt = VT_BSTR;
            result->bstrVal =
                SysAllocStringLen(value.text.data(), static_cast<uint32_t>(value.text.size()));
            return;
        case PageValue::Kind::Array: {
            SAFEARRAYBOUND bound{static_cast<uint32_t>(value.items.size()), 0};
            SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 1, &bound);
            if (array == nullptr) return;
            // Written in place: copying an element in would not copy an
            // array nested in it.
            void* data = nullptr;
            if (SafeArrayAccessData(array, &data) != S_OK) {
                SafeArrayDestroy(array);
                return;
            }
            // Each nested call clears its element first, which relies on SafeArrayCreate handing
            // out empty VARIANTs.
            auto* elements = static_cast<VARIANT*>(data);
            for (size_t i = 0; i < value.items.size(); ++i)
                ObjectToVariant(value.items[i], &elements[i]);
            SafeArrayUnaccessData(array);
            // Set only once the array is filled, so the failures above leave the result empty.
            result->vt = VT_ARRAY | VT_VARIANT;
            result->parray = array;
            return;
        }
        case PageValue::Kind::Object: {
            auto object = std::make_shared<PageCallObject>();
            object->fields = value;
            result->vt = VT_DISPATCH;
            // The new object's initial count of 1 passes to the VARIANT, so no AddRef is needed
            // here. The fields are a copy, and later changes to the value do not reach the object.
            result->pdispVal = new PageObjectDispatch(std::move(object));
            return;
        }
        case PageValue::Kind::Native:
            if (!value.native) return;
            result->vt = VT_DISPATCH;
            result->pdispVal = value.native->dispatch();
            // Unlike the new object above, this one already belongs to its wrapper, so the VARIANT
            // needs a reference of its own to release when it is cleared.
            result->pdispVal->AddRef();
            return;
    }
}

namespace {

// Tries the page's own id first, then wraps a foreign object if it offers IDispatchEx, which the
// wrapper needs for its calls. Anything else becomes undefined.
PageValue DispatchToObject(IDispatch* object, const std::string& name) {
    if (object == nullptr) return PageValue();
    void* queried = nullptr;
    if (object->QueryInterface(&IID_PageObjectDispatch, &queried) == S_OK && queried != nullptr) {
        auto* page = static_cast<PageObjectDispatch*>(queried);
        // The page's own object comes back as it was given.
        PageValue value = page->object()->fields;
        // Gives back the query's reference. The fields are copied before this, as it may be the
        // last reference and destroy the object.
        page->Release();
        return value;
    }
    queried = nullptr;
    if (object->QueryInterface(&IID_IDispatchEx, &queried) != S_OK || queried == nullptr)
        return PageValue();
    auto* dispatch = static_cast<IDispatchEx*>(queried);
    PageValue value;
    value.kind = PageValue::Kind::Native;
    value.native = std::make_shared<NativeObjectForPage>(dispatch, name);
    // The wrapper has taken its own reference by now; releasing before it was made could destroy
    // the object.
    dispatch->Release();
    return value;
}

}  // namespace

// Leaves the VARIANT to the caller, who still has to clear it: texts are copied and wrapped
// objects get their own reference.
PageValue VariantToObject(const VARIANT& value, const std::string& name) {
    switch (value.vt) {
        // An undefined value sent out as an empty VARIANT therefore returns as null, not as
        // undefined.
        case VT_EMPTY:
        case VT_NULL:
            return PageValue::Null();
        case VT_I2:
            return PageValue::Number(value.iVal);
        case VT_I4:
        case VT_INT:
            return PageValue::Number(value.lVal);
        case VT_R4:
            return PageValue::Number(value.fltVal);
        case VT_R8:
            return PageValue::Number(value.dblVal);
        case VT_BSTR:
            return PageValue::Text(value.bstrVal != nullptr ? value.bstrVal : "");
        case VT_DISPATCH:
            return DispatchToObject(value.pdispVal, name);
        case VT_BOOL:
            // Any value but zero is true, so both the 1 written by ObjectToVariant and the usual
            // -1 are read as true.
            return PageValue::Bool(value.boolVal != VARIANT_FALSE);
        case VT_UI1:
            return PageValue::Number(value.bVal);
        case VT_I8:
            // A double holds whole numbers exactly up to 2^53; beyond that, 9007199254740993
            // becomes 9007199254740992.
            return PageValue::Number(static_cast<double>(value.llVal));
        case VT_UI8:
            return PageValue::Number(static_cast<double>(value.ullVal));
        case VT_SAFEARRAY:
        case VT_ARRAY | VT_VARIANT:
            return SafeArrayToArray(value.parray);
        default:
            LogMessage(LOG_API, "A dispatch answer of type %u has no script form",
                       static_cast<unsigned>(value.vt));
            return PageValue();
    }
}

PageValue SafeArrayToArray(SAFEARRAY* array) {
    int32_t end = 0;
    if (array == nullptr || SafeArrayGetUBound(array, 1, &end) != S_OK) return PageValue();
    PageValue list;
    list.kind = PageValue::Kind::Array;
    void* data = nullptr;
    if (end <= 0 || SafeArrayAccessData(array, &data) != S_OK) return list;
    const auto* elements = static_cast<const VARIANT*>(data);
    int32_t start = 0;
    if (SafeArrayGetLBound(array, 1, &start) != S_OK) start = 0;
    for (int32_t index = start; index < end; ++index)
        list.items.push_back(VariantToObject(elements[index - start], "array"));
    SafeArrayUnaccessData(array);
    return list;
}

// For the values a, b, c, rgvarg[0] holds c and rgvarg[2] holds a. An empty list leaves rgvarg
// null. The caller frees the record with FreeDispParams.
DISPPARAMS* ArrayToDispParams(const std::vector<PageValue>& values) {
    auto* params = new DISPPARAMS{nullptr, nullptr, static_cast<uint32_t>(values.size()), 0};
    if (!values.empty()) {
        params->rgvarg = new VARIANT[values.size()];
        for (size_t i = 0; i < values.size(); ++i) {
            // ObjectToVariant clears its target first, and the array from new is not initialised.
            VariantInit(&params->rgvarg[i]);
            ObjectToVariant(values[values.size() - 1 - i], &params->rgvarg[i]);
        }
    }
    return params;
}

std::vector<PageValue> DispParamsToArray(const DISPPARAMS& params) {
    std::vector<PageValue> values;
    if (params.rgvarg == nullptr) return values;
    // Walks backwards to undo the order of ArrayToDispParams. The unsigned counter runs from cArgs
    // down to 1 and so never passes below zero.
    for (uint32_t i = params.cArgs; i > 0; --i)
        values.push_back(VariantToObject(params.rgvarg[i - 1], "param"));
    return values;
}

// Takes only records built with new, as ArrayToDispParams builds them. The VARIANTs are cleared
// one by one first, because delete[] alone would leak their texts, arrays and object references.
void FreeDispParams(DISPPARAMS* params) {
    if (params == nullptr) return;
    delete[] params->rgdispidNamedArgs;
    if (params->rgvarg != nullptr)
        for (uint32_t i = 0; i < params->cArgs; ++i) VariantClear(&params->rgvarg[i]);
    delete[] params->rgvarg;
    delete params;
}

HRESULT GetDispIdOfName(const std::string& name, DISPID* id, IDispatchEx* object) {
    BSTR copy = SysAllocString(name.c_str());
    const HRESULT status = object->GetDispID(copy, kPageLookupFlags, id);
    SysFreeString(copy);
    return status;
}

NativeObjectForPage::NativeObjectForPage(IDispatchEx* object, std::string path_name)
    : object_(object), path_name_(std::move(path_name)) {
    // The object must not be null: it is used here and in the destructor without a test.
    object_->AddRef();
}

NativeObjectForPage::~NativeObjectForPage() {
    object_->Release();
}

// The log names members only: arguments and answers carry the page's
// secrets.
PageValue NativeObjectForPage::Invoke(const std::string& method,
                                      const std::vector<PageValue>& arguments, HRESULT* status) {
    DebugLog(LOG_API, "--> %s: method %s is called", path_name_.c_str(), method.c_str());
    DISPID id = 0;
    HRESULT outcome = GetDispIdOfName(method, &id, object_);
    PageValue answer;
    // Result codes that are not negative count as success, so S_FALSE passes too.
    if (outcome >= 0) {
        EXCEPINFO exception;
        InitExcepInfo(&exception);
        DISPPARAMS* params = ArrayToDispParams(arguments);
        VARIANT result;
        VariantInit(&result);
        outcome = object_->InvokeEx(id, 0, DISPATCH_METHOD, params, &result, &exception, nullptr);
        FreeDispParams(params);
        // Converted before the VARIANT is cleared, which frees its contents. An object in the
        // answer is named after its origin: method "open" on path "api" gives "api_open".
        if (outcome >= 0) answer = VariantToObject(result, path_name_ + "_" + method);
        VariantClear(&result);
        ClearExcepInfo(&exception);
    }
    if (outcome < 0)
        LogMessage(LOG_API, "%s: method %s failed hr = 0x%x", path_name_.c_str(), method.c_str(),
                   static_cast<uint32_t>(outcome));
    if (status != nullptr) *status = outcome;
    return answer;
}

HRESULT NativeObjectForPage::SetValue(const std::string& name, const PageValue& value) {
    DISPID id = 0;
    HRESULT outcome = GetDispIdOfName(name, &id, object_);
    if (outcome >= 0) {
        DISPPARAMS* params = ArrayToDispParams({value});
        VARIANT result;
        VariantInit(&result);
        outcome = object_->InvokeEx(id, 0, DISPATCH_PROPERTYPUT, params, &result, nullptr, nullptr);
        FreeDispParams(params);
        VariantClear(&result);
    }
    if (outcome < 0)
        LogMessage(LOG_API, "%s: setting %s failed hr = 0x%x", path_name_.c_str(), name.c_str(),
                   static_cast<uint32_t>(outcome));
    return outcome;
}

PageValue NativeObjectForPage::GetValue(const std::string& name, HRESULT* status) {
    DISPID id = 0;
    HRESULT outcome = GetDispIdOfName(name, &id, object_);
    PageValue answer;
    if (outcome >= 0) {
        // Without arguments the record can live on the stack; it must not go to FreeDispParams,
        // which would delete it.
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        VARIANT result;
        VariantInit(&result);
        outcome = object_->InvokeEx(id, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr);
        if (outcome >= 0) answer = VariantToObject(result, path_name_ + "_" + name);
        VariantClear(&result);
    }
    if (outcome < 0)
        LogMessage(LOG_API, "%s: reading %s failed hr = 0x%x", path_name_.c_str(), name.c_str(),
                   static_cast<uint32_t>(outcome));
    if (status != nullptr) *status = outcome;
    return answer;
}
