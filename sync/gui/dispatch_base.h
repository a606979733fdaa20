// Late-bound calls between the pages of the desktop windows and native
// objects, in the manner of OLE Automation: a member is named, mapped to a
// numeric id, and called, read or written with VARIANT arguments.
// IDispatchExBase answers the lookups over a fixed table of named members;
// the concrete object (the page bridge) invokes them. Page objects handed in
// as arguments implement the same interface, so their fields are read by name.
//
// Threads: AddRef and Release from any thread; the lookups read the fixed
// table only; invocation runs on the caller's thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "sync/util/ole_variant.h"

using DISPID = int32_t;
using LCID = uint32_t;

struct GUID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

struct DISPPARAMS {
    VARIANT* rgvarg;
    DISPID* rgdispidNamedArgs;
    uint32_t cArgs;
    uint32_t cNamedArgs;
};

constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000E);
// A member used with a kind of access it does not have.
constexpr HRESULT DISP_E_WRONG_ACCESS = static_cast<HRESULT>(0x80000008);

constexpr uint16_t DISPATCH_METHOD = 1;
constexpr uint16_t DISPATCH_PROPERTYGET = 2;
constexpr uint16_t DISPATCH_PROPERTYPUT = 4;
constexpr uint32_t fdexPropCanGet = 0x1;
constexpr uint32_t fdexPropCanCall = 0x100;
constexpr uint32_t fdexEnumAll = 2;

extern const GUID IID_IUnknown;
extern const GUID IID_IDispatch;
extern const GUID IID_IDispatchEx;
// The system's own id for its dispatch objects.
extern const GUID IID_SyncDispatch;

class IDispatchEx : public IDispatch {
public:
    virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
    virtual HRESULT GetTypeInfo(uint32_t index, LCID locale, void** info) = 0;
    virtual HRESULT GetIDsOfNames(const GUID* riid, const char* const* names, uint32_t count,
                                  LCID locale, DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID id, const GUID* riid, LCID locale, uint16_t flags,
                           DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                           uint32_t* arg_error) = 0;
    virtual HRESULT DeleteMemberByName(const char* name, uint32_t flags) = 0;
    virtual HRESULT DeleteMemberByDispID(DISPID id) = 0;
    virtual HRESULT GetDispID(const char* name, uint32_t flags, DISPID* id) = 0;
    virtual HRESULT GetMemberName(DISPID id, BSTR* name) = 0;
    virtual HRESULT GetMemberProperties(DISPID id, uint32_t fetch, uint32_t* properties) = 0;
    virtual HRESULT GetNameSpaceParent(IUnknown** parent) = 0;
    virtual HRESULT GetNextDispID(uint32_t flags, DISPID id, DISPID* next) = 0;
    virtual HRESULT InvokeEx(DISPID id, LCID locale, uint16_t flags, DISPPARAMS* params,
                             VARIANT* result, EXCEPINFO* exception, IUnknown* caller) = 0;
};

struct MemberEntry {
    const char* name;
    DISPID id;  // never 0; 0 ends the table
    uint32_t properties;
};

class IDispatchExBase : public IDispatchEx {
public:
    IDispatchExBase(const MemberEntry* members, uint64_t entry_count);

    HRESULT QueryInterface(const void* interface_id, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    HRESULT GetTypeInfoCount(uint32_t* count) override;
    HRESULT GetTypeInfo(uint32_t index, LCID locale, void** info) override;
    HRESULT GetIDsOfNames(const GUID* riid, const char* const* names, uint32_t count, LCID locale,
                          DISPID* ids) override;
    HRESULT DeleteMemberByName(const char* name, uint32_t flags) override;
    HRESULT DeleteMemberByDispID(DISPID id) override;
    HRESULT GetDispID(const char* name, uint32_t flags, DISPID* id) override;
    HRESULT GetMemberName(DISPID id, BSTR* name) override;
    HRESULT GetMemberProperties(DISPID id, uint32_t fetch, uint32_t* properties) override;
    HRESULT GetNameSpaceParent(IUnknown** parent) override;
    HRESULT GetNextDispID(uint32_t flags, DISPID id, DISPID* next) override;
    HRESULT InvokeEx(DISPID id, LCID locale, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                     EXCEPINFO* exception, IUnknown* caller) override;

    // Reads the named fields of the call's single page-object argument, each
    // of its expected type, into `out` (cleared by the caller either way).
    virtual HRESULT GetNamedParams(DISPPARAMS* params, const char* const* names,
                                   const VARTYPE* types, VARIANT* out, uint32_t count);
    // Copies every member of `source` to the member of the same name of
    // `destination`.
    virtual HRESULT RedirectParams(IDispatchEx* source, IDispatchEx* destination);

protected:
    ~IDispatchExBase() override = default;

private:
    const MemberEntry* Find(DISPID id) const;

    const MemberEntry* members_;
    uint64_t entry_count_;
    std::atomic<int32_t> ref_count_{1};
};
