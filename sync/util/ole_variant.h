// The part of OLE Automation that the page bridge between the HTML user
// interface and the core is written against: VARIANT values with their type
// codes, BSTR texts, one-dimensional (and more) safe arrays of VARIANT, the
// exception record and the HRESULT codes of these functions. Names and codes
// are those of OLE Automation; behaviour differs where noted:
// - a BSTR is a malloc'd NUL-terminated UTF-8 text without a length prefix;
// - SafeArrayGetUBound gives the first index past the end (one more than OLE);
// - VariantRetype copies value bytes unchanged, without numeric conversion.
//
// Threads: values are plain data; external synchronisation. Reference
// counting of interface objects is theirs.
#pragma once

#include <cstddef>
#include <cstdint>

using HRESULT = int32_t;
using VARTYPE = uint16_t;
using BSTR = char*;

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000B);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
// A VARIANT type that copying or clearing does not support.
constexpr HRESULT E_VARIANT_UNSUPPORTED_TYPE = static_cast<HRESULT>(0x80000008);

enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_UI1 = 17,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_VOID = 24,
    VT_SAFEARRAY = 27,
    VT_ARRAY = 0x2000,
};

constexpr int16_t VARIANT_TRUE = -1;
constexpr int16_t VARIANT_FALSE = 0;

// A reference-counted interface object; the emulation calls only AddRef and
// Release.
class IUnknown {
public:
    virtual ~IUnknown() = default;
    virtual HRESULT QueryInterface(const void* interface_id, void** object) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
};
class IDispatch : public IUnknown {};

struct SAFEARRAY;

struct VARIANT {
    VARTYPE vt;
    uint16_t wReserved1;
    uint16_t wReserved2;
    uint16_t wReserved3;
    union {
        uint8_t bVal;
        int16_t iVal;
        int16_t boolVal;
        int32_t lVal;
        int32_t intVal;
        uint32_t ulVal;
        float fltVal;
        double dblVal;
        int64_t llVal;
        uint64_t ullVal;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
    };
};
static_assert(sizeof(VARIANT) == 16, "a VARIANT is 16 bytes");

enum : uint16_t { FADF_VARIANT = 0x0800 };

struct SAFEARRAYBOUND {
    uint32_t cElements;
    int32_t lLbound;
};

// Allocated with room for one bound per dimension.
struct SAFEARRAY {
    uint16_t cDims;
    uint16_t fFeatures;
    uint32_t cbElements;
    uint32_t cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];
};

struct EXCEPINFO {
    uint16_t wCode;
    uint16_t wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    uint32_t dwHelpContext;
    void* pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    HRESULT scode;
};

void VariantInit(VARIANT* v);
// Releases the value by type and resets the type to VT_EMPTY; S_OK, or
// E_VARIANT_UNSUPPORTED_TYPE for a type it does not know. Null gives S_OK.
HRESULT VariantClear(VARIANT* v);
// Clears the destination, then copies; texts are duplicated and interface
// objects gain a reference. Arrays and unknown types are not copied
// (E_VARIANT_UNSUPPORTED_TYPE; the destination stays VT_EMPTY).
HRESULT VariantCopy(VARIANT* destination, const VARIANT* source);
// "true"/"false" give VT_BOOL; a text whose atoi value is not zero, or that
// begins with '0', gives VT_I4; any other text a VT_BSTR copy.
void VariantFromText(const char* text, VARIANT* v);
// Between VT_I2, VT_I4, VT_R4, VT_R8, VT_UI1, VT_UI4, VT_I8 and VT_INT only:
// the source's value bytes of the new type's width under the new type.
HRESULT VariantRetype(VARIANT* destination, const VARIANT* source, uint16_t flags,
                      VARTYPE new_type);

BSTR SysAllocString(const char* text);
// Zero-filled length + 1 bytes holding the bytes given (none for null or 0).
BSTR SysAllocStringLen(const char* bytes, uint32_t length);
uint32_t SysStringLen(BSTR text);
HRESULT SysFreeString(BSTR text);

void InitExcepInfo(EXCEPINFO* info);
void ClearExcepInfo(EXCEPINFO* info);

// Arrays of VT_VARIANT only (every element VT_EMPTY); null for another type,
// for 0 dimensions or when the elements cannot be allocated.
SAFEARRAY* SafeArrayCreate(VARTYPE type, uint32_t dimensions, const SAFEARRAYBOUND* bounds);
HRESULT SafeArrayDestroy(SAFEARRAY* array);
// One index per dimension, the first dimension the most significant.
HRESULT SafeArrayGetElement(SAFEARRAY* array, const int32_t* indexes, void* element);
HRESULT SafeArrayPutElement(SAFEARRAY* array, const int32_t* indexes, void* element);
HRESULT SafeArrayLock(SAFEARRAY* array);
HRESULT SafeArrayUnlock(SAFEARRAY* array);
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
// Dimensions count from 1.
HRESULT SafeArrayGetLBound(SAFEARRAY* array, uint32_t dimension, int32_t* bound);
// Lower bound plus element count of dimension 1: the first index past the end.
HRESULT SafeArrayGetUBound(SAFEARRAY* array, uint32_t dimension, int32_t* bound);
