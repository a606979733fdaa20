/*
 * Implements the IDispatchEx side of script-callable objects from a table of members. Names, ids
 * and property flags are looked up in the table given to the constructor, while InvokeEx hands the
 * actual call to Invoke. Lifetime follows the reference count, and the last Release deletes the
 * object. Two helpers work on other dispatchers: one reads named, typed properties out of a single
 * argument object, the other copies properties of the same name from one dispatcher to another.
 */
#include "sync/gui/dispatch_base.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sync/logging/pnlog.h"

// The ids of IUnknown, IDispatch and IDispatchEx are fixed by COM; callers compare them bit for
// bit, so they must not change.
const GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const GUID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const GUID IID_IDispatchEx = {
    0xA6EF9860, 0xC720, 0x11D0, {0x93, 0x37, 0x00, 0xA0, 0xC9, 0x0D, 0xCA, 0xA9}};
const GUID IID_SyncDispatch = {
    0xDCE027DA, 0x73D1, 0x4F98, {0xAE, 0x21, 0xEF, 0x71, 0x42, 0x85, 0x96, 0x25}};

namespace {

bool SameGuid(const GUID& a, const GUID& b) {
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
           memcmp(a.data4, b.data4, sizeof(a.data4)) == 0;
}

// Null when the object does not implement IDispatchEx, and for a null object.
IDispatchEx* AsDispatchEx(IDispatch* object) {
    return dynamic_cast<IDispatchEx*>(object);
}

}  // namespace

// The table is kept by pointer, not copied, so it must outlive the object.
IDispatchExBase::IDispatchExBase(const MemberEntry* members, uint64_t entry_count)
    : members_(members), entry_count_(entry_count) {}

// The table ends at `entry_count_` or at the first entry with id 0, whichever comes first. Id 0
// therefore cannot name a member, and entries behind it are not seen.
const MemberEntry* IDispatchExBase::Find(DISPID id) const {
    for (uint64_t i = 0; i < entry_count_ && members_[i].id != 0; ++i)
        if (members_[i].id == id) return &members_[i];
    return nullptr;
}

// All four ids are answered with this same object. The caller receives a reference of its own and
// must Release it.
HRESULT IDispatchExBase::QueryInterface(const void* interface_id, void** object) {
    if (interface_id == nullptr || object == nullptr) return E_NOINTERFACE;
    const GUID& id = *static_cast<const GUID*>(interface_id);
    if (!SameGuid(id, IID_IUnknown) && !SameGuid(id, IID_IDispatch) &&
        !SameGuid(id, IID_IDispatchEx) && !SameGuid(id, IID_SyncDispatch))
        return E_NOINTERFACE;
    *object = this;
    AddRef();
    return S_OK;
}

uint32_t IDispatchExBase::AddRef() {
    return static_cast<uint32_t>(ref_count_.fetch_add(1) + 1);
}

uint32_t IDispatchExBase::Release() {
    // fetch_sub returns the count before the subtraction, so the thread that takes it from 1 to 0
    // is the one that deletes. The result is kept in a local because no member may be read after
    // the delete. Objects must come from `new`.
    const int32_t left = ref_count_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return static_cast<uint32_t>(left);
}

HRESULT IDispatchExBase::GetTypeInfoCount(uint32_t*) {
    SOFT_ASSERT(false);
    return S_OK;
}

HRESULT IDispatchExBase::GetTypeInfo(uint32_t, LCID, void**) {
    SOFT_ASSERT(false);
    return S_OK;
}

HRESULT IDispatchExBase::DeleteMemberByName(const char*, uint32_t) {
    SOFT_ASSERT(false);
    return S_OK;
}

HRESULT IDispatchExBase::DeleteMemberByDispID(DISPID) {
    SOFT_ASSERT(false);
    return S_OK;
}

HRESULT IDispatchExBase::GetNameSpaceParent(IUnknown**) {
    SOFT_ASSERT(false);
    return S_OK;
}

// Goes on after an unknown name, so every slot of `ids` is written: one known and one unknown name
// give the known id and 0, with DISP_E_UNKNOWNNAME as the result.
HRESULT IDispatchExBase::GetIDsOfNames(const GUID*, const char* const* names, uint32_t count, LCID,
                                       DISPID* ids) {
    HRESULT result = S_OK;
    for (uint32_t n = 0; n < count; ++n) {
        ids[n] = 0;
        if (GetDispID(names[n], 0, &ids[n]) != S_OK) result = DISP_E_UNKNOWNNAME;
    }
    return result;
}

// The comparison is exact, including case. On failure `id` is not written, which GetIDsOfNames
// relies on for its zeros.
HRESULT IDispatchExBase::GetDispID(const char* name, uint32_t, DISPID* id) {
    if (name == nullptr) return DISP_E_UNKNOWNNAME;
    for (uint64_t i = 0; i < entry_count_ && members_[i].id != 0; ++i) {
        if (strcmp(members_[i].name, name) != 0) continue;
        *id = members_[i].id;
        return S_OK;
    }
    return DISP_E_UNKNOWNNAME;
}

// The name is a fresh allocation that the caller releases with SysFreeString, as RedirectParams
// does.
HRESULT IDispatchExBase::GetMemberName(DISPID id, BSTR* name) {
    const MemberEntry* entry = Find(id);
    if (entry == nullptr) return DISP_E_UNKNOWNNAME;
    *name = SysAllocString(entry->name);
    return S_OK;
}

HRESULT IDispatchExBase::GetMemberProperties(DISPID id, uint32_t, uint32_t* properties) {
    const MemberEntry* entry = Find(id);
    if (entry == nullptr) return DISP_E_UNKNOWNNAME;
    *properties = entry->properties;
    return S_OK;
}

// Walks the table in order, starting from -1. With ids 5 and 9, -1 gives 5, 5 gives 9, and 9 gives
// S_FALSE with `next` left unwritten.
HRESULT IDispatchExBase::GetNextDispID(uint32_t, DISPID id, DISPID* next) {
    uint64_t at = 0;
    if (id != -1) {
        while (at < entry_count_ && members_[at].id != 0 && members_[at].id != id) ++at;
        // An id the table lacks has no successor: the walk ends there.
        if (at >= entry_count_ || members_[at].id == 0) {
            SOFT_ASSERT(false);
            return S_FALSE;
        }
        ++at;
    }
    if (at >= entry_count_ || members_[at].id == 0) return S_FALSE;
    *next = members_[at].id;
    return S_OK;
}

// The caller's service provider is dropped, and no argument-error index is asked of Invoke.
HRESULT IDispatchExBase::InvokeEx(DISPID id, LCID locale, uint16_t flags, DISPPARAMS* params,
                                  VARIANT* result, EXCEPINFO* exception, IUnknown*) {
    return Invoke(id, nullptr, locale, flags, params, result, exception, nullptr);
}

// Expects exactly one argument, an object whose properties carry the real parameters; `names`,
// `types` and `out` are parallel arrays of `count` entries.
HRESULT IDispatchExBase::GetNamedParams(DISPPARAMS* params, const char* const* names,
                                        const VARTYPE* types, VARIANT* out, uint32_t count) {
    if (params == nullptr || params->cArgs != 1 || params->rgvarg[0].vt != VT_DISPATCH)
        return DISP_E_BADPARAMCOUNT;
    if (count == 0) return S_OK;
    IDispatchEx* page = AsDispatchEx(params->rgvarg[0].pdispVal);
    if (page == nullptr) return DISP_E_BADPARAMCOUNT;
    std::vector<DISPID> ids(count, 0);
    // All names are resolved before any value is read, so a missing property fails with `out`
    // untouched.
    for (uint32_t n = 0; n < count; ++n)
        if (page->GetIDsOfNames(nullptr, &names[n], 1, 0, &ids[n]) != S_OK)
            return DISP_E_BADPARAMCOUNT;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    for (uint32_t n = 0; n < count; ++n) {
        // The type must match exactly, with no conversion. After a failure here, entries read
        // earlier still hold their values.
        if (page->Invoke(ids[n], nullptr, 0, DISPATCH_PROPERTYGET, &none, &out[n], nullptr,
                         nullptr) != S_OK ||
            out[n].vt != types[n])
            return DISP_E_BADPARAMCOUNT;
    }
    return S_OK;
}

// Works in three passes: list the source's members, find those names in the destination, then copy
// the values. A name the destination lacks, or a value the source cannot give, is logged and
// skipped without stopping the rest.
HRESULT IDispatchExBase::RedirectParams(IDispatchEx* source, IDispatchEx* destination) {
    if (source == nullptr || destination == nullptr) return DISP_E_BADPARAMCOUNT;
    std::map<std::string, DISPID> members;
    DISPID id = -1;
    HRESULT status = S_OK;
    // `id` is both the position and the result: each round asks for the member after the one just
    // returned, until the source reports something other than S_OK.
    while ((status = source->GetNextDispID(fdexEnumAll, id, &id)) == S_OK) {
        BSTR name = nullptr;
        const HRESULT named = source->GetMemberName(id, &name);
        if (named != S_OK) return named;
        // The map key is a copy of the name, so the allocated string can be freed right after.
        // Being keyed by name, the map also makes the copying run in name order.
        members[name] = id;
        SysFreeString(name);
    }
    std::map<std::string, DISPID> targets;
    for (const auto& member : members) {
        const char* name = member.first.c_str();
        DISPID target = 0;
        if (destination->GetIDsOfNames(nullptr, &name, 1, 0, &target) != S_OK) {
            LogAlways("RedirectParams error: param \"%s\" not found in destination dispatcher",
                      name);
            continue;
        }
        targets[member.first] = target;
    }
    for (const auto& target : targets) {
        VARIANT value;
        VariantInit(&value);
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        status = source->Invoke(members[target.first], nullptr, 0, DISPATCH_PROPERTYGET, &none,
                                &value, nullptr, nullptr);
        if (status != S_OK) {
            LogAlways("RedirectParams error: can't get param \"%s\" from source dispatcher",
                      target.first.c_str());
            continue;
        }
        DISPPARAMS put{&value, nullptr, 1, 0};
        status = destination->Invoke(target.second, nullptr, 0, DISPATCH_PROPERTYPUT, &put, nullptr,
                                     nullptr, nullptr);
        // The value read from the source belongs to this loop, so it is released once the
        // destination has been called.
        VariantClear(&value);
    }
    return status;
}
